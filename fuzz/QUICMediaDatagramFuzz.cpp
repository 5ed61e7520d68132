// Decodes arbitrary bytes as a media datagram under the video and the audio limits. Whatever
// decodes must encode back to the same bytes and must be accepted or refused cleanly by a
// reassembler; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-media/QUICMediaReassembler.hpp"

using namespace olvista;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const QUICDatagramLimits limitSets[] = {
        QUICDatagramLimits(67'108'864, 91'748'704, 8, 65'535, 131'070, 256, 150'000'000),
        QUICDatagramLimits(32'796, 262'144, 32, 512, 2'048, 256, 40'000'000),
    };
    for (const auto& limits : limitSets) {
        QUICMediaDatagram datagram;
        try {
            datagram = QUICDatagramCodec::decode(bytes, limits);
        } catch (const QUICDatagramError&) {
            continue;
        }
        const auto encoded =
            QUICDatagramCodec::encode(datagram, QUICDatagramCodec::maximumDatagramByteCount, limits);
        if (!std::ranges::equal(encoded, bytes)) {
            std::abort();
        }
        const auto& metadata = datagram.metadata;
        QUICMediaReassembler reassembler(metadata.sessionIdentifier, metadata.surfaceIdentifier,
                                         metadata.kind, metadata.configurationEpoch, 0, limits);
        try {
            const auto result = reassembler.accept(datagram, metadata.presentationTimestamp);
            if (result.frame && result.frame->encodedData != datagram.encodedData) {
                std::abort();
            }
        } catch (const QUICDatagramError&) {
        }
    }
    return 0;
}
