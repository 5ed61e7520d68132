#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/PeerCredentials.hpp"
#include "platform/ipc/VerifiedProcess.hpp"

namespace platform {

// Enforces a peer requirement on a local connection. A requirement names the peer program by its
// identifier (`identifier "..."`); the peer passes when its process runs exactly the installed
// program for that identifier, that program file is a regular file owned by the expected owner
// (root) and writable by nobody else, and the process is still the one that connected (same start
// time before and after the check). An identifier without an installed program passes nobody.
class PeerVerifier {
public:
    using Programs = std::map<std::string, std::filesystem::path, std::less<>>;

    explicit PeerVerifier(Programs programs, uid_t programOwner = 0)
        : programs_(std::move(programs)), programOwner_(programOwner) {}

    // The programs as installed on this machine; owned by root.
    static const PeerVerifier& installed();

    bool satisfies(const PeerCredentials& peer, std::string_view requirement) const;
    // Checks the process that sent a message, named by the sender credentials the kernel attached
    // to it. The process is pinned with a pidfd before its executable and start time are read, and
    // must still run after: then every read was of that one process.
    std::optional<VerifiedProcess> verifySender(pid_t processIdentifier, std::string_view requirement) const;

    // The quoted identifier of a requirement's `identifier "..."` clause.
    static std::optional<std::string> requiredIdentifier(std::string_view requirement);
    // A regular file owned by `owner`, not writable by group or others.
    static bool isTrustedProgramFile(const std::filesystem::path& program, uid_t owner);
    // Where the process's executable is; nothing when it cannot be read.
    static std::optional<std::filesystem::path> executableOf(pid_t processIdentifier);

private:
    Programs programs_;
    uid_t programOwner_;
};

}  // namespace platform
