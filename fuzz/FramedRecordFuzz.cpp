// Feeds arbitrary bytes to a framed record decoder in the clear, cut into pieces whose size the
// input picks. The decoder may only refuse with the library's errors; a media record it yields must
// encode back to an equal message, and a refused record must leave the decoder able to go on.
//
// Input layout: byte 0 picks the settings (bit 0: compact payloads refused, bit 1: the
// pre-authentication limit), byte 1 the piece size; the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/framed/FrameCodec.hpp"
#include "olvista/messages/WireMessage.hpp"

namespace {

using namespace olvista;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void checkMediaRoundTrip(const WireMessage& message) {
    if (message.getIf<ControlMessage>() != nullptr) {
        return;
    }
    const auto record = FrameCodec::encode(message, false, nullptr);
    FrameCodec::Decoder decoder(FrameCodec::maxPayloadLength);
    const auto again = decoder.feed(record);
    require(again.size() == 1 && again[0] == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t settings = data[0];
    const std::size_t piece = std::max<std::size_t>(1, data[1]);
    const std::span<const std::uint8_t> stream(data + 2, size - 2);

    FrameCodec::Decoder decoder((settings & 2) != 0 ? FrameCodec::preAuthenticationMaxPayloadLength
                                                    : FrameCodec::maxPayloadLength);
    if ((settings & 1) != 0) {
        decoder.disableCompactControlPayloads();
    }
    for (std::size_t offset = 0; offset < stream.size(); offset += piece) {
        decoder.append(stream.subspan(offset, std::min(piece, stream.size() - offset)));
        while (true) {
            try {
                const auto message = decoder.next();
                if (!message) {
                    break;
                }
                checkMediaRoundTrip(*message);
            } catch (const FrameCodec::CodecError& error) {
                if (error.code == FrameCodec::CodecError::Code::payloadTooLarge) {
                    // The oversized length stays buffered; nothing after it can be read.
                    require(decoder.pendingByteCount() >= 4);
                    return 0;
                }
            } catch (const Error&) {
            }
        }
    }
    require(decoder.pendingByteCount() <= stream.size());
    return 0;
}
