/*
 * Tests WireMessage as a holder for one of six message kinds. kind() names the case that was
 * stored. Equality compares both the case and the stored value. getIf gives a pointer to the value
 * when the type matches and null otherwise.
 */
#include <gtest/gtest.h>

#include "olvista/messages/WireMessage.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

using control_message::StreamConfig;
using control_message::VideoCodec;
using Bytes = std::vector<std::uint8_t>;

// SurfaceVideoConfiguration checks its configuration when built, so it needs an alpha codec with a
// format description.
StreamConfig alphaConfiguration() {
    return {.codec = VideoCodec::hevcWithAlpha,
            .width = 640,
            .height = 480,
            .framesPerSecond = 30,
            .displayIdentifier = "window-7",
            .formatDescriptionData = Bytes{1, 2, 3}};
}

TEST(WireMessage, CasesAndEquality) {
    const WireMessage control = ControlMessage::make<ControlMessageKind::requestKeyframe>();
    const WireMessage video = VideoFramePayload{.presentationTimestamp = 1, .encodedData = {1}};
    const WireMessage audio = AudioFramePayload{.sampleRate = 48000, .channelCount = 1};
    const WireMessage chunk = VideoFrameChunk{.totalByteCount = 1, .encodedData = {1}};
    const WireMessage configuration = SurfaceVideoConfiguration(1, alphaConfiguration());
    // An empty chunk is accepted here, because the constructor only refuses surface 0.
    const WireMessage surfaceChunk = SurfaceVideoChunk(1, VideoFrameChunk{});
    EXPECT_EQ(control.kind(), WireMessage::Case::control);
    EXPECT_EQ(video.kind(), WireMessage::Case::video);
    EXPECT_EQ(audio.kind(), WireMessage::Case::audio);
    EXPECT_EQ(chunk.kind(), WireMessage::Case::videoChunk);
    EXPECT_EQ(configuration.kind(), WireMessage::Case::surfaceVideoConfiguration);
    EXPECT_EQ(surfaceChunk.kind(), WireMessage::Case::surfaceVideoChunk);
    EXPECT_EQ(video, WireMessage(VideoFramePayload{.presentationTimestamp = 1, .encodedData = {1}}));
    EXPECT_NE(video, WireMessage(VideoFramePayload{.presentationTimestamp = 1, .encodedData = {2}}));
    // The two messages differ only in surface identifier, and that alone makes them unequal.
    EXPECT_NE(surfaceChunk, WireMessage(SurfaceVideoChunk(2, VideoFrameChunk{})));
    ASSERT_NE(control.getIf<ControlMessage>(), nullptr);
    EXPECT_EQ(control.getIf<VideoFramePayload>(), nullptr);
}

}  // namespace
}  // namespace olvista
