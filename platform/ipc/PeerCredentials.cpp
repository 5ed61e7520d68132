#include "platform/ipc/PeerCredentials.hpp"

#include <sys/socket.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace platform {

std::optional<PeerCredentials> PeerCredentials::ofSocket(int descriptor) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials) || credentials.pid <= 0) {
        return std::nullopt;
    }
    const auto startTime = processStartTimeOf(credentials.pid);
    if (!startTime) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid, *startTime};
}

std::optional<std::uint64_t> PeerCredentials::processStartTimeOf(pid_t processIdentifier) {
    std::ifstream file("/proc/" + std::to_string(processIdentifier) + "/stat");
    // Read it whole: the command name is the process's own choice and may hold line breaks too.
    const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (line.empty()) {
        return std::nullopt;
    }
    // The command name in parentheses may itself hold blanks and parentheses: count fields from the
    // last closing parenthesis. The start time is field 22, the 20th after it.
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    std::uint64_t value = 0;
    for (const char digit : field) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    return value;
}

}  // namespace platform
