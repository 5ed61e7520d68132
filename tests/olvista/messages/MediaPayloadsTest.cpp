#include <gtest/gtest.h>

#include "olvista/messages/MediaPayloads.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "olvista/messages/VideoFrameReassembler.hpp"

namespace olvista {
namespace {

std::vector<std::uint8_t> patterned(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t index = 0; index < length; ++index) {
        bytes[index] = static_cast<std::uint8_t>(index * 7 + index / 251);
    }
    return bytes;
}

VideoFramePayload frame(std::size_t length, std::uint64_t timestamp = 90, bool keyframe = true) {
    return {.presentationTimestamp = timestamp, .isKeyframe = keyframe, .encodedData = patterned(length)};
}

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

TEST(VideoFrameChunk, OverLargeFrameGivesNoChunks) {
    VideoFramePayload huge{.encodedData = std::vector<std::uint8_t>(67108865)};
    EXPECT_TRUE(VideoFrameChunk::chunks(huge, 262144).empty());
    huge.encodedData.pop_back();
    EXPECT_EQ(VideoFrameChunk::chunks(huge, 262144).size(), 256u);
}

TEST(VideoFrameChunk, FinalityWithoutOverflow) {
    const VideoFrameChunk nearTheTop{.totalByteCount = 10, .byteOffset = UINT32_MAX, .encodedData = {1, 2}};
    EXPECT_FALSE(nearTheTop.isFinal());
    const VideoFrameChunk overshoot{.totalByteCount = 3, .byteOffset = 2, .encodedData = {1, 2}};
    EXPECT_TRUE(overshoot.isFinal());
}

TEST(VideoFrameReassembler, RebuildsChunkedFrames) {
    VideoFrameReassembler reassembler(1 << 20);
    for (std::int64_t maximum : {1, 7, 4096, 262144}) {
        const auto source = frame(10000, static_cast<std::uint64_t>(maximum), maximum % 2 == 0);
        const auto chunks = VideoFrameChunk::chunks(source, maximum);
        for (std::size_t index = 0; index < chunks.size(); ++index) {
            const auto result = reassembler.accept(chunks[index]);
            if (index + 1 < chunks.size()) {
                EXPECT_FALSE(result.has_value());
                EXPECT_TRUE(reassembler.isAssembling());
            } else {
                ASSERT_TRUE(result.has_value());
                EXPECT_EQ(*result, source);
                EXPECT_FALSE(reassembler.isAssembling());
            }
        }
    }
    EXPECT_EQ(reassembler.discardedChunkCount(), 0);
}

TEST(VideoFrameReassembler, RestartAndRejection) {
    VideoFrameReassembler reassembler(1000);
    const auto first = VideoFrameChunk::chunks(frame(30, 1), 10);
    const auto second = VideoFrameChunk::chunks(frame(20, 2), 10);

    // An initial chunk mid-frame starts over without counting a discard.
    EXPECT_FALSE(reassembler.accept(first[0]).has_value());
    EXPECT_FALSE(reassembler.accept(second[0]).has_value());
    EXPECT_EQ(reassembler.discardedChunkCount(), 0);
    EXPECT_EQ(reassembler.accept(second[1]), std::optional(frame(20, 2)));

    // The right offset with another timestamp is rejected and the partial frame is lost.
    EXPECT_FALSE(reassembler.accept(first[0]).has_value());
    auto foreign = first[1];
    foreign.presentationTimestamp = 99;
    EXPECT_FALSE(reassembler.accept(foreign).has_value());
    EXPECT_EQ(reassembler.discardedChunkCount(), 1);
    EXPECT_FALSE(reassembler.isAssembling());
    EXPECT_FALSE(reassembler.accept(first[2]).has_value());
    EXPECT_EQ(reassembler.discardedChunkCount(), 2);

    // reset() drops the assembly and keeps the count.
    EXPECT_FALSE(reassembler.accept(first[0]).has_value());
    reassembler.reset();
    EXPECT_FALSE(reassembler.isAssembling());
    EXPECT_FALSE(reassembler.accept(first[1]).has_value());
    EXPECT_EQ(reassembler.discardedChunkCount(), 3);
}

TEST(VideoFrameReassembler, RejectsMalformedChunks) {
    const auto valid =
        VideoFrameChunk{.presentationTimestamp = 5, .totalByteCount = 4, .encodedData = {1, 2}};
    auto variant = [&](auto change) {
        auto chunk = valid;
        change(chunk);
        return chunk;
    };
    struct Case {
        const char* name;
        VideoFrameChunk chunk;
    };
    const Case cases[] = {
        {"zero total", variant([](auto& c) { c.totalByteCount = 0; })},
        {"total above the maximum", variant([](auto& c) { c.totalByteCount = 101; })},
        {"empty data", variant([](auto& c) { c.encodedData.clear(); })},
        {"data beyond the total", variant([](auto& c) { c.byteOffset = 3; })},
        {"offset overflow", variant([](auto& c) { c.byteOffset = UINT32_MAX; })},
        {"offset without a frame in progress", variant([](auto& c) { c.byteOffset = 2; })},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        VideoFrameReassembler reassembler(100);
        EXPECT_FALSE(reassembler.accept(testCase.chunk).has_value());
        EXPECT_EQ(reassembler.discardedChunkCount(), 1);
    }
    // A chunk longer than 256 KiB is refused even when the frame is large enough to hold it.
    VideoFrameChunk oversized{.totalByteCount = 300000, .encodedData = std::vector<std::uint8_t>(262145)};
    VideoFrameReassembler large(1 << 20);
    EXPECT_FALSE(large.accept(oversized).has_value());
    EXPECT_EQ(large.discardedChunkCount(), 1);
}

TEST(VideoFrameReassembler, MaximumIsClamped) {
    EXPECT_EQ(VideoFrameReassembler(0).maximumFrameByteCount(), 1);
    EXPECT_EQ(VideoFrameReassembler(-9).maximumFrameByteCount(), 1);
    EXPECT_EQ(VideoFrameReassembler(INT64_MAX).maximumFrameByteCount(), 67108864);

    VideoFrameReassembler tiny(0);
    EXPECT_FALSE(tiny.accept({.totalByteCount = 2, .encodedData = {1, 2}}).has_value());
    EXPECT_EQ(tiny.discardedChunkCount(), 1);
    const auto single = tiny.accept({.presentationTimestamp = 3, .totalByteCount = 1, .encodedData = {9}});
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->encodedData, std::vector<std::uint8_t>{9});
}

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
