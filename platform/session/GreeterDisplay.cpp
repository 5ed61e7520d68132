/*
 * Finds the login screen's X display and the authority file its X server uses.
 * activeGreeterSession asks sd-login for seat0's active session and keeps it only when it is a
 * greeter on X11 with a display that parses. serverAuthority needs no session: it turns the
 * display number into the X socket path and finds the listening inodes in the kernel's unix-socket
 * table. It then walks each process's descriptors to find the socket's owner, checks that owner's
 * user, and reads the `-auth` value from its NUL-separated command line. Passing another
 * `processRoot` lets the whole scan run against a different tree.
 */
#include "platform/session/GreeterDisplay.hpp"

#include <sys/stat.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

namespace platform {
namespace {

// Frees text that sd-login allocated on every return path; when a call failed and left it null,
// std::free does nothing.
struct FreeOnExit {
    char* text = nullptr;
    ~FreeOnExit() { std::free(text); }
};

constexpr const char* seat = "seat0";

// A file that cannot be opened reads as empty, which callers see as no sockets or no arguments.
std::string readWhole(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Inodes of the listening sockets at the X server's path for display `number` (file or abstract).
std::set<std::string> listeningSocketInodes(unsigned number, const std::filesystem::path& processRoot) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::set<std::string> inodes;
    std::istringstream table(readWhole(processRoot / "net" / "unix"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, name;
        // Rows without all eight fields, such as unnamed sockets with no path, are skipped.
        if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name)) {
            continue;
        }
        // State 01 is unconnected; a listening socket carries __SO_ACCEPTCON (0x10000) in its flags.
        const bool listening = state == "01" && (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) != 0;
        // Abstract sockets show a leading "@", so display 0 matches "/tmp/.X11-unix/X0" or
        // "@/tmp/.X11-unix/X0".
        if (listening && (name == path || name == "@" + path)) {
            inodes.insert(inode);
        }
    }
    return inodes;
}

// Returns the first process with a descriptor on any of `inodes`. The error codes keep the walk
// from throwing when a process exits or denies access; such a directory just yields nothing.
std::optional<pid_t> socketOwner(const std::set<std::string>& inodes,
                                 const std::filesystem::path& processRoot) {
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator(processRoot, error)) {
        const auto name = process.path().filename().string();
        // Only all-digit entries are processes; entries such as "self" or "net" are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code unreadable;
        for (const auto& descriptor :
             std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
            std::error_code gone;
            const auto target = std::filesystem::read_symlink(descriptor.path(), gone).string();
            // A link "socket:[4711]" loses its 8-character prefix and the closing bracket, leaving
            // "4711" to look up.
            if (!gone && target.starts_with("socket:[") && target.ends_with("]") &&
                inodes.contains(target.substr(8, target.size() - 9))) {
                return static_cast<pid_t>(std::stol(name));
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<GreeterDisplay::Session> GreeterDisplay::activeGreeterSession() {
    FreeOnExit session;
    uid_t uid = 0;
    if (sd_seat_get_active(seat, &session.text, &uid) < 0 || session.text == nullptr) {
        return std::nullopt;
    }
    FreeOnExit sessionClass;
    FreeOnExit type;
    FreeOnExit display;
    // Short-circuits left to right: the class must be "greeter", the type "x11", and the display
    // must parse as ":N" or ":N.S".
    if (sd_session_get_class(session.text, &sessionClass.text) < 0 || sessionClass.text == nullptr ||
        std::string_view(sessionClass.text) != "greeter" ||
        sd_session_get_type(session.text, &type.text) < 0 || type.text == nullptr ||
        std::string_view(type.text) != "x11" || sd_session_get_display(session.text, &display.text) < 0 ||
        display.text == nullptr || !displayNumber(display.text)) {
        return std::nullopt;
    }
    return Session{display.text, uid};
}

// ":0" and ":12.1" give 0 and 12, while "0", ":", ":1." and ":x" give nothing. The six-digit cap
// keeps the value at most 999999, so the loop cannot overflow.
std::optional<unsigned> GreeterDisplay::displayNumber(std::string_view display) {
    if (display.empty() || display.front() != ':') {
        return std::nullopt;
    }
    display.remove_prefix(1);
    const auto screen = display.find('.');
    const auto number = display.substr(0, screen);
    if (number.empty() || number.size() > 6 ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    if (screen != std::string_view::npos) {
        const auto rest = display.substr(screen + 1);
        if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
    }
    unsigned value = 0;
    for (const char digit : number) {
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    return value;
}

std::optional<std::string> GreeterDisplay::authorityArgument(std::span<const std::string> arguments) {
    // The first "-auth" followed by a non-empty value wins. A trailing "-auth" has no value after
    // it and is never matched.
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] == "-auth" && !arguments[index + 1].empty()) {
            return arguments[index + 1];
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> GreeterDisplay::serverAuthority(
    std::string_view display, uid_t serverUser, const std::filesystem::path& processRoot) {
    const auto number = displayNumber(display);
    if (!number) {
        return std::nullopt;
    }
    const auto inodes = listeningSocketInodes(*number, processRoot);
    if (inodes.empty()) {
        return std::nullopt;
    }
    const auto server = socketOwner(inodes, processRoot);
    if (!server) {
        return std::nullopt;
    }
    const auto processDirectory = processRoot / std::to_string(*server);
    struct stat process {};
    // The owner of the process directory stands for the server's user, which must be root or
    // `serverUser`.
    if (::stat(processDirectory.c_str(), &process) != 0 ||
        (process.st_uid != 0 && process.st_uid != serverUser)) {
        return std::nullopt;
    }
    const auto commandLine = readWhole(processDirectory / "cmdline");
    std::vector<std::string> arguments;
    // "Xorg\0-auth\0/a\0" splits into three arguments; the final NUL ends the loop without adding
    // an empty argument.
    for (std::size_t start = 0; start < commandLine.size();) {
        const auto end = commandLine.find('\0', start);
        arguments.push_back(
            commandLine.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? commandLine.size() : end + 1;
    }
    const auto argument = authorityArgument(arguments);
    if (!argument) {
        return std::nullopt;
    }
    // A relative path is the server's own: resolve it against the server's working directory.
    std::filesystem::path authority(*argument);
    if (authority.is_relative()) {
        std::error_code error;
        // The cwd link gives the server's working directory; if it cannot be read, no path is
        // returned.
        authority = std::filesystem::read_symlink(processDirectory / "cwd", error) / authority;
        if (error) {
            return std::nullopt;
        }
    }
    struct stat file {};
    // stat follows links, so the ownership and regular-file checks apply to the file actually
    // opened.
    if (::stat(authority.c_str(), &file) != 0 || !S_ISREG(file.st_mode) ||
        (file.st_uid != 0 && file.st_uid != serverUser)) {
        return std::nullopt;
    }
    return authority;
}

}  // namespace platform
