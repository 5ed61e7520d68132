#pragma once

#include <cstdint>

namespace olvista {

// A video receiver's request for a keyframe on one surface and configuration epoch.
class QUICVideoKeyframeRequest {
public:
    // Throws `QUICControlError::Code::invalidConfigurationEpoch` for epoch 0 or 2^64-1; any surface is fine.
    QUICVideoKeyframeRequest(std::uint32_t surfaceIdentifier, std::uint64_t configurationEpoch);

    std::uint32_t surfaceIdentifier() const noexcept { return surfaceIdentifier_; }
    std::uint64_t configurationEpoch() const noexcept { return configurationEpoch_; }

    friend bool operator==(const QUICVideoKeyframeRequest&, const QUICVideoKeyframeRequest&) = default;

private:
    std::uint32_t surfaceIdentifier_;
    std::uint64_t configurationEpoch_;
};

}  // namespace olvista
