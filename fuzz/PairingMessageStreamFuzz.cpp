// Feeds arbitrary bytes to the pairing message decoder twice: one byte at a time, and in chunks cut
// by the input itself. The chunked run must give a prefix of the byte-wise run's messages (all of
// them when neither fails), fail whenever it fails and with the same kind of error, and never hold
// more than one frame of at most the maximum. Every decoded message must survive a round trip.
//
// Input layout: byte 0 seeds the chunking; the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "olvista/framed/PairingMessageCodec.hpp"

namespace {

using namespace olvista;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

enum class Outcome { clean, tooLarge, badJson };

struct Run {
    std::vector<PairingMessage> messages;
    Outcome outcome = Outcome::clean;
};

Run decode(std::span<const std::uint8_t> stream, std::uint32_t seed, bool bytewise) {
    Run run;
    PairingMessageCodec::Decoder decoder;
    std::uint32_t state = seed * 2654435761u + 1;
    std::size_t position = 0;
    while (position < stream.size()) {
        state = state * 1103515245u + 12345u;
        const std::size_t length =
            bytewise ? 1 : std::min<std::size_t>(stream.size() - position, 1 + (state >> 16) % 257);
        try {
            auto out = decoder.feed(stream.subspan(position, length));
            run.messages.insert(run.messages.end(), out.begin(), out.end());
        } catch (const PairingMessageCodecError&) {
            run.outcome = Outcome::tooLarge;
            require(decoder.buffer().size() >= 4);
            return run;
        } catch (const DecodingError&) {
            run.outcome = Outcome::badJson;
            return run;
        }
        require(decoder.buffer().size() <= 4 + PairingMessageCodec::maximumPayloadLength);
        position += length;
    }
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const Run reference = decode(stream, data[0], true);
    const Run chunked = decode(stream, data[0], false);
    require(chunked.outcome == reference.outcome);
    require(chunked.messages.size() <= reference.messages.size());
    require(std::equal(chunked.messages.begin(), chunked.messages.end(), reference.messages.begin()));
    if (reference.outcome == Outcome::clean) {
        require(chunked.messages.size() == reference.messages.size());
    }
    for (const auto& message : reference.messages) {
        std::vector<std::uint8_t> frame;
        try {
            frame = PairingMessageCodec::encode(message);
        } catch (const PairingMessageCodecError&) {
            continue;  // escapes written out longer than they came in
        }
        PairingMessageCodec::Decoder decoder;
        const auto again = decoder.feed(frame);
        require(again.size() == 1 && again[0] == message);
    }
    return 0;
}
