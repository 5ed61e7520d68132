/*
 * Tests VideoFrameReassembler, which rebuilds frames from chunks sent in order. An offset-0 chunk
 * starts or restarts a frame. Each later chunk must match the offset reached so far and the
 * frame's timestamp. The whole frame is returned with the last chunk. A bad chunk is counted as a
 * discard and drops any partial frame. The maximum frame size given to the constructor is clamped
 * to between 1 byte and 64 MiB. A chunk larger than 256 KiB is always refused. The last test
 * drives random damaged streams against this model.
 */
#include <gtest/gtest.h>

#include <random>

#include "olvista/messages/VideoFrameReassembler.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

// After truncation, index * 7 alone repeats every 256 bytes. The added index / 251 shifts later
// stretches, so a chunk placed at the wrong offset is unlikely to compare equal.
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

TEST(VideoFrameReassembler, RebuildsChunkedFrames) {
    VideoFrameReassembler reassembler(1 << 20);
    // The largest chunk size here is above the 10,000-byte frame, so the last round arrives as one
    // chunk. The timestamp and keyframe flag change each round, so a frame left over from an
    // earlier round would not compare equal.
    for (std::int64_t maximum : {1, 7, 4096, 262144}) {
        const auto source = frame(10000, static_cast<std::uint64_t>(maximum), maximum % 2 == 0);
        const auto chunks = VideoFrameChunk::chunks(source, maximum);
        for (std::size_t index = 0; index < chunks.size(); ++index) {
            const auto result = reassembler.accept(chunks[index]);
            // Only the final chunk completes the frame; every earlier chunk leaves the assembly
            // open.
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
    // 30 bytes in 10-byte chunks gives three chunks; 20 bytes gives two.
    const auto first = VideoFrameChunk::chunks(frame(30, 1), 10);
    const auto second = VideoFrameChunk::chunks(frame(20, 2), 10);

    // An initial chunk mid-frame starts over without counting a discard.
    EXPECT_FALSE(reassembler.accept(first[0]).has_value());
    // An offset-0 chunk restarts the assembly, so first[0] is dropped without a discard.
    EXPECT_FALSE(reassembler.accept(second[0]).has_value());
    EXPECT_EQ(reassembler.discardedChunkCount(), 0);
    EXPECT_EQ(reassembler.accept(second[1]), std::optional(frame(20, 2)));

    // The right offset with another timestamp is rejected and the partial frame is lost.
    EXPECT_FALSE(reassembler.accept(first[0]).has_value());
    auto foreign = first[1];
    foreign.presentationTimestamp = 99;
    // foreign has the offset that is expected next but a different timestamp.
    EXPECT_FALSE(reassembler.accept(foreign).has_value());
    EXPECT_EQ(reassembler.discardedChunkCount(), 1);
    EXPECT_FALSE(reassembler.isAssembling());
    // Nothing is in progress now, so first[2] at offset 20 is also discarded, bringing the count
    // to 2.
    EXPECT_FALSE(reassembler.accept(first[2]).has_value());
    EXPECT_EQ(reassembler.discardedChunkCount(), 2);

    // reset() drops the assembly and keeps the count.
    EXPECT_FALSE(reassembler.accept(first[0]).has_value());
    reassembler.reset();
    EXPECT_FALSE(reassembler.isAssembling());
    // After reset, first[1] at offset 10 has no frame to join and counts as the third discard.
    EXPECT_FALSE(reassembler.accept(first[1]).has_value());
    EXPECT_EQ(reassembler.discardedChunkCount(), 3);
}

TEST(VideoFrameReassembler, RejectsMalformedChunks) {
    // The valid chunk is the first two bytes of a 4-byte frame. Each case below changes one field,
    // and each runs on a fresh reassembler with limit 100, so each should discard exactly once.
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
    // Zero and negative maximums become 1, and INT64_MAX becomes 67,108,864 (64 MiB).
    EXPECT_EQ(VideoFrameReassembler(0).maximumFrameByteCount(), 1);
    EXPECT_EQ(VideoFrameReassembler(-9).maximumFrameByteCount(), 1);
    EXPECT_EQ(VideoFrameReassembler(INT64_MAX).maximumFrameByteCount(), 67108864);

    VideoFrameReassembler tiny(0);
    // With a limit of 1 byte, a 2-byte frame is refused, but a 1-byte frame completes from its
    // single chunk.
    EXPECT_FALSE(tiny.accept({.totalByteCount = 2, .encodedData = {1, 2}}).has_value());
    EXPECT_EQ(tiny.discardedChunkCount(), 1);
    const auto single = tiny.accept({.presentationTimestamp = 3, .totalByteCount = 1, .encodedData = {9}});
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->encodedData, std::vector<std::uint8_t>{9});
}

// Random streams of chunks from several frames, with chunks dropped, repeated and swapped: every
// frame the reassembler returns is one that was sent, whole, and frames sent without damage are
// always returned.
TEST(VideoFrameReassembler, ModelOfDamagedStreams) {
    // A fixed seed makes every run the same, and the trace prints the seed with any failure.
    constexpr std::uint64_t seed = 0x5EED2026;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 random(seed);
    // The 4,096-byte limit is above the 3,000-byte longest frame, so no round is refused for size.
    VideoFrameReassembler reassembler(4096);
    std::int64_t lastDiscarded = 0;
    for (int round = 0; round < 300; ++round) {
        const auto length = static_cast<std::size_t>(1 + random() % 3000);
        const auto sent = frame(length, static_cast<std::uint64_t>(round), random() % 2 == 0);
        auto chunks = VideoFrameChunk::chunks(sent, static_cast<std::int64_t>(1 + random() % 700));
        // Only rounds with two or more chunks are damaged. The index is never 0, so erasing or
        // repeating leaves the first chunk in place. A swap at index 1 does move the first chunk.
        const bool damaged = random() % 3 == 0 && chunks.size() > 1;
        if (damaged) {
            const auto index = 1 + random() % (chunks.size() - 1);
            switch (random() % 3) {
                case 0:
                    chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(index));
                    break;
                case 1:
                    chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(index), chunks[index]);
                    break;
                default:
                    std::swap(chunks[index - 1], chunks[index]);
                    break;
            }
        }
        std::optional<VideoFramePayload> received;
        for (const auto& chunk : chunks) {
            if (auto result = reassembler.accept(chunk)) {
                // At most one frame may come out of a round.
                EXPECT_FALSE(received.has_value());
                received = std::move(result);
            }
            // The discard count never goes down.
            EXPECT_GE(reassembler.discardedChunkCount(), lastDiscarded);
            lastDiscarded = reassembler.discardedChunkCount();
        }
        if (received) {
            // Damaged rounds may still return a frame; when they do, it must be the one sent.
            EXPECT_EQ(*received, sent);
        }
        if (!damaged) {
            EXPECT_TRUE(received.has_value());
        }
    }
}

}  // namespace
}  // namespace olvista
