/*
 * Checks how clipboard items are cut into chunked transfers, how each chunk is validated, and how
 * ClipboardTransferAssembler rebuilds an item from them. ClipboardContent accepts non-empty valid
 * text or bytes carrying the PNG signature, and yields one transfer per chunk. The assembler takes
 * chunks one at a time and returns the content only when the last in-order chunk completes a valid
 * item; otherwise it returns nothing. A repeated, skipped, foreign, malformed or miscounted chunk
 * drops the item under way and leaves the assembler idle.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "olvista/messages/ClipboardTransferAssembler.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

using control_message::ClipboardTransfer;
using ContentType = control_message::ClipboardContentType;
using Code = ControlMessageValidationError::Code;
using testing::expectError;
using testing::passes;
using testing::wire;
using WireCode = ProtocolWireValidationError::Code;

// Chunk size in bytes; an item fills at most 64 such chunks, 64 × 262,144 = 16,777,216 bytes.
constexpr std::int64_t chunk = 262'144;

// Builds a plain-text chunk with identifier "clip", the given counts and a payload of that many
// 'a' bytes.
ClipboardTransfer transferOf(std::int64_t total, std::int64_t index, std::int64_t count, std::size_t bytes) {
    return {.transferIdentifier = "clip",
            .contentType = ContentType::plainText,
            .totalByteCount = total,
            .chunkIndex = index,
            .chunkCount = count,
            .data = std::vector<std::uint8_t>(bytes, 'a')};
}

TEST(ClipboardTransfer, ChunkRules) {
    auto withIdentifier = [](std::string identifier) {
        auto transfer = transferOf(1, 0, 1, 1);
        transfer.transferIdentifier = std::move(identifier);
        return transfer;
    };
    // One byte or one chunk past the 64-chunk maximum fails. Counts must also fit each other: 5
    // bytes cannot fill 6 non-empty chunks, and 262,145 bytes cannot fit one chunk. A chunk
    // shorter than the chunk size is fine as long as it is not empty.
    const struct {
        const char* name;
        ClipboardTransfer transfer;
        testing::ExpectedError expected;
    } cases[] = {
        {"largest item in full chunks", transferOf(16'777'216, 63, 64, chunk), passes},
        {"one byte more", transferOf(16'777'217, 0, 64, chunk), Code::invalidClipboardTransfer},
        {"65 chunks", transferOf(16'777'216, 0, 65, chunk), Code::invalidClipboardTransfer},
        {"empty item", transferOf(0, 0, 1, 1), Code::invalidClipboardTransfer},
        {"fewer bytes than chunks", transferOf(5, 0, 6, 1), Code::invalidClipboardTransfer},
        {"one chunk cannot carry the total", transferOf(262'145, 0, 1, chunk),
         Code::invalidClipboardTransfer},
        {"index at the count", transferOf(10, 2, 2, 5), Code::invalidClipboardTransfer},
        {"negative index", transferOf(10, -1, 2, 5), Code::invalidClipboardTransfer},
        {"empty last chunk", transferOf(10, 1, 2, 0), Code::invalidClipboardTransfer},
        {"chunk above the chunk size", transferOf(chunk + 1, 0, 2, chunk + 1),
         Code::invalidClipboardTransfer},
        {"chunk above the total", transferOf(3, 0, 1, 4), Code::invalidClipboardTransfer},
        {"short middle chunk", transferOf(10, 0, 2, 3), passes},
        {"empty identifier first", withIdentifier(""), wire(WireCode::requestIdentifierEmpty)},
        {"129-byte identifier", withIdentifier(std::string(129, 'i')),
         wire(WireCode::requestIdentifierTooLong)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(c.expected, [&] { c.transfer.validate(); });
    }
}

TEST(ClipboardContent, AcceptsNonEmptyTextAndSignedPNGOnly) {
    EXPECT_FALSE(ClipboardContent::fromText(""));
    EXPECT_EQ(ClipboardContent::fromText("h\xC3\xA9")->text(), "h\xC3\xA9");
    // A lone 0xC3 is an incomplete UTF-8 sequence and is refused.
    EXPECT_FALSE(ClipboardContent::make(ContentType::plainText, {0xC3}));
    // The content size limit matches the 64-chunk maximum of 16,777,216 bytes.
    EXPECT_FALSE(ClipboardContent::make(ContentType::plainText, std::vector<std::uint8_t>(16'777'217, 'a')));
    EXPECT_TRUE(ClipboardContent::make(ContentType::plainText, std::vector<std::uint8_t>(16'777'216, 'a')));
    // The eight-byte PNG signature alone is enough; a four-byte prefix of it or other bytes are
    // not.
    const std::vector<std::uint8_t> signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    const auto png = ClipboardContent::make(ContentType::png, signature);
    ASSERT_TRUE(png);
    EXPECT_FALSE(png->text());
    EXPECT_FALSE(ClipboardContent::make(ContentType::png, {0x89, 0x50, 0x4E, 0x47}));
    EXPECT_FALSE(ClipboardContent::make(ContentType::png, {'h', 'e', 'l', 'l', 'o', '!', '!', '!'}));
}

TEST(ClipboardContent, CutsIntoFullChunksAndARest) {
    // Text of exactly one chunk needs one transfer. One byte more spills into a second chunk of
    // one byte.
    const auto exact = *ClipboardContent::fromText(std::string(chunk, 'a'));
    EXPECT_EQ(exact.chunkCount(), 1);
    const auto longer = *ClipboardContent::fromText(std::string(chunk + 1, 'a'));
    ASSERT_EQ(longer.chunkCount(), 2);
    const auto transfers = longer.transfers("clip");
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].data.size(), static_cast<std::size_t>(chunk));
    EXPECT_EQ(transfers[1].data.size(), 1u);
    // Each chunk carries the whole item's byte count and passes validation on its own.
    for (const auto& transfer : transfers) {
        EXPECT_NO_THROW(transfer.validate());
        EXPECT_EQ(transfer.totalByteCount, chunk + 1);
    }
    // Indexes outside 0 to chunkCount - 1 give no transfer.
    EXPECT_FALSE(longer.transfer("clip", -1));
    EXPECT_FALSE(longer.transfer("clip", 2));
}

class ClipboardAssembly : public ::testing::Test {
protected:
    // Three chunks: two full ones and a rest of ten bytes.
    const ClipboardContent content = *ClipboardContent::fromText(std::string(2 * chunk, 'x') + "0123456789");
    // Cut as 262,144 + 262,144 + 10 bytes, all with identifier "A".
    const std::vector<ClipboardTransfer> chunks = content.transfers("A");
    ClipboardTransferAssembler assembler;

    // The assembler counts as idle when it holds no transfer identifier in progress.
    bool isIdle() const { return !assembler.transferIdentifier().has_value(); }
};

TEST_F(ClipboardAssembly, ChunksInOrderRebuildTheItem) {
    EXPECT_FALSE(assembler.receive(chunks[0]));
    EXPECT_FALSE(assembler.receive(chunks[1]));
    // After two chunks, the assembler waits for index 2.
    EXPECT_EQ(assembler.nextChunkIndex(), 2);
    EXPECT_EQ(assembler.receive(chunks[2]), content);
    EXPECT_TRUE(isIdle());

    const auto single = *ClipboardContent::fromText("one");
    // From idle, a single-chunk item completes on its first chunk.
    EXPECT_EQ(assembler.receive(*single.transfer("B", 0)), single);
}

TEST_F(ClipboardAssembly, RepeatedChunkDropsTheItemSilently) {
    assembler.receive(chunks[0]);
    assembler.receive(chunks[1]);
    // The repeat drops the item. The last chunk that follows then finds no item and is ignored as
    // well.
    EXPECT_FALSE(assembler.receive(chunks[1]));
    EXPECT_TRUE(isIdle());
    EXPECT_FALSE(assembler.receive(chunks[2]));
    EXPECT_TRUE(isIdle());
}

TEST_F(ClipboardAssembly, GapDropsTheItem) {
    assembler.receive(chunks[0]);
    EXPECT_FALSE(assembler.receive(chunks[2]));
    EXPECT_TRUE(isIdle());
}

TEST_F(ClipboardAssembly, FirstChunkOfAnotherTransferRestarts) {
    assembler.receive(chunks[0]);
    const auto other = *ClipboardContent::fromText("other");
    // A first chunk with a new identifier abandons A and starts B, which completes at once; A's
    // next chunk is then out of place.
    EXPECT_EQ(assembler.receive(*other.transfer("B", 0)), other);
    EXPECT_FALSE(assembler.receive(chunks[1]));
    EXPECT_TRUE(isIdle());
}

TEST_F(ClipboardAssembly, MalformedChunkDropsTheItemUnderWay) {
    assembler.receive(chunks[0]);
    auto empty = chunks[1];
    empty.data.clear();
    // An empty chunk is invalid, so the item is dropped, and the correct chunk that follows is not
    // taken either.
    EXPECT_FALSE(assembler.receive(empty));
    EXPECT_TRUE(isIdle());
    EXPECT_FALSE(assembler.receive(chunks[1]));
}

TEST_F(ClipboardAssembly, ForeignChunkDropsTheItem) {
    assembler.receive(chunks[0]);
    auto foreign = chunks[1];
    foreign.transferIdentifier = "B";
    EXPECT_FALSE(assembler.receive(foreign));
    EXPECT_TRUE(isIdle());
    // Changing only the content type partway through also drops the item.
    auto retyped = chunks[1];
    retyped.contentType = ContentType::png;
    assembler.receive(chunks[0]);
    EXPECT_FALSE(assembler.receive(retyped));
    EXPECT_TRUE(isIdle());
}

TEST_F(ClipboardAssembly, TotalsThatDoNotAddUpDropTheItem) {
    // A last chunk that leaves the total short.
    assembler.receive(transferOf(10, 0, 2, 3));
    // 3 + 3 = 6 bytes close the item short of the announced 10.
    EXPECT_FALSE(assembler.receive(transferOf(10, 1, 2, 3)));
    EXPECT_TRUE(isIdle());
    // A chunk that pushes the total past the announced size.
    assembler.receive(transferOf(10, 0, 3, 6));
    // 6 + 6 = 12 bytes overrun the announced 10 at the second of three chunks.
    EXPECT_FALSE(assembler.receive(transferOf(10, 1, 3, 6)));
    EXPECT_TRUE(isIdle());
}

TEST_F(ClipboardAssembly, CompleteBytesThatAreNoContentGiveNothing) {
    // Four 'a' bytes lack the PNG signature, so the complete item is not valid content.
    ClipboardTransfer png = transferOf(4, 0, 1, 4);
    png.contentType = ContentType::png;
    EXPECT_FALSE(assembler.receive(png));
    EXPECT_TRUE(isIdle());
    // A one-byte item whose only byte is 0xFF is not valid text.
    ClipboardTransfer text = transferOf(1, 0, 1, 0);
    text.data = {0xFF};
    EXPECT_FALSE(assembler.receive(text));
    EXPECT_TRUE(isIdle());
}

}  // namespace
}  // namespace olvista
