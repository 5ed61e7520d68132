#include <gtest/gtest.h>

#include "tests/fakes/TestVideoDecoder.hpp"
#include "tests/tools/test-client/TestHost.hpp"
#include "tools/test-client/DecodedFrame.hpp"
#include "tools/test-client/VideoFrameDecoder.hpp"

namespace testclient {
namespace {

DecodedFrame uniform(int width, int height, std::uint32_t rgb) {
    double y = 0;
    double cb = 0;
    double cr = 0;
    fakes::TestVideoDecoder::expectedYCbCr(rgb, y, cb, cr);
    DecodedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.luma.assign(static_cast<std::size_t>(width * height), static_cast<std::uint8_t>(std::lround(y)));
    frame.cb.assign(static_cast<std::size_t>(width / 2 * (height / 2)),
                    static_cast<std::uint8_t>(std::lround(cb)));
    frame.cr.assign(static_cast<std::size_t>(width / 2 * (height / 2)),
                    static_cast<std::uint8_t>(std::lround(cr)));
    return frame;
}

TEST(DecodedFrameTest, VideoRangeBt709TurnsBackIntoTheColour) {
    for (const std::uint32_t colour :
         {0x000000u, 0xFFFFFFu, 0xFF0000u, 0x00FF00u, 0x0000FFu, 0x3366CCu, 0x808080u}) {
        const auto rgb = uniform(4, 2, colour).rgb();
        ASSERT_EQ(rgb.size(), 4u * 2u * 3u);
        for (std::size_t pixel = 0; pixel < 8; ++pixel) {
            EXPECT_NEAR(rgb[pixel * 3], (colour >> 16) & 0xFF, 3) << std::hex << colour;
            EXPECT_NEAR(rgb[pixel * 3 + 1], (colour >> 8) & 0xFF, 3) << std::hex << colour;
            EXPECT_NEAR(rgb[pixel * 3 + 2], colour & 0xFF, 3) << std::hex << colour;
        }
    }
}

TEST(DecodedFrameTest, CountsChangedSamplesAboveTheThreshold) {
    const auto base = uniform(8, 4, 0x404040);
    auto changed = base;
    changed.luma[3] = static_cast<std::uint8_t>(changed.luma[3] + 30);
    changed.luma[5] = static_cast<std::uint8_t>(changed.luma[5] + 10);
    EXPECT_EQ(base.changedSamples(base, 0), 0u);
    EXPECT_EQ(changed.changedSamples(base, 24), 1u);
    EXPECT_EQ(changed.changedSamples(base, 5), 2u);
    EXPECT_EQ(uniform(4, 4, 0).changedSamples(base, 24), 16u);
}

TEST(VideoFrameDecoderTest, DecodesBothCodecsFromTheConfigurationsParameterSets) {
    for (const auto codec : {platform::EncoderCodec::h264, platform::EncoderCodec::hevc}) {
        std::vector<testing::Bytes> sets;
        const auto frames = testing::encodeFrames(3, sets, codec);
        olvista::control_message::StreamConfig configuration;
        configuration.codec = codec == platform::EncoderCodec::hevc
                                  ? olvista::control_message::VideoCodec::hevc
                                  : olvista::control_message::VideoCodec::h264;
        configuration.parameterSets = sets;
        VideoFrameDecoder decoder(configuration);
        for (std::size_t index = 0; index < frames.size(); ++index) {
            const auto frame = decoder.decode(frames[index].data);
            ASSERT_TRUE(frame) << "frame " << index;
            EXPECT_EQ(frame->width, testing::frameWidth);
            EXPECT_NEAR(
                frame->luma[static_cast<std::size_t>(48 * frame->width + static_cast<int>(index) * 8 + 16)],
                220, 12);
        }
        EXPECT_FALSE(decoder.decode(std::vector<std::uint8_t>{0, 0, 0, 9, 1}));
    }
}

}  // namespace
}  // namespace testclient
