/*
 * Wire check for the audio playback latency kind: a value above the protocol's microsecond ceiling
 * throws a validation error, and the codec-capability flag is ignored.
 */
#include "olvista/messages/ControlMessagePayloadTraits.hpp"

#include <string>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista {

void ControlMessagePayloadTraits<ControlMessageKind::systemAudioPlaybackLatency>::validate(
    Payload microseconds, bool) {
    if (microseconds > ProtocolLimits::maximumSystemAudioPlaybackLatencyMicroseconds) {
        throw ControlMessageValidationError(
            ControlMessageValidationError::Code::invalidSystemAudioPlaybackLatency);
    }
}

}  // namespace olvista
