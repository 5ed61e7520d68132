/*
 * Tests the drag-and-drop messages: the 64-bit chunk arithmetic, the validation rules of items,
 * sessions, session results, transfer requests, statuses, transfer chunks, drag sources and their
 * requests and responses, and the receiver that rebuilds an item from chunks. Each check builds a
 * value, often by changing one field of a sample, and runs its validate call inside expectError,
 * which compares the error raised with the expected one. The receiver tests copy the receiver
 * before a receive and compare it afterwards, so a rejected chunk is shown to leave its state
 * untouched. The last test drives one receiver with seeded random chunks, right and wrong, and
 * checks the rebuilt bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "olvista/messages/ControlMessage.hpp"
#include "olvista/messages/DragTransferReceiver.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"
#include "tests/olvista/messages/FeatureFamilySamples.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

namespace samples = testing::samples;
using namespace control_message;
using Code = ControlMessageValidationError::Code;
using testing::expectError;
using testing::passes;
using testing::wire;
using WireCode = ProtocolWireValidationError::Code;
using Range = DragTransferChunking::ByteRange;

// Chunk size in bytes, as the tests below pin it: a payload of exactly this size is one chunk and
// one byte more makes two.
constexpr std::int64_t chunk = 262'144;
// Largest file size a DragItem accepts, also 32,768 whole chunks, which gives the largest valid
// chunk index of 32,767.
constexpr std::int64_t eightGiB = 8'589'934'592;

// A zero-byte payload still counts as one empty chunk. byteRange(index, total) yields [index *
// chunk, min((index + 1) * chunk, total)], clamped into [0, total]: index 2 of chunk + 1 bytes is
// past the end and collapses to {total, total}, and a negative index gives {0, 0}.
TEST(DragTransferChunking, CountsAndRangesIn64Bits) {
    EXPECT_EQ(DragTransferChunking::chunkCount(0), 1);
    EXPECT_EQ(DragTransferChunking::chunkCount(chunk), 1);
    EXPECT_EQ(DragTransferChunking::chunkCount(chunk + 1), 2);
    EXPECT_EQ(DragTransferChunking::chunkCount(eightGiB), 32'768);
    EXPECT_EQ(DragTransferChunking::byteRange(1, chunk + 1), (Range{chunk, chunk + 1}));
    EXPECT_EQ(DragTransferChunking::byteRange(2, chunk + 1), (Range{chunk + 1, chunk + 1}));
    EXPECT_EQ(DragTransferChunking::byteRange(-1, chunk + 1), (Range{0, 0}));
    EXPECT_EQ(DragTransferChunking::byteRange(0, 0), (Range{0, 0}));
    EXPECT_EQ(DragTransferChunking::byteRange(32'767, eightGiB), (Range{eightGiB - chunk, eightGiB}));
    const auto largest = std::numeric_limits<std::int64_t>::max();
    // The last chunk of the largest int64 payload holds largest % chunk bytes, so the upper bound
    // is computed without overflowing past the int64 maximum.
    EXPECT_EQ(DragTransferChunking::byteRange(largest / chunk, largest).count(), largest % chunk);
    // An index of the int64 maximum would overflow if multiplied by the chunk size; the result is
    // clamped to the empty range at the end.
    EXPECT_EQ(DragTransferChunking::byteRange(largest, largest), (Range{largest, largest}));
}

// Copies sample item 0 and applies one change, so each case differs from a passing item only in
// what its lambda sets.
DragItem itemWith(auto change) {
    DragItem item = samples::dragItem(0);
    change(item);
    return item;
}

TEST(DragItem, Rules) {
    const struct {
        const char* name;
        DragItem item;
        testing::ExpectedError expected;
    } cases[] = {
        {"sample", samples::dragItem(0), passes},
        {"wrong index", samples::dragItem(1), Code::invalidDragItem},
        {"slash", itemWith([](auto& i) { i.name = "a/b"; }), Code::invalidDragItem},
        {"NUL", itemWith([](auto& i) { i.name = std::string("a\0b", 3); }), Code::invalidDragItem},
        {"dot", itemWith([](auto& i) { i.name = "."; }), Code::invalidDragItem},
        {"dot dot", itemWith([](auto& i) { i.name = ".."; }), Code::invalidDragItem},
        {"255-byte name", itemWith([](auto& i) { i.name = std::string(255, 'n'); }), passes},
        {"256-byte name", itemWith([](auto& i) { i.name = std::string(256, 'n'); }), Code::invalidDragItem},
        {"empty name", itemWith([](auto& i) { i.name = ""; }), Code::invalidDragItem},
        {"empty type", itemWith([](auto& i) { i.typeIdentifier = ""; }), Code::invalidDragItem},
        {"257-byte type", itemWith([](auto& i) { i.typeIdentifier = std::string(257, 't'); }),
         Code::invalidDragItem},
        {"text above 32 MiB",
         itemWith([](auto& i) { i.kind = DragItem::Kind::text, i.byteCount = 33'554'433; }),
         Code::invalidDragItem},
        {"file above 32 MiB", itemWith([](auto& i) { i.byteCount = 33'554'433; }), passes},
        {"file of 8 GiB", itemWith([](auto& i) { i.byteCount = eightGiB; }), passes},
        {"file above 8 GiB", itemWith([](auto& i) { i.byteCount = eightGiB + 1; }), Code::invalidDragItem},
        {"negative size", itemWith([](auto& i) { i.byteCount = -1; }), Code::invalidDragItem},
        {"no size", itemWith([](auto& i) { i.byteCount.reset(); }), passes},
        {"directory URL", itemWith([](auto& i) { i.kind = DragItem::Kind::url, i.isDirectory = true; }),
         Code::invalidDragItem},
        {"non-directory text",
         itemWith([](auto& i) { i.kind = DragItem::Kind::text, i.isDirectory = false; }), passes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is checked at index 0, so sample item 1 fails only because its own index does
        // not match the position it is validated at.
        expectError(c.expected, [&] { c.item.validate(0); });
    }
    // Items 0 and 2 side by side are rejected: indexes in a list have to follow their positions
    // without a gap.
    expectError(Code::invalidDragItem, [] {
        DragItem::validateItems({samples::dragItem(0), samples::dragItem(2)});
    });
    // 65 consecutively indexed items are rejected and 64 pass, so 64 is the most items a drag
    // carries.
    std::vector<DragItem> many;
    for (int i = 0; i < 65; ++i) {
        many.push_back(samples::dragItem(i));
    }
    expectError(Code::invalidDragItem, [&] { DragItem::validateItems(many); });
    many.pop_back();
    expectError(passes, [&] { DragItem::validateItems(many); });
}

TEST(DragSession, PhasesAndResults) {
    using Phase = DragSession::Phase;
    // Builds a session with only identifier, phase and items set, every other field left at its
    // default.
    auto session = [](Phase phase, std::vector<DragItem> items, std::string identifier = "drag") {
        return DragSession{
            .sessionIdentifier = std::move(identifier), .phase = phase, .items = std::move(items)};
    };
    // A drag that begins needs at least one item, while a drop carrying items is rejected;
    // cancelling with none and resuming with items both pass.
    expectError(Code::invalidDragSession, [&] { session(Phase::began, {}).validate(); });
    expectError(Code::invalidDragSession,
                [&] { session(Phase::dropped, {samples::dragItem(0)}).validate(); });
    expectError(passes, [&] { session(Phase::cancelled, {}).validate(); });
    expectError(passes, [&] { session(Phase::resumed, {samples::dragItem(0)}).validate(); });
    // An empty session identifier is reported as the wire-level requestIdentifierEmpty error
    // rather than as invalidDragSession.
    expectError(wire(WireCode::requestIdentifierEmpty), [&] { session(Phase::began, {}, "").validate(); });
    // 65 copies of item 0 break both the 64-item limit and the index order; either way the item
    // list check reports invalidDragItem.
    std::vector<DragItem> many(65, samples::dragItem(0));
    expectError(Code::invalidDragItem, [&] { session(Phase::began, many).validate(); });
    EXPECT_TRUE(session(Phase::resumed, {}).isResume());

    // Builds a session result with only the identifier, acceptance, finality and copied item count
    // set.
    auto result = [](bool accepted, bool isFinal, std::optional<std::int64_t> copied) {
        return DragSessionResult{
            .sessionIdentifier = "drag", .accepted = accepted, .isFinal = isFinal, .copiedItemCount = copied};
    };
    // An accepted final result must state how many items were copied, and that count cannot exceed
    // 64; a refused final result passes without one, while a refused non-final result carrying a
    // count of 0 is rejected.
    expectError(Code::invalidDragSession, [&] { result(true, true, std::nullopt).validate(); });
    expectError(Code::invalidDragSession, [&] { result(false, false, 0).validate(); });
    expectError(passes, [&] { result(true, true, 64).validate(); });
    expectError(Code::invalidDragSession, [&] { result(true, true, 65).validate(); });
    expectError(passes, [&] { result(false, true, std::nullopt).validate(); });
}

TEST(DragTransferRequest, ItemAndResumeRules) {
    // Builds a transfer request for one item, either cancelling or asking for chunks from
    // startChunkIndex onwards.
    auto request = [](std::int64_t item, bool cancels, std::int64_t start, std::string identifier = "drag") {
        return DragTransferRequest{.sessionIdentifier = std::move(identifier),
                                   .itemIndex = item,
                                   .cancels = cancels,
                                   .startChunkIndex = start};
    };
    // A cancelling request that also names a later start chunk is rejected.
    expectError(Code::invalidDragTransfer, [&] { request(0, true, 1).validate(); });
    // Item 63 and chunk 32,767 are the highest valid indexes: the 64th item and the last chunk of
    // an 8 GiB file. One past either is rejected.
    expectError(passes, [&] { request(63, false, 32'767).validate(); });
    expectError(Code::invalidDragTransfer, [&] { request(0, false, 32'768).validate(); });
    expectError(Code::invalidDragTransfer, [&] { request(64, false, 0).validate(); });
    // This request is invalid on three counts, yet the empty identifier is what gets reported, so
    // that check runs before the item and resume checks.
    expectError(wire(WireCode::requestIdentifierEmpty), [&] { request(64, true, 9, "").validate(); });
    // A request is a resume exactly when it starts after chunk 0.
    EXPECT_TRUE(request(0, false, 1).isResume());
    EXPECT_FALSE(request(0, false, 0).isResume());

    // A status is checked as a request for its item; its state takes no part.
    auto status = [](std::string identifier, std::int64_t item) {
        // Wraps a transfer status in a control message so it is checked through the wire
        // validation path.
        return ControlMessage::make<ControlMessageKind::dragTransferStatus>(
            {.sessionIdentifier = std::move(identifier),
             .itemIndex = item,
             .state = DragTransferStatus::State::active});
    };
    expectError(wire(WireCode::requestIdentifierEmpty), [&] { status("", 0).validateForWire(false); });
    expectError(Code::invalidDragTransfer, [&] { status("drag", 64).validateForWire(false); });
}

// Builds a transfer chunk whose chunk count is derived from the total and whose bytes all equal
// the low byte of the index, so chunks with different indexes carry different data. Item 1 of
// session "drag" unless given otherwise.
DragTransfer chunkOf(std::int64_t total, std::int64_t index, std::size_t bytes, std::string session = "drag",
                     std::int64_t item = 1) {
    return {.sessionIdentifier = std::move(session),
            .itemIndex = item,
            .totalByteCount = total,
            .chunkIndex = index,
            .chunkCount = DragTransferChunking::chunkCount(total),
            .data = std::vector<std::uint8_t>(bytes, static_cast<std::uint8_t>(index))};
}

TEST(DragTransfer, IsExactlyTheSliceOfItsIndex) {
    // An empty item is a single chunk 0 with no bytes; even one byte makes it wrong.
    expectError(passes, [] { chunkOf(0, 0, 0).validate(); });
    expectError(Code::invalidDragTransfer, [] { chunkOf(0, 0, 1).validate(); });
    // A chunk before the last must carry exactly one full chunk of bytes; one byte short is
    // rejected.
    expectError(passes, [] { chunkOf(2 * chunk + 1, 1, chunk).validate(); });
    expectError(Code::invalidDragTransfer, [] { chunkOf(2 * chunk + 1, 1, chunk - 1).validate(); });
    // The last chunk of an 8 GiB item passes, but a total one byte above 8 GiB is rejected even at
    // chunk 0.
    expectError(passes, [] { chunkOf(eightGiB, 32'767, chunk).validate(); });
    expectError(Code::invalidDragTransfer, [] { chunkOf(eightGiB + 1, 0, chunk).validate(); });
    // Ten bytes make one chunk, so a declared count of 2 contradicts the total and is rejected.
    auto wrongCount = chunkOf(10, 0, 10);
    wrongCount.chunkCount = 2;
    expectError(Code::invalidDragTransfer, [&] { wrongCount.validate(); });
    expectError(Code::invalidDragTransfer, [] { chunkOf(10, 0, 10, "drag", 64).validate(); });
}

TEST(DragSource, ItemsFramesAndRequests) {
    // The sample source passes as is; every variant below is a copy of it with one field changed.
    auto source = samples::dragSource();
    expectError(passes, [&] { source.validate(); });
    auto withFrame = [&](NormalizedRect frame) {
        auto changed = source;
        changed.frames = {frame};
        return changed;
    };
    // A frame reaching past the unit square by 5e-7 still passes, while 1e-5 is rejected, so
    // bounds are checked with a small tolerance. A zero-sized frame and a NaN coordinate are both
    // rejected.
    expectError(passes, [&] { withFrame({0.5, 0, 0.5000005, 1}).validate(); });
    expectError(Code::invalidDragSource, [&] { withFrame({0.5, 0, 0.50001, 1}).validate(); });
    expectError(Code::invalidDragSource, [&] { withFrame({0, 0, 0, 1}).validate(); });
    expectError(Code::invalidDragSource, [&] { withFrame({0, 0, std::nan(""), 1}).validate(); });
    // Appending item 1 to the sample source makes it invalid; the same value is reused as the
    // response's source below.
    auto twoItems = source;
    twoItems.items.push_back(samples::dragItem(1));
    expectError(Code::invalidDragSource, [&] { twoItems.validate(); });
    auto noDisplay = source;
    noDisplay.displayIdentifier.clear();
    // A missing display identifier is reported as the wire-level peerIdentifierEmpty error.
    expectError(wire(WireCode::peerIdentifierEmpty), [&] { noDisplay.validate(); });
    // A source with no items and no frames counts as empty and is still valid.
    const DragSource empty{.sessionIdentifier = "s", .displayIdentifier = "d"};
    EXPECT_TRUE(empty.isEmpty());
    expectError(passes, [&] { empty.validate(); });

    using Phase = DragSourceRequest::Phase;
    // Builds a source request with only its identifier, phase and optional source session
    // identifier.
    auto request = [](Phase phase, std::optional<std::string> source) {
        return DragSourceRequest{
            .requestIdentifier = "r", .phase = phase, .sourceSessionIdentifier = std::move(source)};
    };
    // Retaining needs a source session identifier and capturing must not have one. An empty
    // identifier supplied on release is checked like a request identifier, while omitting it on
    // release passes.
    expectError(Code::invalidDragSource, [&] { request(Phase::retain, std::nullopt).validate(); });
    expectError(Code::invalidDragSource, [&] { request(Phase::capture, "s").validate(); });
    expectError(wire(WireCode::requestIdentifierEmpty), [&] { request(Phase::release, "").validate(); });
    expectError(passes, [&] { request(Phase::release, std::nullopt).validate(); });
    expectError(passes, [&] { request(Phase::retain, "s").validate(); });

    // A response validates the source it carries, so the invalid two-item source makes the
    // response invalid.
    const DragSourceResponse response{.requestIdentifier = "r", .source = twoItems};
    expectError(Code::invalidDragSource, [&] { response.validate(); });
}

using Outcome = DragTransferReceiver::Outcome;

// Feeds chunks 0, 1 and 2 in order; each accepted chunk hands back exactly its own bytes, the
// first two as partial and the last as completed.
TEST(DragTransferReceiver, ChunksInOrderHandBackTheItem) {
    const std::int64_t total = 2 * chunk + 5;
    DragTransferReceiver receiver("drag", 1, total);
    std::vector<std::uint8_t> rebuilt;
    for (std::int64_t index = 0; index < 3; ++index) {
        const auto transfer = chunkOf(
            total, index, static_cast<std::size_t>(DragTransferChunking::byteRange(index, total).count()));
        const Outcome outcome = receiver.receive(transfer);
        EXPECT_EQ(outcome.kind, index < 2 ? Outcome::Kind::partial : Outcome::Kind::completed);
        EXPECT_EQ(outcome.appending, transfer.data);
        rebuilt.insert(rebuilt.end(), outcome.appending.begin(), outcome.appending.end());
    }
    EXPECT_EQ(rebuilt.size(), static_cast<std::size_t>(total));
    EXPECT_TRUE(receiver.isComplete());
    EXPECT_EQ(receiver.receivedByteCount(), total);
    // Once the item is complete, any further chunk is rejected.
    EXPECT_EQ(receiver.receive(chunkOf(total, 0, chunk)), Outcome::rejected());

    // A zero-byte item completes on its single empty chunk 0 and hands back no bytes.
    DragTransferReceiver empty("drag", 1, 0);
    EXPECT_EQ(empty.receive(chunkOf(0, 0, 0)), Outcome::completed({}));
    EXPECT_TRUE(empty.isComplete());
}

TEST(DragTransferReceiver, RejectedChunksLeaveItUnchanged) {
    const std::int64_t total = 2 * chunk + 5;
    DragTransferReceiver receiver("drag", 1, total);
    // A copy taken before any receive, compared with the receiver after rejections to prove they
    // changed nothing.
    const DragTransferReceiver fresh = receiver;
    // Chunk 1 before chunk 0 is rejected, and so is a first chunk whose total differs from the
    // expected one.
    EXPECT_EQ(receiver.receive(chunkOf(total, 1, chunk)), Outcome::rejected());
    EXPECT_EQ(receiver.receive(chunkOf(total + 1, 0, chunk)), Outcome::rejected());
    EXPECT_EQ(receiver, fresh);

    ASSERT_EQ(receiver.receive(chunkOf(total, 0, chunk)).kind, Outcome::Kind::partial);
    // State after chunk 0; each rejected case below must leave the receiver equal to it, so the
    // cases do not depend on their order.
    const DragTransferReceiver afterFirst = receiver;
    const struct {
        const char* name;
        DragTransfer transfer;
    } rejected[] = {
        {"chunk 0 again", chunkOf(total, 0, chunk)},
        {"gap", chunkOf(total, 2, 5)},
        {"other total", chunkOf(total - 1, 1, chunk)},
        {"other drag", chunkOf(total, 1, chunk, "other")},
        {"other item", chunkOf(total, 1, chunk, "drag", 2)},
        {"malformed", chunkOf(total, 1, chunk - 1)},
    };
    for (const auto& r : rejected) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(receiver.receive(r.transfer), Outcome::rejected());
        EXPECT_EQ(receiver, afterFirst);
    }
    // After all those rejections the correct next chunk is still accepted.
    EXPECT_EQ(receiver.receive(chunkOf(total, 1, chunk)).kind, Outcome::Kind::partial);
}

TEST(DragTransferReceiver, ItemsAboveItsMaximumAreRejectedAtTheFirstChunk) {
    // The third constructor argument acts as a maximum: an 11-byte item is refused against a
    // maximum of 10, and no total is recorded after a refused first chunk.
    DragTransferReceiver receiver("drag", 1, 10);
    EXPECT_EQ(receiver.receive(chunkOf(11, 0, 11)), Outcome::rejected());
    EXPECT_FALSE(receiver.totalByteCount());
    DragTransferReceiver large("drag", 1, eightGiB);
    // An 8 GiB item is accepted; its total is recorded from the first chunk and the receiver then
    // expects chunk 1.
    EXPECT_EQ(large.receive(chunkOf(eightGiB, 0, chunk)).kind, Outcome::Kind::partial);
    EXPECT_EQ(large.totalByteCount(), eightGiB);
    EXPECT_EQ(large.nextChunkIndex(), 1);
}

// Random chunks, right and wrong, against one receiver: a rejection never changes it, and what it
// hands back is always the item's next bytes, ending exactly with the whole item.
TEST(DragTransferReceiver, RandomChunksNeverCorruptTheItem) {
    // A fixed seed makes the run repeatable, and the trace prints it with any failure.
    constexpr unsigned seed = 20'231'212;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Four chunks, the last of 17 bytes; random indexes run from 0 to 4, so index 4 lies past the
    // end.
    const std::int64_t total = 3 * chunk + 17;
    std::vector<std::uint8_t> item(static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < item.size(); ++i) {
        item[i] = static_cast<std::uint8_t>(random());
    }
    // Slice of the reference item for a chunk of a payload of the given size, clamped to the
    // item's bounds, so an index past the end gives an empty slice.
    auto slice = [&](std::int64_t index, std::int64_t size) {
        const auto range = DragTransferChunking::byteRange(index, size);
        const auto end = std::min<std::int64_t>(range.upperBound, total);
        const auto begin = std::min<std::int64_t>(range.lowerBound, end);
        return std::vector<std::uint8_t>(item.begin() + begin, item.begin() + end);
    };
    DragTransferReceiver receiver("drag", 1, total);
    std::vector<std::uint8_t> rebuilt;
    // Runs until the item is complete or 2,000 steps have passed; the checks after the loop catch
    // a run that never completes.
    for (int step = 0; step < 2'000 && !receiver.isComplete(); ++step) {
        const std::int64_t index = std::uniform_int_distribution<std::int64_t>(0, 4)(random);
        DragTransfer transfer{.sessionIdentifier = "drag",
                              .itemIndex = 1,
                              .totalByteCount = total,
                              .chunkIndex = index,
                              .chunkCount = DragTransferChunking::chunkCount(total),
                              .data = slice(index, total)};
        // Half of the draws corrupt the chunk, with a foreign session, a total one byte short with
        // matching count and data, or one byte dropped; the other half leave it intact, though its
        // index may still be out of order.
        switch (std::uniform_int_distribution<int>(0, 5)(random)) {
            case 0:
                transfer.sessionIdentifier = "other";
                break;
            case 1:
                transfer.totalByteCount = total - 1;
                transfer.chunkCount = DragTransferChunking::chunkCount(total - 1);
                transfer.data = slice(index, total - 1);
                break;
            case 2:
                // A chunk past the end has no data, so there is no byte to drop and it stays an
                // out-of-range chunk.
                if (!transfer.data.empty()) {
                    transfer.data.pop_back();
                }
                break;
            default:
                break;
        }
        const DragTransferReceiver before = receiver;
        const Outcome outcome = receiver.receive(transfer);
        if (outcome.kind == Outcome::Kind::rejected) {
            ASSERT_EQ(receiver, before) << "step " << step;
            continue;
        }
        // An accepted chunk must hand back the item's slice at the index the receiver expected
        // before this receive, which proves chunks are only taken in order.
        ASSERT_EQ(outcome.appending, slice(before.nextChunkIndex(), total)) << "step " << step;
        rebuilt.insert(rebuilt.end(), outcome.appending.begin(), outcome.appending.end());
        // The completed outcome must coincide exactly with the receiver reporting itself complete.
        ASSERT_EQ(outcome.kind == Outcome::Kind::completed, receiver.isComplete());
    }
    EXPECT_TRUE(receiver.isComplete());
    EXPECT_EQ(rebuilt, item);
}

}  // namespace
}  // namespace olvista
