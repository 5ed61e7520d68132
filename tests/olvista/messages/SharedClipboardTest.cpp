/*
 * Tests shared clipboard transfer: the type identifier syntax, the validation rules of offers,
 * fetches and transfer chunks, how SharedClipboardPayload cuts bytes into chunks, and how
 * SharedClipboardTransferAssembler rebuilds a payload. The fixture splits a three-chunk payload,
 * and tests feed those chunks to one assembler. The assembler must receive chunks in order from
 * index 0. It returns the payload only after the last chunk, and throws and resets on any chunk
 * that does not continue the current fetch. A chunk that fails its own validation throws but
 * leaves the fetch under way.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "olvista/messages/SharedClipboardTransferAssembler.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

using control_message::SharedClipboardFetch;
using control_message::SharedClipboardOffer;
using control_message::SharedClipboardTransfer;
using Code = ControlMessageValidationError::Code;
using testing::expectError;
using testing::passes;
using testing::wire;
using WireCode = ProtocolWireValidationError::Code;

// Bytes per chunk: 262144 + 1 bytes split into two chunks, and the second holds 1 byte.
constexpr std::int64_t chunk = 262'144;

TEST(SharedClipboardTypeIdentifier, LettersDigitsHyphensAndDotsOfAtMost128Bytes) {
    EXPECT_TRUE(SharedClipboardTypeIdentifier::isValid(std::string(128, 'a')));
    EXPECT_FALSE(SharedClipboardTypeIdentifier::isValid(std::string(129, 'a')));
    EXPECT_TRUE(SharedClipboardTypeIdentifier::isValid("public.utf8-plain-text"));
    // A leading ".." is accepted. Underscores, slashes, blanks, non-ASCII bytes and the empty
    // string are not.
    EXPECT_TRUE(SharedClipboardTypeIdentifier::isValid("..a"));
    for (const char* bad : {"", "a_b", "a/b", "a b", "caf\xC3\xA9"}) {
        EXPECT_FALSE(SharedClipboardTypeIdentifier::isValid(bad)) << bad;
    }
}

TEST(SharedClipboardOffer, ItemAndOfferRules) {
    // Sixteen items of sixteen types each is the largest accepted offer. Any item must have
    // distinct, well-formed types.
    auto offer = [](std::vector<SharedClipboardItem> items, std::string identifier = "offer") {
        return SharedClipboardOffer{.offerIdentifier = std::move(identifier), .items = std::move(items)};
    };
    std::vector<std::string> sixteenTypes;
    for (int i = 0; i < 16; ++i) {
        sixteenTypes.push_back("t" + std::to_string(i));
    }
    auto seventeenTypes = sixteenTypes;
    seventeenTypes.push_back("t16");
    // The item's first member is its type list, so the braces give one item holding "public.png".
    const SharedClipboardItem item{{"public.png"}};
    const struct {
        const char* name;
        SharedClipboardOffer offer;
        testing::ExpectedError expected;
    } cases[] = {
        {"16 items of 16 types", offer(std::vector<SharedClipboardItem>(16, {sixteenTypes})), passes},
        {"no items", offer({}), Code::invalidSharedClipboardOffer},
        {"17 items", offer(std::vector<SharedClipboardItem>(17, item)), Code::invalidSharedClipboardOffer},
        {"item without types", offer({{{}}}), Code::invalidSharedClipboardOffer},
        {"item of 17 types", offer({{seventeenTypes}}), Code::invalidSharedClipboardOffer},
        {"type listed twice", offer({{{"a", "b", "a"}}}), Code::invalidSharedClipboardOffer},
        {"malformed type", offer({item, {{"a b"}}}), Code::invalidSharedClipboardOffer},
        {"empty identifier first", offer({}, ""), wire(WireCode::requestIdentifierEmpty)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(c.expected, [&] { c.offer.validate(); });
    }
}

TEST(SharedClipboardFetch, ItemIndexAndTypeRules) {
    auto fetch = [](std::int64_t index, std::string type = "public.png", std::string offer = "offer") {
        return SharedClipboardFetch{.requestIdentifier = "fetch",
                                    .offerIdentifier = std::move(offer),
                                    .itemIndex = index,
                                    .typeIdentifier = std::move(type)};
    };
    // Item indexes run from 0 to 15, matching the 16-item limit of an offer.
    expectError(passes, [&] { fetch(15).validate(); });
    expectError(Code::invalidSharedClipboardFetch, [&] { fetch(16).validate(); });
    expectError(Code::invalidSharedClipboardFetch, [&] { fetch(-1).validate(); });
    expectError(Code::invalidSharedClipboardFetch, [&] { fetch(0, "a_b").validate(); });
    // The empty request identifier is reported ahead of the bad index and the empty type and
    // offer.
    expectError(wire(WireCode::requestIdentifierEmpty), [&] { fetch(99, "", "").validate(); });
}

SharedClipboardTransfer transferOf(std::int64_t total, std::int64_t index, std::int64_t count,
                                   std::size_t bytes, std::string identifier = "fetch") {
    // Data is filled with the byte 7, and its length is given separately from the declared total
    // so cases can disagree.
    return {.requestIdentifier = std::move(identifier),
            .totalByteCount = total,
            .chunkIndex = index,
            .chunkCount = count,
            .data = std::vector<std::uint8_t>(bytes, 7)};
}

TEST(SharedClipboardTransfer, ChunkRules) {
    // 268435456 bytes is 1024 full chunks, so chunk 1023 of 1024 at full size is the largest
    // transfer accepted.
    expectError(passes, [] { transferOf(268'435'456, 1023, 1024, chunk).validate(); });
    expectError(Code::invalidSharedClipboardTransfer,
                [] { transferOf(268'435'457, 0, 1024, chunk).validate(); });
    expectError(Code::invalidSharedClipboardTransfer,
                [] { transferOf(268'435'456, 0, 1025, chunk).validate(); });
    // Six chunks cannot carry five bytes. One chunk cannot carry chunk + 1 bytes. A chunk of no
    // data is refused.
    expectError(Code::invalidSharedClipboardTransfer, [] { transferOf(5, 0, 6, 1).validate(); });
    expectError(Code::invalidSharedClipboardTransfer, [] { transferOf(chunk + 1, 0, 1, chunk).validate(); });
    expectError(Code::invalidSharedClipboardTransfer, [] { transferOf(2, 1, 2, 0).validate(); });
    // The empty identifier is reported ahead of the out-of-range index.
    expectError(wire(WireCode::requestIdentifierEmpty), [] { transferOf(0, 5, 0, 0, "").validate(); });
}

TEST(SharedClipboardPayload, AcceptsAnyBytesUpToTheLimitAndCutsThem) {
    // An empty byte vector yields no payload.
    EXPECT_FALSE(SharedClipboardPayload::make({}));
    const auto payload = *SharedClipboardPayload::make(std::vector<std::uint8_t>(chunk + 1, 3));
    EXPECT_EQ(payload.chunkCount(), 2);
    EXPECT_EQ(payload.transfer("fetch", 1)->data.size(), 1u);
    // Only indexes 0 to chunkCount - 1 give a transfer; 2 and -1 give nothing.
    EXPECT_FALSE(payload.transfer("fetch", 2));
    EXPECT_FALSE(payload.transfer("fetch", -1));
}

class SharedClipboardAssembly : public ::testing::Test {
protected:
    SharedClipboardAssembly() {
        // 2 * chunk + 10 bytes gives three chunks, the last of 10 bytes. Multiplying by 31 before
        // truncating to a byte varies the content, so misplaced chunks cannot rebuild an equal
        // payload.
        std::vector<std::uint8_t> bytes(2 * chunk + 10);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 31);
        }
        payload = *SharedClipboardPayload::make(std::move(bytes));
        for (std::int64_t i = 0; i < payload.chunkCount(); ++i) {
            chunks.push_back(*payload.transfer("fetch", i));
        }
    }

    // The one-byte value is replaced in the constructor body.
    SharedClipboardPayload payload = *SharedClipboardPayload::make({1});
    std::vector<SharedClipboardTransfer> chunks;
    SharedClipboardTransferAssembler assembler;
};

TEST_F(SharedClipboardAssembly, ChunksInOrderRebuildThePayload) {
    EXPECT_TRUE(assembler.isEmpty());
    EXPECT_FALSE(assembler.expectedByteCount());
    // receive returns nothing until the last chunk. The first chunk records the expected total,
    // and completion empties the assembler again.
    EXPECT_FALSE(assembler.receive(chunks[0]));
    EXPECT_EQ(assembler.expectedByteCount(), 2 * chunk + 10);
    EXPECT_FALSE(assembler.receive(chunks[1]));
    EXPECT_EQ(assembler.receive(chunks[2]), payload);
    EXPECT_TRUE(assembler.isEmpty());
    EXPECT_FALSE(assembler.expectedByteCount());
}

TEST_F(SharedClipboardAssembly, FirstChunkWhileReceivingIsAnErrorNotARestart) {
    assembler.receive(chunks[0]);
    assembler.receive(chunks[1]);
    // Chunk 0 during a fetch throws and clears the state rather than restarting. A later chunk 0
    // then begins a new fetch.
    expectError(Code::invalidSharedClipboardTransfer, [&] { assembler.receive(chunks[0]); });
    EXPECT_TRUE(assembler.isEmpty());
    EXPECT_FALSE(assembler.expectedByteCount());
    EXPECT_FALSE(assembler.receive(chunks[0]));
    EXPECT_FALSE(assembler.isEmpty());
}

TEST_F(SharedClipboardAssembly, MalformedChunkLeavesTheFetchUnderWay) {
    assembler.receive(chunks[0]);
    auto unnamed = chunks[1];
    unnamed.requestIdentifier.clear();
    // Per-chunk errors such as an empty identifier or empty data throw without resetting, so the
    // fetch continues at index 1.
    expectError(wire(WireCode::requestIdentifierEmpty), [&] { assembler.receive(unnamed); });
    auto empty = chunks[1];
    empty.data.clear();
    expectError(Code::invalidSharedClipboardTransfer, [&] { assembler.receive(empty); });
    EXPECT_EQ(assembler.nextChunkIndex(), 1);
    EXPECT_FALSE(assembler.receive(chunks[1]));
    EXPECT_EQ(assembler.receive(chunks[2]), payload);
}

TEST_F(SharedClipboardAssembly, ChunksThatDoNotContinueTheFetchThrowAndReset) {
    auto mismatched = [&](auto change) {
        auto transfer = chunks[1];
        change(transfer);
        return transfer;
    };
    const std::vector<std::pair<const char*, SharedClipboardTransfer>> cases = {
        {"repeated", chunks[0]},
        {"gap", chunks[2]},
        {"other fetch", mismatched([](auto& t) { t.requestIdentifier = "other"; })},
        {"other total", mismatched([](auto& t) { t.totalByteCount += 1; })},
        {"other count", mismatched([](auto& t) { t.chunkCount = 4; })},
    };
    for (const auto& [name, transfer] : cases) {
        SCOPED_TRACE(name);
        // Each case begins from a fresh fetch holding chunk 0.
        assembler.reset();
        assembler.receive(chunks[0]);
        // A repeat is built by receiving chunk 1 twice, after which the second copy throws.
        if (std::string(name) == "repeated") {
            assembler.receive(chunks[1]);
            expectError(Code::invalidSharedClipboardTransfer, [&] { assembler.receive(chunks[1]); });
        } else {
            // The transfer is copied into the lambda.
            expectError(Code::invalidSharedClipboardTransfer, [&, t = transfer] { assembler.receive(t); });
        }
        EXPECT_TRUE(assembler.isEmpty());
    }
    // After the reset, a fetch cannot begin at chunk 1, only at index 0.
    expectError(Code::invalidSharedClipboardTransfer, [&] { assembler.receive(chunks[1]); });
}

TEST_F(SharedClipboardAssembly, ShortOrSurplusTotalsThrowAndReset) {
    // Two 3-byte chunks fall short of the declared 10 bytes, which is detected at the final chunk.
    assembler.receive(transferOf(10, 0, 2, 3));
    expectError(Code::invalidSharedClipboardTransfer, [&] { assembler.receive(transferOf(10, 1, 2, 3)); });
    EXPECT_TRUE(assembler.isEmpty());
    // Two 6-byte chunks already exceed the 10-byte total before the third chunk arrives.
    assembler.receive(transferOf(10, 0, 3, 6));
    expectError(Code::invalidSharedClipboardTransfer, [&] { assembler.receive(transferOf(10, 1, 3, 6)); });
    EXPECT_TRUE(assembler.isEmpty());
}

}  // namespace
}  // namespace olvista
