/*
 * Wraps one decoded session record in a variant, with a Case tag and typed access for dispatching
 * on the payload.
 */
#pragma once

#include <cstdint>
#include <variant>

#include "olvista/messages/ControlMessage.hpp"
#include "olvista/messages/MediaPayloads.hpp"
#include "olvista/messages/SurfaceVideo.hpp"

namespace olvista {

// One decoded record of a session: a control message or a piece of media.
struct WireMessage {
    // Enumerators follow the order of the Payload alternatives, because kind() casts the variant
    // index straight to Case; reordering either list alone mislabels every message.
    enum class Case : std::uint8_t {
        control,
        video,
        audio,
        videoChunk,
        surfaceVideoConfiguration,
        surfaceVideoChunk
    };
    using Payload = std::variant<ControlMessage, VideoFramePayload, AudioFramePayload, VideoFrameChunk,
                                 SurfaceVideoConfiguration, SurfaceVideoChunk>;

    Payload payload;

    // Not explicit, so each payload type converts implicitly to a WireMessage.
    WireMessage(ControlMessage message) : payload(std::move(message)) {}
    WireMessage(VideoFramePayload frame) : payload(std::move(frame)) {}
    WireMessage(AudioFramePayload frame) : payload(std::move(frame)) {}
    WireMessage(VideoFrameChunk chunk) : payload(std::move(chunk)) {}
    WireMessage(SurfaceVideoConfiguration configuration) : payload(std::move(configuration)) {}
    WireMessage(SurfaceVideoChunk chunk) : payload(std::move(chunk)) {}

    Case kind() const noexcept { return static_cast<Case>(payload.index()); }

    template <typename T>
    const T* getIf() const noexcept {
        // Null when another alternative is held.
        return std::get_if<T>(&payload);
    }

    bool operator==(const WireMessage&) const = default;
};

}  // namespace olvista
