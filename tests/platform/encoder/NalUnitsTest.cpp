/*
 * Checks the Annex B helpers. They split a stream on start codes, read unit types, treat parameter
 * sets and delimiters as out of band, rewrite a frame with four-byte length prefixes and without
 * those units, and take parameter sets from extradata in configuration order.
 */
#include <gtest/gtest.h>

#include "platform/encoder/NalUnits.hpp"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(NalUnitsTest, SplitsOnThreeAndFourByteStartCodes) {
    // The stream mixes four- and three-byte start codes. Each unit ends where the next start code
    // begins, and the trailing 0 after the last unit is not kept, as {0x65, 4, 5} shows.
    const Bytes stream{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 0};
    const auto units = splitAnnexB(stream);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1, 2}));
    EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 3}));
    EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 4, 5}));
    // Bytes with no start code give no units at all rather than one unit holding everything.
    EXPECT_TRUE(splitAnnexB(Bytes{1, 2, 3}).empty());
    EXPECT_TRUE(splitAnnexB(Bytes{}).empty());
}

TEST(NalUnitsTest, OutOfBandUnits) {
    const struct {
        EncoderCodec codec;
        int type;
        bool outOfBand;
    } cases[] = {
        {EncoderCodec::h264, 7, true},   {EncoderCodec::h264, 8, true},   {EncoderCodec::h264, 9, true},
        {EncoderCodec::h264, 5, false},  {EncoderCodec::h264, 6, false},  {EncoderCodec::hevc, 32, true},
        {EncoderCodec::hevc, 35, true},  {EncoderCodec::hevc, 19, false}, {EncoderCodec::hevc, 39, false},
        {EncoderCodec::hevc, 36, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(isOutOfBandNalUnit(c.codec, c.type), c.outOfBand);
    }
    EXPECT_EQ(nalUnitType(EncoderCodec::hevc, Bytes{0x40, 0x01}), 32);
    EXPECT_EQ(nalUnitType(EncoderCodec::h264, Bytes{0x67}), 7);
}

TEST(NalUnitsTest, LengthPrefixedFrameDropsParameterSetsAndDelimiters) {
    const Bytes h264{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 7, 8, 9};
    // Only the last unit survives, led by its length 4 in four big-endian bytes. The delimiter and
    // both parameter sets before it are dropped.
    EXPECT_EQ(lengthPrefixedFrame(EncoderCodec::h264, h264), (Bytes{0, 0, 0, 4, 0x65, 7, 8, 9}));
    const Bytes hevc{0, 0, 0, 1, 0x40, 1, 9, 0, 0, 0, 1, 0x4E, 1, 5, 0, 0, 0, 1, 0x26, 1, 6};
    EXPECT_EQ(lengthPrefixedFrame(EncoderCodec::hevc, hevc),
              (Bytes{0, 0, 0, 3, 0x4E, 1, 5, 0, 0, 0, 3, 0x26, 1, 6}));
}

TEST(NalUnitsTest, ParameterSetsInConfigurationOrder) {
    const Bytes hevc{0, 0, 0, 1, 0x44, 1, 3, 0, 0, 0, 1, 0x42, 1, 2,
                     0, 0, 0, 1, 0x40, 1, 1, 0, 0, 0, 1, 0x4E, 1, 9};
    // The extradata lists the sets in reverse and adds a unit that is not a parameter set. The
    // result is reordered and leaves that unit out, and for H.264 the leading non-parameter unit
    // is skipped the same way.
    EXPECT_EQ(parameterSetsFromExtradata(EncoderCodec::hevc, hevc),
              (std::vector<Bytes>{{0x40, 1, 1}, {0x42, 1, 2}, {0x44, 1, 3}}));
    const Bytes h264{0, 0, 0, 1, 0x06, 5, 0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
    EXPECT_EQ(parameterSetsFromExtradata(EncoderCodec::h264, h264),
              (std::vector<Bytes>{{0x67, 1}, {0x68, 2}}));
}

}  // namespace
}  // namespace platform
