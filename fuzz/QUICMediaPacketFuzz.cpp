// Decodes arbitrary bytes as a video packet, an audio packet and an audio configuration body.
// Whatever decodes must encode back to the same bytes; only the codecs' own errors may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/quic-media/QUICAudioConfiguration.hpp"
#include "olvista/quic-media/QUICAudioPacketCodec.hpp"
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"
#include "olvista/quic-session/QUICControlError.hpp"

using namespace olvista;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const auto payload = QUICVideoPacketCodec::decode(bytes);
        if (!std::ranges::equal(QUICVideoPacketCodec::encode(payload), bytes)) {
            std::abort();
        }
    } catch (const QUICVideoPacketError&) {
    }
    const QUICAudioConfiguration configuration(1, SystemAudioCodec::linearPCMInt16, 48'000, 2, 1'000);
    try {
        const auto packet = QUICAudioPacketCodec::decode(bytes, configuration, 1);
        if (!std::ranges::equal(QUICAudioPacketCodec::encode(packet, configuration, 1), bytes)) {
            std::abort();
        }
        (void)packet.audioFrame(configuration);
    } catch (const QUICAudioTimelineError&) {
    }
    try {
        const auto decoded = QUICAudioConfiguration::decode(bytes);
        if (!std::ranges::equal(decoded.encoded(), bytes)) {
            std::abort();
        }
    } catch (const QUICControlError&) {
    }
    return 0;
}
