// Drives the video datagram delivery with a script of datagrams and time steps: frames of any
// sequence and size cut into fragments delivered in any subset and order, raw datagram bytes, and
// time moving on by any amount. Refusals are the delivery's own errors; frames must leave in
// sequence order, whole, and the retained bytes stay within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "fuzz/FuzzInput.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-media/QUICVideoDatagramDelivery.hpp"

using namespace olvista;

namespace {

const UUID session{
    {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};

QUICDatagramLimits limits() {
    return QUICDatagramLimits(262'144, 1'048'576, 8, 512, 2'048, 256, 150'000'000);
}

void check(const QUICVideoDatagramDeliveryResult& result, std::optional<std::uint64_t>& lastSequence) {
    for (const auto& frame : result.frames) {
        const auto sequence = frame.metadata.frameSequenceNumber;
        if ((lastSequence && sequence <= *lastSequence) ||
            frame.encodedData.span().size() != std::size_t{static_cast<std::uint8_t>(sequence)} * 97 + 1) {
            std::abort();
        }
        lastSequence = sequence;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::FuzzInput input(data, size);
    QUICVideoDatagramDelivery delivery(session, 0, 1, 0, limits(),
                                       QUICVideoDatagramDelivery::defaultKeyframeRequestRetryNanoseconds);
    std::uint64_t now = 0;
    std::optional<std::uint64_t> lastSequence;
    for (int step = 0; step < 256 && !input.empty(); ++step) {
        try {
            switch (input.u8() % 3) {
                case 0: {
                    // A frame's size follows from its sequence, so a whole frame can be recognised.
                    const std::uint64_t sequence = input.u8();
                    const QUICMediaMetadata metadata{.kind = QUICMediaKind::video,
                                                     .sessionIdentifier = session,
                                                     .surfaceIdentifier = 0,
                                                     .configurationEpoch = 1,
                                                     .frameSequenceNumber = sequence,
                                                     .presentationTimestamp = sequence * 16'666'667,
                                                     .isKeyframe = input.flag()};
                    const std::vector<std::uint8_t> bytes(
                        std::size_t{static_cast<std::uint8_t>(sequence)} * 97 + 1, 0x3c);
                    const std::size_t mtu = 200 + input.u8() * 4;
                    auto datagrams = QUICDatagramCodec::packetize({metadata, bytes}, mtu, limits());
                    const std::uint16_t kept = input.u16();
                    const std::size_t rotation = input.u8();
                    for (std::size_t index = 0; index < datagrams.size(); ++index) {
                        const auto& datagram = datagrams[(index + rotation) % datagrams.size()];
                        if (index >= 16 || (kept >> index) & 1 || kept == 0) {
                            check(delivery.accept(datagram, now), lastSequence);
                        }
                    }
                    break;
                }
                case 1: {
                    const auto bytes = input.bytes(input.u8());
                    check(delivery.accept(QUICDatagramCodec::decode(bytes, limits()), now), lastSequence);
                    break;
                }
                default:
                    now += std::uint64_t{input.u16()} * 100'000;
                    check(delivery.expire(now), lastSequence);
                    break;
            }
        } catch (const QUICDatagramError&) {
        }
        if (delivery.retainedByteCount() < 0 ||
            delivery.retainedByteCount() > limits().maximumRetainedByteCount()) {
            std::abort();
        }
    }
    return 0;
}
