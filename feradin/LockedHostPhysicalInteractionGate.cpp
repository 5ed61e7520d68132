#include "feradin/LockedHostPhysicalInteractionGate.hpp"

namespace feradin {

void LockedHostPhysicalInteractionGate::arm(std::uint64_t generation) {
    const std::scoped_lock guard(lock_);
    armedGeneration_ = generation;
    detectedGeneration_.reset();
}

void LockedHostPhysicalInteractionGate::disarm() {
    const std::scoped_lock guard(lock_);
    // A detection survives the end of watching: only the next arm clears it.
    armedGeneration_.reset();
}

void LockedHostPhysicalInteractionGate::recordInteraction(std::uint64_t generation) {
    const std::scoped_lock guard(lock_);
    if (armedGeneration_ != generation)
        return;
    armedGeneration_.reset();
    detectedGeneration_ = generation;
}

bool LockedHostPhysicalInteractionGate::interactionDetected() const {
    const std::scoped_lock guard(lock_);
    return detectedGeneration_.has_value();
}

std::optional<std::uint64_t> LockedHostPhysicalInteractionGate::armedGeneration() const {
    const std::scoped_lock guard(lock_);
    return armedGeneration_;
}

std::optional<std::uint64_t> LockedHostPhysicalInteractionGate::detectedGeneration() const {
    const std::scoped_lock guard(lock_);
    return detectedGeneration_;
}

}  // namespace feradin
