#pragma once

#include <sys/types.h>

#include <cstdint>
#include <utility>

namespace platform {

// A process that passed a peer check, held by a pidfd taken before the check read anything about
// it. While it runs, its process id cannot stand for another process, so messages it sends later
// need no new check; once it has ended, its id may be reused and a new check is due.
class VerifiedProcess {
public:
    VerifiedProcess(pid_t processIdentifier, std::uint64_t startTime, int pidDescriptor) noexcept
        : processIdentifier_(processIdentifier), startTime_(startTime), pidDescriptor_(pidDescriptor) {}
    // The same process, with the start time read while it was pinned.
    VerifiedProcess(VerifiedProcess&& other, std::uint64_t startTime) noexcept
        : VerifiedProcess(std::move(other)) {
        startTime_ = startTime;
    }
    VerifiedProcess(VerifiedProcess&& other) noexcept;
    VerifiedProcess& operator=(VerifiedProcess&& other) noexcept;
    VerifiedProcess(const VerifiedProcess&) = delete;
    VerifiedProcess& operator=(const VerifiedProcess&) = delete;
    ~VerifiedProcess();

    pid_t processIdentifier() const noexcept { return processIdentifier_; }
    std::uint64_t startTime() const noexcept { return startTime_; }
    bool isRunning() const noexcept { return isRunning(pidDescriptor_); }

    // False once the process of `pidDescriptor` has ended (its pidfd turns readable).
    static bool isRunning(int pidDescriptor) noexcept;

private:
    pid_t processIdentifier_;
    std::uint64_t startTime_;
    int pidDescriptor_;
};

}  // namespace platform
