/*
 * Keeps up to reservedCount descriptors open on /dev/null; release closes them all at once when
 * the process runs out, and replenish reopens them. shared() creates the one instance on first
 * call, and its constructor fills it.
 */
#include "platform/ipc/DescriptorReserve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

DescriptorReserve& DescriptorReserve::shared() {
    static DescriptorReserve reserve;
    return reserve;
}

DescriptorReserve::~DescriptorReserve() {
    release();
}

bool DescriptorReserve::release() {
    const bool held = !held_.empty();
    for (const int descriptor : held_) {
        ::close(descriptor);
    }
    held_.clear();
    return held;
}

void DescriptorReserve::replenish() {
    while (held_.size() < reservedCount) {
        const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Still short of descriptors: what was opened stays held, and a later call tries again.
        if (descriptor < 0) {
            return;
        }
        held_.push_back(descriptor);
    }
}

bool DescriptorReserve::isExhaustion(int error) noexcept {
    return error == EMFILE || error == ENFILE;
}

}  // namespace platform
