// Drives the audio jitter buffer with a script of datagrams and time steps, as a peer and the
// network can: packets of any span cut into fragments delivered in any subset and order, raw
// datagram bytes, and time moving on by any amount. Refusals are the delivery's own errors; an
// internal-state error, a crash or a sanitizer report is a fault, and outputs must leave in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "fuzz/FuzzInput.hpp"
#include "olvista/quic-media/QUICAudioDatagramDelivery.hpp"
#include "olvista/quic-media/QUICAudioPacketCodec.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"

using namespace olvista;

namespace {

// The same session identifier goes to the delivery and into every packet's metadata, so packets
// built by packet() belong to the session under test.
const UUID session{
    {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};

// One configuration is shared by the span, the packet encoder and the delivery, so each packet
// built here matches what the delivery was set up for.
QUICAudioConfiguration configuration() {
    return {1, SystemAudioCodec::linearPCMInt16, 48'000, 2, 0};
}

// These limits bound packetizing, the decoding of raw datagrams and the retained-byte check after
// every step, so all three agree.
QUICDatagramLimits limits() {
    return QUICDatagramLimits(32'796, 262'144, 32, 512, 2'048, 256, 40'000'000);
}

// Builds one audio packet from the input and splits it into datagrams. The sequence comes from one
// byte (0 to 255), and the default position is sequence * 960 plus 0 to 7, so sequence 3 with
// jitter byte 10 gives 2880 + 2 = 2882.
std::vector<QUICMediaDatagram> packet(fuzzing::FuzzInput& input) {
    const std::uint64_t sequence = input.u8();
    // Mostly where the sequence puts it, sometimes anywhere.
    const std::uint64_t position =
        input.flag() ? input.u32() : sequence * 960 + static_cast<std::uint64_t>(input.u8() % 8);
    // u16 % maximumSampleCount is 0 to maximum - 1, so adding 1 keeps the count between 1 and the
    // maximum and never zero.
    const std::uint32_t count = 1 + input.u16() % QUICAudioTimelineSpan::maximumSampleCount;
    const bool silent = input.flag();
    const auto span = QUICAudioTimelineSpan::make(configuration(), sequence, position, count, silent);
    // Silent packets carry an empty payload; others carry count * 4 bytes, so 100 samples give 400
    // bytes.
    const QUICAudioPacket audio(
        span, silent ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(std::size_t{count} * 4, 0x5a));
    const QUICMediaMetadata metadata{.kind = QUICMediaKind::audio,
                                     .sessionIdentifier = session,
                                     .surfaceIdentifier = 0,
                                     .configurationEpoch = 1,
                                     .frameSequenceNumber = sequence,
                                     .presentationTimestamp = span.presentationTimestamp,
                                     .isKeyframe = false};
    // MTU runs from 200 (byte 0) to 200 + 255 * 8 = 2240 in steps of 8, so a packet may become one
    // datagram or many.
    const std::size_t mtu = 200 + input.u8() * 8;
    return QUICDatagramCodec::packetize({metadata, QUICAudioPacketCodec::encode(audio, configuration(), 1)},
                                        mtu, limits());
}

// lastSequence persists across all steps, so each output must have a strictly higher sequence
// number than any earlier output; a repeated sequence also aborts.
void checkOrdered(const QUICAudioDatagramDeliveryResult& result, std::optional<std::uint64_t>& lastSequence) {
    for (const auto& output : result.outputs) {
        if (lastSequence && output.frame.sequenceNumber <= *lastSequence) {
            std::abort();
        }
        lastSequence = output.frame.sequenceNumber;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::FuzzInput input(data, size);
    QUICAudioDatagramDelivery delivery(
        session, configuration(), limits(), QUICAudioDatagramDelivery::defaultPlayoutDelayNanoseconds,
        QUICAudioDatagramDelivery::defaultMaximumPlayoutDelayNanoseconds, std::nullopt, 9'600);
    // Time starts at zero and only moves forward. Case 2 adds to it, and the default case raises
    // it only to a later deadline.
    std::uint64_t now = 0;
    std::optional<std::uint64_t> lastSequence;
    // At most 256 actions per input, so long inputs stay bounded.
    for (int step = 0; step < 256 && !input.empty(); ++step) {
        try {
            switch (input.u8() % 4) {
                case 0: {
                    auto datagrams = packet(input);
                    // Bit i of kept decides whether the i-th datagram in delivery order is sent,
                    // for the first eight only; later ones always go. kept == 0 sends all. With
                    // kept = 0b101 and four datagrams, indices 0, 2 and 3 arrive.
                    const std::uint8_t kept = input.u8();
                    const bool reversed = input.flag();
                    for (std::size_t index = 0; index < datagrams.size(); ++index) {
                        // When reversed, index 0 is the last fragment, so the mask applies to the
                        // reversed order.
                        const auto& datagram = datagrams[reversed ? datagrams.size() - 1 - index : index];
                        if (index >= 8 || (kept >> index) & 1 || kept == 0) {
                            checkOrdered(delivery.accept(datagram, now), lastSequence);
                        }
                    }
                    break;
                }
                case 1: {
                    // Raw bytes of length 0 to 255. A decode refusal throws QUICDatagramError,
                    // which the step ignores.
                    const auto bytes = input.bytes(input.u8());
                    checkOrdered(delivery.accept(QUICDatagramCodec::decode(bytes, limits()), now),
                                 lastSequence);
                    break;
                }
                case 2:
                    // Steps of up to 65535 * 10000 ns, so a single step can jump past every
                    // deadline.
                    now += std::uint64_t{input.u16()} * 10'000;
                    checkOrdered(delivery.expire(now), lastSequence);
                    break;
                default:
                    // A deadline at or before now leaves time unchanged, so the clock never goes
                    // back.
                    if (const auto deadline = delivery.nextDeadlineNanoseconds();
                        deadline && *deadline > now) {
                        now = *deadline;
                    }
                    checkOrdered(delivery.expire(now), lastSequence);
                    delivery.takeArrivalSlack();
                    break;
            }
        } catch (const QUICDatagramError&) {
        } catch (const QUICAudioTimelineError& error) {
            // Other timeline errors are refusals of the input. Only unexpectedState means the
            // delivery reached an internal state it should not, so only that aborts.
            if (error.code == QUICAudioTimelineError::Code::unexpectedState) {
                std::abort();
            }
        }
        // Checked after every step, including steps that threw, so a refusal must not leave
        // retained bytes outside the limit.
        if (delivery.retainedByteCount() < 0 ||
            delivery.retainedByteCount() > limits().maximumRetainedByteCount()) {
            std::abort();
        }
    }
    return 0;
}
