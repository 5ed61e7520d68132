#pragma once

#include <cstdint>
#include <type_traits>

#include "olvista/core/Error.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/messages/ControlMessageKind.hpp"

namespace olvista {

// What each kind of control message carries, and the kind's own wire check. Every kind has exactly
// one specialisation, made by the header of the family that owns its payload:
//
//     template <>
//     struct ControlMessagePayloadTraits<ControlMessageKind::streamConfiguration> {
//         using Payload = control_message::StreamConfig;
//         // Optional; a kind without it always passes the wire check.
//         static void validate(const Payload& payload, bool allowsHEVCWithAlpha);
//     };
//
// A payload type with a JSON coding is read and written as the "data" member. The message's
// variant, the JSON dispatch and the wire-check dispatch are all built from these specialisations,
// so a family joins by specialising its kinds; nothing else changes.
template <ControlMessageKind K>
struct ControlMessagePayloadTraits;

template <ControlMessageKind K>
using ControlMessagePayloadOf = typename ControlMessagePayloadTraits<K>::Payload;

// The payload of a kind that carries nothing; such a message is written as its "type" alone.
struct NoPayload {
    bool operator==(const NoPayload&) const = default;
};

template <ControlMessageKind K>
inline constexpr bool controlMessageKindHasPayload = !std::is_same_v<ControlMessagePayloadOf<K>, NoPayload>;

// A kind whose wire check is its payload's own `validate()`.
#define OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(kind, type)                      \
    template <>                                                                    \
    struct ControlMessagePayloadTraits<ControlMessageKind::kind> {                 \
        using Payload = type;                                                      \
        static void validate(const Payload& payload, bool) { payload.validate(); } \
    }

// Kinds that carry nothing or a single value.

#define OLVISTA_CONTROL_MESSAGE_PAYLOAD(kind, type)                \
    template <>                                                    \
    struct ControlMessagePayloadTraits<ControlMessageKind::kind> { \
        using Payload = type;                                      \
    }

OLVISTA_CONTROL_MESSAGE_PAYLOAD(requestKeyframe, NoPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(keepWarm, NoPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(inputReset, NoPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(lockHost, NoPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(systemAudioRoutingOffer, NoPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(clearSharedClipboard, NoPayload);

OLVISTA_CONTROL_MESSAGE_PAYLOAD(setCursorReporting, bool);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(setHostCursorHidden, bool);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(setHostDisplayHidden, bool);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(systemAudioStateChanged, bool);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(systemAudioPlaybackAvailabilityChanged, bool);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(setSharedClipboard, bool);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(setHDRVideo, bool);

OLVISTA_CONTROL_MESSAGE_PAYLOAD(endTransientCursorInteraction, UUID);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(transientCursorInteractionEnded, UUID);

// The client's audio playback latency in microseconds.
template <>
struct ControlMessagePayloadTraits<ControlMessageKind::systemAudioPlaybackLatency> {
    using Payload = std::uint32_t;
    static void validate(Payload microseconds, bool allowsHEVCWithAlpha);
};

}  // namespace olvista
