#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "olvista/core/Error.hpp"
#include "olvista/framed/PairingMessage.hpp"

namespace olvista {

struct PairingMessageCodecError : Error {
    enum class Code {
        payloadTooLarge,  // a message's JSON over 1 MiB, announced or produced
    };

    explicit PairingMessageCodecError(Code code) : Error("pairing message too large"), code(code) {}
    bool operator==(const PairingMessageCodecError& other) const noexcept { return code == other.code; }

    Code code;
};

// The pairing message stream: each message is its JSON preceded by the JSON's length as a 32-bit
// big-endian number. No signature, no other framing.
struct PairingMessageCodec {
    static constexpr std::uint32_t maximumPayloadLength = 1'048'576;

    // The frame of one message. Throws payloadTooLarge, or EncodingError for a value JSON cannot hold.
    static std::vector<std::uint8_t> encode(const PairingMessage& message);

    // Reassembles messages from the bytes of one incoming stream, however they are split. A length
    // is compared with the maximum as soon as its four bytes are in, before any of its body is kept,
    // so the decoder never holds more than one frame of at most the maximum.
    class Decoder {
    public:
        Decoder() = default;

        // The messages the bytes complete, in stream order. Throws payloadTooLarge (the header stays
        // in front, so every later call throws again: drop the stream) or the JSON reader's
        // DecodingError (the frame at fault is gone and the bytes after it are kept). Messages
        // completed earlier in a failing call are not returned.
        std::vector<PairingMessage> feed(std::span<const std::uint8_t> bytes);

        // Bytes received and not yet consumed.
        std::span<const std::uint8_t> buffer() const noexcept { return buffer_; }

    private:
        std::vector<std::uint8_t> buffer_;
    };
};

}  // namespace olvista
