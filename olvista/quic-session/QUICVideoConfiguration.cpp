/*
 * Checks a surface's video configuration once, when it is built: first the epoch range, then
 * whether the surface matches the codec, then the stream configuration itself.
 */
#include "olvista/quic-session/QUICVideoConfiguration.hpp"

#include <limits>
#include <utility>

#include "olvista/quic-session/QUICControlError.hpp"

namespace olvista {

QUICVideoConfiguration::QUICVideoConfiguration(std::uint32_t surfaceIdentifier, std::uint64_t epoch,
                                               control_message::StreamConfig configuration)
    : surfaceIdentifier_(surfaceIdentifier), epoch_(epoch), configuration_(std::move(configuration)) {
    if (epoch == 0 || epoch == std::numeric_limits<std::uint64_t>::max()) {
        throw QUICControlError(QUICControlError::Code::invalidConfigurationEpoch);
    }
    const bool isPulledWindow = surfaceIdentifier != 0;
    const bool hasAlpha = configuration_.codec == control_message::VideoCodec::hevcWithAlpha;
    // Surface 7 with any codec other than HEVC with alpha gives true != false and throws; surface
    // 0 with HEVC with alpha gives false != true and throws the same way.
    if (isPulledWindow != hasAlpha) {
        throw QUICControlError(QUICControlError::Code::selectedCodecMismatch);
    }
    control_message::validateStreamConfiguration(configuration_, isPulledWindow);
}

}  // namespace olvista
