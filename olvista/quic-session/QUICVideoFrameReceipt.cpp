/*
 * Validates a receipt's epoch and frame number when it is built; the surface identifier is stored
 * as given, and any value is accepted.
 */
#include "olvista/quic-session/QUICVideoFrameReceipt.hpp"

#include <limits>

#include "olvista/quic-session/QUICControlError.hpp"

namespace olvista {

QUICVideoFrameReceipt::QUICVideoFrameReceipt(std::uint32_t surfaceIdentifier,
                                             std::uint64_t configurationEpoch,
                                             std::uint64_t frameSequenceNumber)
    : surfaceIdentifier_(surfaceIdentifier),
      configurationEpoch_(configurationEpoch),
      frameSequenceNumber_(frameSequenceNumber) {
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    if (configurationEpoch == 0 || configurationEpoch == largest) {
        throw QUICControlError(QUICControlError::Code::invalidConfigurationEpoch);
    }
    // Frame 0 is allowed, unlike epoch 0; only the largest value is refused.
    if (frameSequenceNumber == largest) {
        throw QUICControlError(QUICControlError::Code::invalidFrameSequenceNumber);
    }
}

}  // namespace olvista
