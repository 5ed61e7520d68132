#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace platform {

// Who is at the other end of a local socket, as the kernel recorded it when the connection was
// made, plus the process's start time so that a reused process id can be told apart.
struct PeerCredentials {
    pid_t processIdentifier = 0;
    uid_t userIdentifier = 0;
    gid_t groupIdentifier = 0;
    std::uint64_t processStartTime = 0;  // clock ticks since boot, from /proc/<pid>/stat

    bool operator==(const PeerCredentials&) const = default;

    // Nothing when the socket has no peer or the process is already gone.
    static std::optional<PeerCredentials> ofSocket(int descriptor);
    static std::optional<std::uint64_t> processStartTimeOf(pid_t processIdentifier);
};

}  // namespace platform
