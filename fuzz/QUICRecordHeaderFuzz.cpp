// Decodes the input as a 48-byte stream header followed by 24-byte record headers. Whatever
// decodes must encode back to exactly the same bytes; everything else must fail with the
// reliable-stream error, never anything worse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"

namespace {

// Aborting makes the fuzzer report a broken round-trip or a failed check as a crash instead of
// letting the run pass.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The sizes are compared first because std::equal with one end iterator reads b only as far as a's
// length.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace olvista;
    const std::span<const std::uint8_t> input(data, size);
    // Inputs shorter than a stream header are still offered to the header decoder cut to their own
    // length, so its refusal path runs; the record loop then has nothing left to read.
    const std::size_t streamHeaderSize = std::min(size, QUICReliableStreamCodec::streamHeaderByteCount);
    // Stays empty when the stream header is refused; each record is then validated against every
    // kind from 1 to 6 instead of one fixed kind.
    std::optional<QUICStreamKind> streamKind;
    try {
        const auto header = QUICReliableStreamCodec::decodeStreamHeader(input.first(streamHeaderSize));
        require(sameBytes(QUICReliableStreamCodec::encode(header), input.first(streamHeaderSize)));
        streamKind = header.kind();
    } catch (const QUICReliableStreamError&) {
    }
    // Records follow the header back to back, and the last one may be short: a 60-byte input
    // leaves one 12-byte record starting at offset 48.
    for (std::size_t at = streamHeaderSize; at < size; at += QUICReliableStreamCodec::recordHeaderByteCount) {
        const auto bytes =
            input.subspan(at, std::min(size - at, QUICReliableStreamCodec::recordHeaderByteCount));
        try {
            const auto header = QUICReliableStreamCodec::decodeRecordHeader(bytes);
            require(sameBytes(QUICReliableStreamCodec::encode(header), bytes));
            // Rebuilding the header from its four accessors must give an equal header, so
            // construction and the accessors cannot drift apart.
            require(QUICReliableRecordHeader(header.payloadByteCount(), header.kind(),
                                             header.sequenceNumber(), header.configurationEpoch()) == header);
            // With a known stream kind, all six passes validate against that same kind; a refusal
            // for one pass is swallowed and the loop goes on.
            for (std::uint8_t kind = 1; kind <= 6; ++kind) {
                try {
                    QUICReliableStreamCodec::validate(header, streamKind.value_or(*quicStreamKind(kind)));
                } catch (const QUICReliableStreamError&) {
                }
            }
        } catch (const QUICReliableStreamError&) {
        }
    }
    return 0;
}
