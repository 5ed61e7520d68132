/*
 * Tests the audio timeline pieces: presentation times derived from sample positions, the binary
 * packet codec with its 28-byte header, span checks inside packets and frames, and the sender and
 * receiver that hand out and check a gapless run of spans. configuration() gives 48 kHz stereo PCM
 * with a 1,000 ns origin, so position p plays at 1,000 + floor(p·10^9 / 48,000) ns. header()
 * builds packet bytes by hand so encode output can be compared byte for byte, and each refusal
 * case names the QUICAudioTimelineError code it expects.
 */
#include <gtest/gtest.h>

#include <limits>

#include "olvista/quic-media/QUICAudioPacketCodec.hpp"
#include "olvista/quic-media/QUICAudioTimelineReceiver.hpp"
#include "olvista/quic-media/QUICAudioTimelineSender.hpp"
#include "tests/olvista/ExpectError.hpp"
#include "tests/olvista/quic-media/MediaTestSupport.hpp"

namespace olvista {
namespace {

using Code = QUICAudioTimelineError::Code;
using testing::expectCode;
constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();

QUICAudioConfiguration configuration(std::uint64_t origin = 1'000, std::uint64_t epoch = 1) {
    return {epoch, SystemAudioCodec::linearPCMInt16, 48'000, 2, origin};
}

QUICAudioPacket packet(std::uint64_t sequence, std::uint64_t position, std::uint32_t count,
                       bool silent = false, const QUICAudioConfiguration& config = configuration()) {
    return QUICAudioPacket(
        QUICAudioTimelineSpan::make(config, sequence, position, count, silent),
        silent ? std::vector<std::uint8_t>{} : testing::patternBytes(std::size_t{count} * 4));
}

// Layout: four signature bytes, flags (1 marks a silent packet), three reserved zero bytes,
// big-endian 8-byte sequence and position, 4-byte frame count, 28 bytes in all, then pcm bytes of
// 0x33.
std::vector<std::uint8_t> header(std::uint8_t flags, std::uint64_t sequence, std::uint64_t position,
                                 std::uint32_t count, std::size_t pcm) {
    std::vector<std::uint8_t> bytes = {'B', 'Q', 'A', '1', flags, 0, 0, 0};
    for (const std::uint64_t value : {sequence, position}) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(count >> shift));
    }
    bytes.resize(bytes.size() + pcm, 0x33);
    return bytes;
}

TEST(QUICAudioPacketCodecTest, PresentationTimesAreDerivedFromPositions) {
    // One second of frames gives 1,000 + 10^9 = 1,000,001,000; one frame gives 1,000 + floor(10^9
    // / 48,000) = 21,833.
    EXPECT_EQ(audioPresentationTime(configuration(), 48'000), 1'000'001'000u);
    EXPECT_EQ(audioPresentationTime(configuration(), 1), 21'833u);
    // An origin ten below the top of the range leaves no room for another second, so no time is
    // returned.
    EXPECT_FALSE(audioPresentationTime(configuration(all - 10), 48'000).has_value());
    // Large positions need no wider intermediate.
    EXPECT_EQ(audioPresentationTime(configuration(0), 48'000ull * 1'000'000'000),
              1'000'000'000ull * 1'000'000'000);
}

TEST(QUICAudioPacketCodecTest, EncodesAndDecodesSilentAndSoundingPackets) {
    const auto silent = packet(3, 2'880, 960, true);
    const auto silentBytes = QUICAudioPacketCodec::encode(silent, configuration(), 1);
    // A silent packet encodes as the header alone with flags 1.
    EXPECT_EQ(silentBytes, header(1, 3, 2'880, 960, 0));
    EXPECT_EQ(QUICAudioPacketCodec::decode(silentBytes, configuration(), 1), silent);
    const auto sounding = packet(4, 3'840, 960);
    const auto soundingBytes = QUICAudioPacketCodec::encode(sounding, configuration(), 1);
    EXPECT_EQ(soundingBytes.size(), 28u + 3'840);
    EXPECT_EQ(QUICAudioPacketCodec::decode(soundingBytes, configuration(), 1), sounding);
    // 8,192 frames, the largest count accepted, give 32,768 PCM bytes.
    EXPECT_EQ(QUICAudioPacketCodec::decode(
                  QUICAudioPacketCodec::encode(packet(0, 0, 8'192), configuration(), 1), configuration(), 1)
                  .encodedData()
                  .size(),
              32'768u);
}

TEST(QUICAudioPacketCodecTest, DecodeRefusals) {
    // A valid sounding header with one frame of PCM, then a nonzero reserved byte 6.
    auto reserved = header(0, 0, 0, 1, 4);
    reserved[6] = 1;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Code expected;
    };
    // 32,797 bytes is one past the largest packet, 28 + 32,768; position all ones plus one frame
    // overflows, while position all/2 fits but its time does not; two frames need 8 PCM bytes, so
    // 7 is short.
    const Case cases[] = {
        {"27 bytes", std::vector<std::uint8_t>(27, 0), Code::invalidPacket},
        {"32,797 bytes", header(0, 0, 0, 8'192, 32'769), Code::invalidPacket},
        {"signature",
         [] {
             auto b = header(0, 0, 0, 1, 4);
             b[0] = 'X';
             return b;
         }(),
         Code::invalidPacket},
        {"flags 2", header(2, 0, 0, 1, 4), Code::invalidPacket},
        {"reserved byte 6", reserved, Code::invalidPacket},
        {"count 0", header(1, 0, 0, 0, 0), Code::invalidSampleCount},
        {"count 8,193", header(1, 0, 0, 8'193, 0), Code::invalidSampleCount},
        {"sequence all ones", header(1, all, 0, 1, 0), Code::invalidSequence},
        {"position overflows", header(1, 0, all, 1, 0), Code::samplePositionOverflow},
        {"time overflows", header(1, 0, all / 2, 1, 0), Code::timestampOverflow},
        {"silent with PCM", header(1, 0, 0, 1, 4), Code::invalidPacket},
        {"PCM one byte short", header(0, 0, 0, 2, 7), Code::invalidPacket},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        expectCode<QUICAudioTimelineError>(
            testCase.expected, [&] { QUICAudioPacketCodec::decode(testCase.bytes, configuration(), 1); });
    }
    // The epoch is checked before any length.
    expectCode<QUICAudioTimelineError>(Code::wrongConfiguration, [] {
        QUICAudioPacketCodec::decode(std::vector<std::uint8_t>(3, 0), configuration(), 2);
    });
}

TEST(QUICAudioPacketCodecTest, PacketsAndFramesCheckTheirSpan) {
    // Two frames need 8 PCM bytes; 7 are refused when the packet is built.
    expectCode<QUICAudioTimelineError>(Code::invalidPacket, [] {
        QUICAudioPacket(QUICAudioTimelineSpan::make(configuration(), 0, 0, 2, false),
                        testing::patternBytes(7));
    });
    // A silent packet has no frame to play.
    EXPECT_FALSE(packet(0, 0, 960, true).audioFrame(configuration()).has_value());
    const auto frame = packet(2, 48'000, 960).audioFrame(configuration());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->presentationTimestamp, 1'000'001'000u);
    EXPECT_EQ(frame->sequenceNumber, 2u);
    EXPECT_EQ(frame->frameCount, 960u);
    EXPECT_EQ(frame->sampleRate, 48'000u);
    EXPECT_EQ(frame->channelCount, 2);
    auto span = QUICAudioTimelineSpan::make(configuration(), 0, 0, 1, true);
    // A span whose timestamp no longer matches its position is refused when its frame is made.
    span.presentationTimestamp += 1;
    expectCode<QUICAudioTimelineError>(Code::wrongConfiguration,
                                       [&] { QUICAudioPacket(span, {}).audioFrame(configuration()); });
    // Encoding with epoch 2 against an epoch-1 configuration is refused.
    expectCode<QUICAudioTimelineError>(
        Code::wrongConfiguration, [&] { QUICAudioPacketCodec::encode(packet(0, 0, 1), configuration(), 2); });
}

TEST(QUICAudioPacketCodecTest, SenderHandsOutAGaplessTimelineAndClosesOnError) {
    expectCode<QUICAudioTimelineError>(Code::invalidGeneration,
                                       [] { QUICAudioTimelineSender(configuration(), 0); });
    QUICAudioTimelineSender sender(configuration(), 5);
    // Spans take consecutive sequence numbers and positions: the second starts at 96, where the
    // first ended.
    const auto first = sender.makeSpan(96, false, 5);
    const auto second = sender.makeSpan(480, true, 5);
    EXPECT_EQ(first, QUICAudioTimelineSpan::make(configuration(), 0, 0, 96, false));
    EXPECT_EQ(second, QUICAudioTimelineSpan::make(configuration(), 1, 96, 480, true));
    // A cancel from another generation is refused without closing the sender.
    expectCode<QUICAudioTimelineError>(Code::staleGeneration, [&] { sender.cancel(6); });
    EXPECT_FALSE(sender.isClosed());
    // A zero count closes the sender; afterwards current-generation calls get unexpectedState,
    // while an older generation is still reported as stale.
    expectCode<QUICAudioTimelineError>(Code::invalidSampleCount, [&] { sender.makeSpan(0, false, 5); });
    EXPECT_TRUE(sender.isClosed());
    expectCode<QUICAudioTimelineError>(Code::unexpectedState, [&] { sender.makeSpan(1, false, 5); });
    expectCode<QUICAudioTimelineError>(Code::staleGeneration, [&] { sender.makeSpan(1, false, 4); });
    // The failed calls consumed nothing: two spans issued, 96 + 480 = 576 frames.
    EXPECT_EQ(sender.nextSequenceNumber(), 2u);
    EXPECT_EQ(sender.nextSamplePosition(), 576u);
}

TEST(QUICAudioPacketCodecTest, ReceiverChecksPlaceOnTheTimeline) {
    {
        QUICAudioTimelineReceiver receiver(configuration(), 5);
        receiver.receive(packet(0, 0, 96), 1, 5);
        // Skipping sequence 1 is refused and closes the receiver, so even the correct next packet
        // is then refused.
        expectCode<QUICAudioTimelineError>(Code::unexpectedSequence,
                                           [&] { receiver.receive(packet(2, 96, 96), 1, 5); });
        EXPECT_TRUE(receiver.isClosed());
        expectCode<QUICAudioTimelineError>(Code::unexpectedState,
                                           [&] { receiver.receive(packet(1, 96, 96), 1, 5); });
    }
    {
        QUICAudioTimelineReceiver receiver(configuration(), 5);
        receiver.receive(packet(0, 0, 96), 1, 5);
        // Position 100 leaves a 4-frame gap after 0 + 96.
        expectCode<QUICAudioTimelineError>(Code::unexpectedSamplePosition,
                                           [&] { receiver.receive(packet(1, 100, 96), 1, 5); });
    }
    {
        QUICAudioTimelineReceiver receiver(configuration(), 5);
        receiver.receive(packet(0, 0, 96), 1, 5);
        // A silent packet still advances the position: 96 + 10 = 106.
        receiver.receive(packet(1, 96, 10, true), 1, 5);
        EXPECT_EQ(receiver.nextSamplePosition(), 106u);
        // Changing the middle argument from 1 to 2 is refused as a configuration mismatch.
        expectCode<QUICAudioTimelineError>(Code::wrongConfiguration,
                                           [&] { receiver.receive(packet(2, 106, 1), 2, 5); });
    }
}

}  // namespace
}  // namespace olvista
