#pragma once

#include <cstdint>

#include "olvista/messages/StreamConfiguration.hpp"

namespace olvista {

// The stream configuration of one video surface for one configuration epoch, announced by the host
// as control body kind 3. Surface 0 is the main display; any other surface is a pulled window,
// which always uses HEVC with alpha.
class QUICVideoConfiguration {
public:
    // Throws, in order: `QUICControlError::invalidConfigurationEpoch` for epoch 0 or 2^64-1;
    // `selectedCodecMismatch` when surface 0 carries HEVC with alpha or another surface any other
    // codec; then the stream configuration's wire check (`ControlMessageValidationError`),
    // allowing HEVC with alpha exactly for pulled windows.
    QUICVideoConfiguration(std::uint32_t surfaceIdentifier, std::uint64_t epoch,
                           control_message::StreamConfig configuration);

    std::uint32_t surfaceIdentifier() const noexcept { return surfaceIdentifier_; }
    std::uint64_t epoch() const noexcept { return epoch_; }
    const control_message::StreamConfig& configuration() const noexcept { return configuration_; }

    bool operator==(const QUICVideoConfiguration&) const = default;

private:
    std::uint32_t surfaceIdentifier_;
    std::uint64_t epoch_;
    control_message::StreamConfig configuration_;
};

}  // namespace olvista
