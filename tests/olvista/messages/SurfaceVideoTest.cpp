/*
 * Tests that the per-surface video wrappers enforce their own rules before handing work on. A
 * SurfaceVideoConfiguration needs a nonzero surface identifier and an alpha codec, and only then
 * runs the wire check with alpha allowed, whose error passes through. SurfaceVideoChunk needs a
 * nonzero surface. Its chunks() gives the same chunks as VideoFrameChunk::chunks, each tagged with
 * the surface, and returns nothing for a frame that gives no chunks.
 */
#include <gtest/gtest.h>

#include "olvista/messages/SurfaceVideo.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

using control_message::StreamConfig;
using control_message::VideoCodec;
using Bytes = std::vector<std::uint8_t>;

// An alpha configuration with a three-byte format description, so it passes the wire check with
// alpha allowed.
StreamConfig alphaConfiguration() {
    return {.codec = VideoCodec::hevcWithAlpha,
            .width = 640,
            .height = 480,
            .framesPerSecond = 30,
            .displayIdentifier = "window-7",
            .formatDescriptionData = Bytes{1, 2, 3}};
}

// Reports a failure when the action returns normally. Any exception other than a CodecError
// escapes the helper and fails the test through gtest.
template <typename Action>
void expectSurfaceError(Action&& action) {
    try {
        action();
        ADD_FAILURE() << "expected invalidSurfaceVideo";
    } catch (const FrameCodec::CodecError& error) {
        EXPECT_EQ(error.code, FrameCodec::CodecError::Code::invalidSurfaceVideo);
    }
}

TEST(SurfaceVideoConfiguration, Rules) {
    const SurfaceVideoConfiguration made(7, alphaConfiguration());
    EXPECT_EQ(made.surfaceIdentifier, 7u);
    EXPECT_EQ(made.configuration, alphaConfiguration());

    // Surface 0 is refused, and so is a non-alpha codec on a valid surface.
    expectSurfaceError([] { SurfaceVideoConfiguration(0, alphaConfiguration()); });
    auto h264 = alphaConfiguration();
    h264.codec = VideoCodec::h264;
    h264.formatDescriptionData.reset();
    expectSurfaceError([&] { SurfaceVideoConfiguration(7, h264); });
    // Then the wire check with alpha allowed, whose error passes through.
    auto empty = alphaConfiguration();
    empty.formatDescriptionData = Bytes{};
    testing::expectError(ControlMessageValidationError::Code::invalidStreamConfiguration,
                         [&] { SurfaceVideoConfiguration(7, empty); });
    auto tooMany = alphaConfiguration();
    tooMany.parameterSets.assign(9, Bytes{});
    testing::expectError(ControlMessageValidationError::Code::tooManyStreamParameterSets,
                         [&] { SurfaceVideoConfiguration(7, tooMany); });
}

TEST(SurfaceVideoChunk, Rules) {
    expectSurfaceError([] { SurfaceVideoChunk(0, VideoFrameChunk{}); });
    const VideoFramePayload frame{
        .presentationTimestamp = 5, .isKeyframe = true, .encodedData = Bytes(10, 9)};
    // 10 bytes in chunks of at most 4 bytes gives three chunks of 4, 4 and 2 bytes.
    const auto chunks = SurfaceVideoChunk::chunks(frame, 3, 4);
    ASSERT_EQ(chunks.size(), 3u);
    for (std::size_t index = 0; index < chunks.size(); ++index) {
        EXPECT_EQ(chunks[index].surfaceIdentifier, 3u);
        EXPECT_EQ(chunks[index].chunk, VideoFrameChunk::chunks(frame, 4)[index]);
    }
    // The same frame with surface 0 throws, because it does give chunks.
    expectSurfaceError([&] { SurfaceVideoChunk::chunks(frame, 0, 4); });
    // A frame that gives no chunks is no error, whatever the surface.
    EXPECT_TRUE(SurfaceVideoChunk::chunks(VideoFramePayload{}, 0, 4).empty());
}

}  // namespace
}  // namespace olvista
