#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace feradin {

// Records which monitor generation may mark local use and whether local use was detected in it.
// Shared by the monitor (any thread) and the controller.
class LockedHostPhysicalInteractionGate {
public:
    void arm(std::uint64_t generation);
    void disarm();
    // Marks detection when `generation` is the armed one; later events change nothing.
    void recordInteraction(std::uint64_t generation);
    // The relock answer: whether local use was detected since the last arm.
    bool interactionDetected() const;

    std::optional<std::uint64_t> armedGeneration() const;
    std::optional<std::uint64_t> detectedGeneration() const;

private:
    mutable std::mutex lock_;
    std::optional<std::uint64_t> armedGeneration_;
    std::optional<std::uint64_t> detectedGeneration_;
};

}  // namespace feradin
