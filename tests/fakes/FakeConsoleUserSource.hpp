#pragma once

#include <optional>

#include "platform/session/ConsoleUserSource.hpp"

namespace fakes {

// The console user is whatever the test sets; nobody by default.
class FakeConsoleUserSource final : public platform::ConsoleUserSource {
public:
    std::optional<platform::ConsoleUser> user;

    void setUser(std::uint32_t uid, std::string name = "someone") {
        user = platform::ConsoleUser{std::move(name), uid};
    }
    void setLoginWindow() { user = platform::ConsoleUser{platform::ConsoleUser::loginWindowName, 0}; }
    void clear() { user.reset(); }

    std::optional<platform::ConsoleUser> consoleUser() override { return user; }
};

}  // namespace fakes
