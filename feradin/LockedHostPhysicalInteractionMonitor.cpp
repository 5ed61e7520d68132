#include "feradin/LockedHostPhysicalInteractionMonitor.hpp"

namespace feradin {

LockedHostPhysicalInteractionMonitor::LockedHostPhysicalInteractionMonitor(
    std::shared_ptr<LockedHostPhysicalInteractionGate> gate, platform::PhysicalInputMonitor& platformMonitor,
    std::function<bool()> isAccessibilityTrusted)
    : platformMonitor_(platformMonitor),
      interactionGate_(std::move(gate)),
      isAccessibilityTrusted_(std::move(isAccessibilityTrusted)) {}

LockedHostPhysicalInteractionMonitor::~LockedHostPhysicalInteractionMonitor() {
    disarm();
}

bool LockedHostPhysicalInteractionMonitor::arm() {
    disarm();
    const std::uint64_t generation = ++generation_;
    interactionGate_->arm(generation);
    // Without the watch the gate stays armed but nothing can reach it: the answer stays false.
    if (!isAccessibilityTrusted_())
        return false;
    monitor_ = platformMonitor_.install(
        [gate = interactionGate_, generation](const platform::PhysicalInputEvent& event) {
            observe(*gate, event, generation);
        });
    if (!monitor_) {
        disarm();
        return false;
    }
    return true;
}

void LockedHostPhysicalInteractionMonitor::disarm() {
    ++generation_;
    interactionGate_->disarm();
    if (monitor_) {
        platformMonitor_.remove(*monitor_);
        monitor_.reset();
    }
}

void LockedHostPhysicalInteractionMonitor::observe(LockedHostPhysicalInteractionGate& gate,
                                                   const platform::PhysicalInputEvent& event,
                                                   std::uint64_t generation) {
    // The agent's own injected events, and synthetic input generally, are not local use.
    if (event.isSynthetic)
        return;
    gate.recordInteraction(generation);
}

}  // namespace feradin
