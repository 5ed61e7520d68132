#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The user at the machine's console, read afresh on every question. While the login screen is
// shown the name is "loginwindow".
struct ConsoleUser {
    static constexpr const char* loginWindowName = "loginwindow";

    std::string name;
    std::uint32_t userIdentifier = 0;

    bool isLoginWindow() const { return name == loginWindowName; }
    bool operator==(const ConsoleUser&) const = default;
};

class ConsoleUserSource {
public:
    virtual ~ConsoleUserSource() = default;
    // Nothing when no session is active on the console.
    virtual std::optional<ConsoleUser> consoleUser() = 0;
};

}  // namespace platform
