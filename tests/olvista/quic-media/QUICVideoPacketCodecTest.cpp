/*
 * Checks the video packet codec's byte layout and size limits, and the arguments a keyframe
 * request accepts. The worked packet shows the layout: an 8-byte big-endian timestamp, one
 * keyframe flag byte, a 4-byte big-endian data length, then the data, so every packet has a
 * 13-byte header. Encode and decode both report refused input as invalidPacket.
 */
#include <gtest/gtest.h>

#include "olvista/quic-media/QUICVideoKeyframeRequest.hpp"
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "tests/olvista/ExpectError.hpp"

namespace olvista {
namespace {

using testing::expectCode;
constexpr auto invalidPacket = QUICVideoPacketError::Code::invalidPacket;

TEST(QUICVideoPacketCodecTest, EncodesTheExampleAndDecodesItBack) {
    const VideoFramePayload payload{
        .presentationTimestamp = 1'000'000'000, .isKeyframe = true, .encodedData = {0xAA, 0xBB}};
    // 1'000'000'000 is 0x3B9ACA00, giving timestamp bytes 0,0,0,0,0x3B,0x9A,0xCA,0x00; then flag 1
    // for a keyframe, length 2 and the two data bytes.
    const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0x3B, 0x9A, 0xCA, 0x00,
                                                1, 0, 0, 0, 2,    0xAA, 0xBB};
    const auto bytes = QUICVideoPacketCodec::encode(payload);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(QUICVideoPacketCodec::decode(bytes), payload);
    // A delta frame with a zero timestamp checks that flag 0 round-trips as well.
    const VideoFramePayload delta{.presentationTimestamp = 0, .isKeyframe = false, .encodedData = {1}};
    EXPECT_EQ(QUICVideoPacketCodec::decode(QUICVideoPacketCodec::encode(delta)), delta);
}

TEST(QUICVideoPacketCodecTest, LargestPacketRoundTripsAndOneMoreByteIsRefused) {
    VideoFramePayload payload{.presentationTimestamp = 9,
                              .isKeyframe = false,
                              .encodedData = std::vector<std::uint8_t>(67'108'851, 0x5A)};
    const auto bytes = QUICVideoPacketCodec::encode(payload);
    EXPECT_EQ(bytes.size(), 67'108'864u);
    EXPECT_EQ(QUICVideoPacketCodec::decode(bytes), payload);
    payload.encodedData.push_back(0);
    expectCode<QUICVideoPacketError>(invalidPacket, [&] { QUICVideoPacketCodec::encode(payload); });
    // A default payload has no data, and a frame with no data is refused.
    expectCode<QUICVideoPacketError>(invalidPacket, [] { QUICVideoPacketCodec::encode({}); });
}

TEST(QUICVideoPacketCodecTest, DecodeRefusals) {
    const auto valid = QUICVideoPacketCodec::encode(
        {.presentationTimestamp = 1, .isKeyframe = false, .encodedData = {1, 2, 3}});
    // A correctly sized header that announces zero data bytes is still refused.
    auto headerOnly = std::vector<std::uint8_t>(valid.begin(), valid.begin() + 13);
    headerOnly[12] = 0;
    auto flagTwo = valid;
    // Byte 8 is the keyframe flag, and 2 is refused.
    flagTwo[8] = 2;
    auto lengthSmall = valid;
    // Byte 12 is the low byte of the length, so 2 and 4 both disagree with the three data bytes
    // present.
    lengthSmall[12] = 2;
    auto lengthLarge = valid;
    lengthLarge[12] = 4;
    // One byte over the largest packet size is refused on size alone.
    std::vector<std::uint8_t> tooLong(67'108'865, 0);
    for (const auto& bytes : {headerOnly, flagTwo, lengthSmall, lengthLarge, tooLong}) {
        expectCode<QUICVideoPacketError>(invalidPacket, [&] { QUICVideoPacketCodec::decode(bytes); });
    }
}

TEST(QUICVideoPacketCodecTest, KeyframeRequestChecksItsEpoch) {
    // Both epoch 0 and the all-ones epoch are refused.
    for (const std::uint64_t epoch : {0ull, ~0ull}) {
        expectCode<QUICControlError>(QUICControlError::Code::invalidConfigurationEpoch,
                                     [&] { QUICVideoKeyframeRequest(3, epoch); });
    }
    const QUICVideoKeyframeRequest request(0xFFFF'FFFFu, 1);
    EXPECT_EQ(request.surfaceIdentifier(), 0xFFFF'FFFFu);
    EXPECT_EQ(request.configurationEpoch(), 1u);
    EXPECT_EQ(request, QUICVideoKeyframeRequest(0xFFFF'FFFFu, 1));
    // A different surface identifier alone makes two requests unequal.
    EXPECT_NE(request, QUICVideoKeyframeRequest(0, 1));
}

}  // namespace
}  // namespace olvista
