/*
 * Owns the pidfd of a verified process. A move hands the descriptor over and leaves -1 in the
 * source, so exactly one object closes it; isRunning polls the descriptor without waiting.
 */
#include "platform/ipc/VerifiedProcess.hpp"

#include <poll.h>
#include <unistd.h>

#include <utility>

namespace platform {

VerifiedProcess::VerifiedProcess(VerifiedProcess&& other) noexcept
    : processIdentifier_(other.processIdentifier_),
      startTime_(other.startTime_),
      pidDescriptor_(std::exchange(other.pidDescriptor_, -1)) {}

// Closes its own descriptor before taking the other's; self-assignment is skipped because it would
// close the descriptor being kept.
VerifiedProcess& VerifiedProcess::operator=(VerifiedProcess&& other) noexcept {
    if (this != &other) {
        if (pidDescriptor_ >= 0) {
            ::close(pidDescriptor_);
        }
        processIdentifier_ = other.processIdentifier_;
        startTime_ = other.startTime_;
        pidDescriptor_ = std::exchange(other.pidDescriptor_, -1);
    }
    return *this;
}

VerifiedProcess::~VerifiedProcess() {
    if (pidDescriptor_ >= 0) {
        ::close(pidDescriptor_);
    }
}

bool VerifiedProcess::isRunning(int pidDescriptor) noexcept {
    if (pidDescriptor < 0) {
        return false;
    }
    pollfd entry{pidDescriptor, POLLIN, 0};
    // A zero timeout makes this a check, not a wait. A result of 0 (not readable) means the
    // process still runs; readiness or an error reads as ended.
    return ::poll(&entry, 1, 0) == 0;
}

}  // namespace platform
