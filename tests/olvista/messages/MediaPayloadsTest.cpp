/*
 * Checks how a video frame is cut into chunks, the frame size above which no chunks are produced,
 * how a chunk reports being first or last, and the limits an audio payload must meet to be well
 * formed. patterned fills frames with position-dependent bytes, so a chunk copied from the wrong
 * offset fails the byte comparison.
 */
#include <gtest/gtest.h>

#include "olvista/messages/MediaPayloads.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

std::vector<std::uint8_t> patterned(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t index = 0; index < length; ++index) {
        // The bytes vary with position, and index / 251 shifts the pattern after each 251 bytes so
        // it does not repeat every 256 bytes.
        bytes[index] = static_cast<std::uint8_t>(index * 7 + index / 251);
    }
    return bytes;
}

VideoFramePayload frame(std::size_t length, std::uint64_t timestamp = 90, bool keyframe = true) {
    return {.presentationTimestamp = timestamp, .isKeyframe = keyframe, .encodedData = patterned(length)};
}

// The chunk size is the given maximum capped at 262144, with at least one byte per chunk. For
// example, 600000 = 2 × 262144 + 75712. Zero or negative maxima give one-byte chunks, and an empty
// frame gives no chunks.
TEST(VideoFrameChunk, ChunkSizes) {
    struct Case {
        const char* name;
        std::size_t frameLength;
        std::int64_t maximum;
        std::vector<std::size_t> lengths;
    };
    const Case cases[] = {
        {"capped at 256 KiB", 600000, 0x40000, {262144, 262144, 75712}},
        {"a larger maximum is still capped", 600000, 1000000, {262144, 262144, 75712}},
        {"zero maximum gives single bytes", 3, 0, {1, 1, 1}},
        {"negative maximum gives single bytes", 2, -5, {1, 1}},
        {"exact multiple", 8, 4, {4, 4}},
        {"one short chunk", 5, 65536, {5}},
        {"empty frame", 0, 100, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto source = frame(testCase.frameLength);
        const auto chunks = VideoFrameChunk::chunks(source, testCase.maximum);
        ASSERT_EQ(chunks.size(), testCase.lengths.size());
        // Each chunk must start where the previous one ended, and the sizes must add up to the
        // frame length.
        std::uint32_t offset = 0;
        for (std::size_t index = 0; index < chunks.size(); ++index) {
            const auto& chunk = chunks[index];
            EXPECT_EQ(chunk.byteOffset, offset);
            EXPECT_EQ(chunk.encodedData.size(), testCase.lengths[index]);
            EXPECT_EQ(chunk.totalByteCount, testCase.frameLength);
            EXPECT_EQ(chunk.presentationTimestamp, 90u);
            EXPECT_TRUE(chunk.isKeyframe);
            EXPECT_EQ(chunk.isInitial(), index == 0);
            EXPECT_EQ(chunk.isFinal(), index + 1 == chunks.size());
            EXPECT_TRUE(std::equal(chunk.encodedData.begin(), chunk.encodedData.end(),
                                   source.encodedData.begin() + offset));
            offset += static_cast<std::uint32_t>(chunk.encodedData.size());
        }
    }
}

// 67108865 bytes, one byte over 256 × 262144, gives no chunks. One byte less gives exactly 256
// full chunks.
TEST(VideoFrameChunk, OverLargeFrameGivesNoChunks) {
    VideoFramePayload huge{.encodedData = std::vector<std::uint8_t>(67108865)};
    EXPECT_TRUE(VideoFrameChunk::chunks(huge, 262144).empty());
    huge.encodedData.pop_back();
    EXPECT_EQ(VideoFrameChunk::chunks(huge, 262144).size(), 256u);
}

// An offset already past the total must not count as final. A chunk that starts inside the total
// and runs past it does count as final.
TEST(VideoFrameChunk, FinalityWithoutOverflow) {
    const VideoFrameChunk nearTheTop{.totalByteCount = 10, .byteOffset = UINT32_MAX, .encodedData = {1, 2}};
    EXPECT_FALSE(nearTheTop.isFinal());
    const VideoFrameChunk overshoot{.totalByteCount = 3, .byteOffset = 2, .encodedData = {1, 2}};
    EXPECT_TRUE(overshoot.isFinal());
}

// A well-formed payload has a sample rate of 48000, one or two channels, 1 to 8192 frames, and
// exactly frames × channels × 2 bytes. For example, 10 stereo frames need 40 bytes, so 39 and 41
// both fail.
TEST(AudioFramePayload, WellFormedLimits) {
    auto audio = [](std::uint32_t sampleRate, std::uint8_t channels, std::uint32_t frames,
                    std::size_t bytes) {
        return AudioFramePayload{.sampleRate = sampleRate,
                                 .channelCount = channels,
                                 .frameCount = frames,
                                 .encodedData = std::vector<std::uint8_t>(bytes)};
    };
    struct Case {
        const char* name;
        AudioFramePayload payload;
        bool wellFormed;
    };
    const Case cases[] = {
        {"mono, one frame", audio(48000, 1, 1, 2), true},
        {"stereo, maximum frames", audio(48000, 2, 8192, 32768), true},
        {"other sample rate", audio(44100, 1, 1, 2), false},
        {"no channels", audio(48000, 0, 1, 0), false},
        {"three channels", audio(48000, 3, 1, 6), false},
        {"no frames", audio(48000, 1, 0, 0), false},
        {"too many frames", audio(48000, 1, 8193, 16386), false},
        {"one byte short", audio(48000, 2, 10, 39), false},
        {"one byte over", audio(48000, 2, 10, 41), false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(testCase.payload.isWellFormed(), testCase.wellFormed);
    }
}

}  // namespace
}  // namespace olvista
