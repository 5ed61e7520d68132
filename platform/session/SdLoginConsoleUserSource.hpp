#pragma once

#include "platform/session/ConsoleUserSource.hpp"

namespace platform {

// The active session of seat0: a greeter session is the login window; any other is its user's.
class SdLoginConsoleUserSource final : public ConsoleUserSource {
public:
    static constexpr const char* seat = "seat0";
    static constexpr const char* greeterClass = "greeter";

    std::optional<ConsoleUser> consoleUser() override;
};

}  // namespace platform
