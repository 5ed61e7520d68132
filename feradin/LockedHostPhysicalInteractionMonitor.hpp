#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "feradin/LockedHostPhysicalInteractionGate.hpp"
#include "platform/events/PhysicalInputMonitor.hpp"

namespace feradin {

// Watches for someone using the machine's own keyboard or pointer while a capture runs. Events the
// agent injected itself never count. Lives on the controller's thread.
class LockedHostPhysicalInteractionMonitor {
public:
    LockedHostPhysicalInteractionMonitor(std::shared_ptr<LockedHostPhysicalInteractionGate> gate,
                                         platform::PhysicalInputMonitor& platformMonitor,
                                         std::function<bool()> isAccessibilityTrusted);
    ~LockedHostPhysicalInteractionMonitor();
    LockedHostPhysicalInteractionMonitor(const LockedHostPhysicalInteractionMonitor&) = delete;
    LockedHostPhysicalInteractionMonitor& operator=(const LockedHostPhysicalInteractionMonitor&) = delete;

    // True when a global watch was installed.
    bool arm();
    void disarm();
    bool physicalInteractionPreventsRelock() const { return interactionGate_->interactionDetected(); }

    std::uint64_t generation() const noexcept { return generation_; }
    const std::shared_ptr<LockedHostPhysicalInteractionGate>& interactionGate() const noexcept {
        return interactionGate_;
    }

    static void observe(LockedHostPhysicalInteractionGate& gate, const platform::PhysicalInputEvent& event,
                        std::uint64_t generation);

private:
    platform::PhysicalInputMonitor& platformMonitor_;
    std::optional<platform::PhysicalInputMonitor::Token> monitor_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<LockedHostPhysicalInteractionGate> interactionGate_;
    std::function<bool()> isAccessibilityTrusted_;
};

}  // namespace feradin
