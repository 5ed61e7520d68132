// Feeds arbitrary bytes to a framed record decoder that holds a session key. Records that do not
// authenticate, arrive out of sequence or are malformed may only be refused with the codec's
// errors, and a refusal never moves the expected sequence number.
//
// Input layout: byte 0 picks the direction (bit 0) and the sequence number the decoder expects
// (bit 1: the largest one); the rest is the stream. The key is 00 01 02 ... 1f.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    std::array<std::uint8_t, 32> key{};
    std::iota(key.begin(), key.end(), std::uint8_t{0});
    const auto direction = (data[0] & 1) != 0 ? FrameCodec::RecordDirection::hostToClient
                                              : FrameCodec::RecordDirection::clientToHost;
    FrameCodec::Decoder decoder(platform::SecureBytes(key), direction, FrameCodec::maxPayloadLength);
    if ((data[0] & 2) != 0) {
        decoder.setExpectedSequenceForTesting(UINT64_MAX);
    }
    decoder.append(std::span<const std::uint8_t>(data + 1, size - 1));
    while (true) {
        const std::uint64_t expected = decoder.expectedSequence();
        try {
            if (!decoder.next()) {
                break;
            }
            require(decoder.expectedSequence() == expected + 1);
        } catch (const FrameCodec::CodecError& error) {
            using Code = FrameCodec::CodecError::Code;
            if (error.code == Code::payloadTooLarge) {
                break;
            }
            // Only a record that opened and then failed to decode has used its number.
            const bool opened = error.code != Code::ciphertextMalformed &&
                                error.code != Code::unexpectedSequence &&
                                error.code != Code::decryptionFailed && error.code != Code::sequenceExhausted;
            require(decoder.expectedSequence() == (opened ? expected + 1 : expected));
        } catch (const Error&) {
            require(decoder.expectedSequence() == expected + 1);
        }
    }
    return 0;
}
