/*
 * Stores a video receiver's keyframe request for one surface and epoch, refusing epoch 0 and
 * 2^64-1 with a `QUICControlError` while accepting any surface identifier as given.
 */
#include "olvista/quic-media/QUICVideoKeyframeRequest.hpp"

#include <limits>

#include "olvista/quic-session/QUICControlError.hpp"

namespace olvista {

QUICVideoKeyframeRequest::QUICVideoKeyframeRequest(std::uint32_t surfaceIdentifier,
                                                   std::uint64_t configurationEpoch)
    : surfaceIdentifier_(surfaceIdentifier), configurationEpoch_(configurationEpoch) {
    if (configurationEpoch == 0 || configurationEpoch == std::numeric_limits<std::uint64_t>::max()) {
        throw QUICControlError(QUICControlError::Code::invalidConfigurationEpoch);
    }
}

}  // namespace olvista
