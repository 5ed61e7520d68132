#pragma once

#include <cstdint>

namespace olvista {

// How far a video receiver got on one surface and configuration epoch; the sender's feedback
// reads it. Travels as control body kind 11.
class QUICVideoFrameReceipt {
public:
    // Throws `QUICControlError`: `invalidConfigurationEpoch` for epoch 0 or 2^64-1 (checked
    // first), then `invalidFrameSequenceNumber` for frame 2^64-1.
    QUICVideoFrameReceipt(std::uint32_t surfaceIdentifier, std::uint64_t configurationEpoch,
                          std::uint64_t frameSequenceNumber);

    std::uint32_t surfaceIdentifier() const noexcept { return surfaceIdentifier_; }
    std::uint64_t configurationEpoch() const noexcept { return configurationEpoch_; }
    std::uint64_t frameSequenceNumber() const noexcept { return frameSequenceNumber_; }

    bool operator==(const QUICVideoFrameReceipt&) const = default;

private:
    std::uint32_t surfaceIdentifier_;
    std::uint64_t configurationEpoch_;
    std::uint64_t frameSequenceNumber_;
};

}  // namespace olvista
