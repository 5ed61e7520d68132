#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The login screen's X display and the authority file to open it with, found as other login-screen
// tools find them: the display of the active greeter session of seat0 (sd-login), and the file the
// display's X server was started with (`-auth`). A greeter on Wayland has no X display and cannot
// be reached.
class GreeterDisplay {
public:
    struct Session {
        std::string display;  // ":0"
        uid_t userIdentifier = 0;
        bool operator==(const Session&) const = default;
    };

    // The active session of seat0 when it is a greeter on X11; nothing otherwise.
    static std::optional<Session> activeGreeterSession();

    // The `-auth` file of the X server that listens on `display`. The server is found by its
    // listening socket, not by its command line alone, and must run as root or as `serverUser`,
    // who must also own the file: another user's process cannot point the agent at a file.
    static std::optional<std::filesystem::path> serverAuthority(
        std::string_view display, uid_t serverUser, const std::filesystem::path& processRoot = "/proc");

    // The display number of ":N" or ":N.S"; nothing for anything else.
    static std::optional<unsigned> displayNumber(std::string_view display);
    // The value after "-auth" in an X server's arguments.
    static std::optional<std::string> authorityArgument(std::span<const std::string> arguments);
};

}  // namespace platform
