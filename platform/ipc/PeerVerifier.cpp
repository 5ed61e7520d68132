#include "platform/ipc/PeerVerifier.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/ipc/DescriptorReserve.hpp"

namespace platform {
namespace {

// Through the system call: this C library's header declares the wrapper without C linkage.
int openPidDescriptor(pid_t processIdentifier) {
    return static_cast<int>(::syscall(SYS_pidfd_open, processIdentifier, 0U));
}

}  // namespace

const PeerVerifier& PeerVerifier::installed() {
    static const PeerVerifier verifier(Programs{
        {"com.quendal.Brivon", BRIVON_INSTALLED_APPLICATION},
        {"com.quendal.Brivon.HostDaemon", BRIVON_INSTALLED_HOST_DAEMON},
        {"com.quendal.Brivon.LoginWindowAgent", BRIVON_INSTALLED_LOGIN_WINDOW_AGENT},
    });
    return verifier;
}

std::optional<std::string> PeerVerifier::requiredIdentifier(std::string_view requirement) {
    constexpr std::string_view clause = "identifier \"";
    const auto start = requirement.find(clause);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const auto begin = start + clause.size();
    const auto end = requirement.find('"', begin);
    if (end == std::string_view::npos || end == begin) {
        return std::nullopt;
    }
    return std::string(requirement.substr(begin, end - begin));
}

bool PeerVerifier::isTrustedProgramFile(const std::filesystem::path& program, uid_t owner) {
    struct stat status {};
    if (::stat(program.c_str(), &status) != 0) {
        return false;
    }
    return S_ISREG(status.st_mode) && status.st_uid == owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::filesystem::path> PeerVerifier::executableOf(pid_t processIdentifier) {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(processIdentifier) + "/exe", error);
    if (error) {
        return std::nullopt;
    }
    return target;
}

bool PeerVerifier::satisfies(const PeerCredentials& peer, std::string_view requirement) const {
    const auto identifier = requiredIdentifier(requirement);
    if (!identifier) {
        return false;
    }
    const auto program = programs_.find(*identifier);
    if (program == programs_.end()) {
        return false;
    }
    std::error_code error;
    const auto expected = std::filesystem::canonical(program->second, error);
    if (error || !isTrustedProgramFile(expected, programOwner_)) {
        return false;
    }
    // A replaced or deleted executable reads as another path (" (deleted)" is appended), so it fails.
    const auto running = executableOf(peer.processIdentifier);
    if (!running || *running != expected) {
        return false;
    }
    // The name alone is not enough: in a mount namespace of its own a process can run any file
    // under the installed program's name. It must be that very file.
    struct stat runningFile {};
    struct stat installedFile {};
    const auto link = "/proc/" + std::to_string(peer.processIdentifier) + "/exe";
    if (::stat(link.c_str(), &runningFile) != 0 || ::stat(expected.c_str(), &installedFile) != 0 ||
        runningFile.st_dev != installedFile.st_dev || runningFile.st_ino != installedFile.st_ino) {
        return false;
    }
    // The process that connected must still be the one checked, not a later one with its number.
    const auto startTime = PeerCredentials::processStartTimeOf(peer.processIdentifier);
    return startTime && *startTime == peer.processStartTime;
}

std::optional<VerifiedProcess> PeerVerifier::verifySender(pid_t processIdentifier,
                                                          std::string_view requirement) const {
    if (processIdentifier <= 0) {
        return std::nullopt;  // the kernel attached no sender: sent before credentials were asked for
    }
    bool exhausted = false;
    const auto attempt = [&]() -> std::optional<VerifiedProcess> {
        const int pidDescriptor = openPidDescriptor(processIdentifier);
        if (pidDescriptor < 0) {
            exhausted = DescriptorReserve::isExhaustion(errno);
            return std::nullopt;
        }
        VerifiedProcess process(processIdentifier, 0, pidDescriptor);
        const auto startTime = PeerCredentials::processStartTimeOf(processIdentifier);
        if (!startTime) {
            exhausted = DescriptorReserve::isExhaustion(errno);
            return std::nullopt;
        }
        if (!satisfies(PeerCredentials{processIdentifier, 0, 0, *startTime}, requirement) ||
            !process.isRunning()) {
            return std::nullopt;
        }
        return VerifiedProcess(std::move(process), *startTime);
    };
    auto verified = attempt();
    // Out of descriptors: the reserve is there so that a genuine sender is still checked.
    auto& reserve = DescriptorReserve::shared();
    if (!verified && exhausted && reserve.release()) {
        verified = attempt();
        reserve.replenish();
    }
    return verified;
}

}  // namespace platform
