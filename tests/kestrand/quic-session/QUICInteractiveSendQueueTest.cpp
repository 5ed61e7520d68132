/*
 * Tests the client-side send queue of the interactive connection: how queued input is merged, the
 * record budget, how independent messages overtake waiting input, cancellation, the write
 * deadline, send-pressure reports, write errors and refusal before authentication. The SendQueue
 * fixture authenticates a client harness before each test. Its submit starts a Submission. Its
 * completeWrite finishes the fake transport's oldest write and decodes what it carried. Most tests
 * first submit one message so that it holds the active write while later submissions queue behind
 * it, then complete writes one at a time to see the order and merging.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-session/QUICInteractiveConnection.hpp"
#include "tests/kestrand/quic-session/InteractiveTestSupport.hpp"

namespace kestrand::testing {
namespace {

using olvista::InputEvent;
using ScrollPhase = InputEvent::Scroll::Phase;
using Messages = std::vector<olvista::QUICControlMessage>;

// Builds a list of count identical messages, used to fill the record budget in one submission.
Messages repeated(const olvista::QUICControlMessage& message, std::size_t count) {
    return Messages(count, message);
}

// The send queue is exercised in the client role, the one that may send input.
struct SendQueue : ::testing::Test {
    // The client role is the one allowed to send input events.
    InteractiveHarness harness{olvista::QUICStreamOpener::client};
    // Authenticating is required, since a send before authentication is refused with
    // notAuthenticated (see the last harness test).
    void SetUp() override { harness.authenticate(); }

    // waits is forwarded to Submission::start; the tests show a non-waiting send succeeds as soon
    // as it is queued, while a waiting one finishes only when its write does, and is never merged.
    std::shared_ptr<Submission> submit(Messages messages, bool waits = false) {
        return Submission::start(harness, std::move(messages), waits);
    }
    // Completes the oldest write and returns the messages it carried.
    Messages completeWrite() {
        auto bytes = harness.fake->completeSend();
        // Settling runs the continuations woken by the completed write, so the next queued write
        // has been issued before the test looks at the fake's sends.
        settle(harness.context);
        return harness.decode(bytes);
    }
};

// Two lists merge only when they have the same length of one or two events, any leading move is
// identical, and the last events are scrolls at the same place with the same phase, which is
// neither began nor ended. Their deltas must not have opposite signs (zero fits either), and the
// summed magnitude must stay within 200: 150 + 50 = 200 merges, while 150 + 60 = 210 is refused.
TEST(CoalescedInputEventsTest, MergesOnlyMatchingScrollSteps) {
    auto withPhase = [](double dx, ScrollPhase phase) { return scrollEvent(dx, 0, phase); };
    struct Case {
        const char* name;
        std::vector<InputEvent> previous;
        std::vector<InputEvent> next;
        std::optional<double> mergedDeltaX;
    };
    InputEvent otherPlace = scrollEvent(4, 0);
    // Only the scroll's x position differs from scrollEvent(4, 0), so this case isolates the
    // same-place rule.
    std::get<InputEvent::Scroll>(otherPlace.payload).x = 99;
    const std::vector<Case> cases{
        {"same direction", {scrollEvent(3, 0)}, {scrollEvent(4, 0)}, 7},
        {"opposite directions", {scrollEvent(3, 0)}, {scrollEvent(-4, 0)}, std::nullopt},
        {"zero on one side", {scrollEvent(0, 0)}, {scrollEvent(-4, 0)}, -4},
        {"over the magnitude limit", {scrollEvent(150, 0)}, {scrollEvent(60, 0)}, std::nullopt},
        {"at the magnitude limit", {scrollEvent(150, 0)}, {scrollEvent(50, 0)}, 200},
        {"momentum",
         {withPhase(1, ScrollPhase::momentumChanged)},
         {withPhase(2, ScrollPhase::momentumChanged)},
         3},
        {"stationary", {withPhase(1, ScrollPhase::stationary)}, {withPhase(2, ScrollPhase::stationary)}, 3},
        {"began", {withPhase(1, ScrollPhase::began)}, {withPhase(2, ScrollPhase::began)}, std::nullopt},
        {"ended", {withPhase(1, ScrollPhase::ended)}, {withPhase(2, ScrollPhase::ended)}, std::nullopt},
        {"phases differ",
         {withPhase(1, ScrollPhase::changed)},
         {withPhase(2, ScrollPhase::stationary)},
         std::nullopt},
        {"other place", {scrollEvent(3, 0)}, {otherPlace}, std::nullopt},
        {"same move before", {moveEvent(1, 1), scrollEvent(3, 0)}, {moveEvent(1, 1), scrollEvent(4, 0)}, 7},
        {"other move before",
         {moveEvent(1, 1), scrollEvent(3, 0)},
         {moveEvent(2, 1), scrollEvent(4, 0)},
         std::nullopt},
        {"lengths differ", {scrollEvent(3, 0)}, {moveEvent(1, 1), scrollEvent(4, 0)}, std::nullopt},
        {"three events",
         {moveEvent(1, 1), moveEvent(1, 1), scrollEvent(3, 0)},
         {moveEvent(1, 1), moveEvent(1, 1), scrollEvent(4, 0)},
         std::nullopt},
        {"moves only", {moveEvent(1, 1)}, {moveEvent(2, 2)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto merged = coalescedInputEvents(c.previous, c.next);
        ASSERT_EQ(merged.has_value(), c.mergedDeltaX.has_value());
        if (merged) {
            // A merge keeps the newer list's shape: its last scroll carries the summed deltaX and
            // the newer event's phase.
            ASSERT_EQ(merged->size(), c.next.size());
            const auto& scroll = std::get<InputEvent::Scroll>(merged->back().payload);
            EXPECT_EQ(scroll.deltaX, *c.mergedDeltaX);
            EXPECT_EQ(scroll.phase, std::get<InputEvent::Scroll>(c.next.back().payload).phase);
        }
    }
}

// The keep-warm holds the write, so both fire-and-forget moves queue; the second replaces the
// first. The count of 2 is the busy write plus one move, and every caller succeeds before anything
// is written.
TEST_F(SendQueue, FireAndForgetMovesReplaceEachOtherBehindABusyWrite) {
    auto busy = submit({keepWarm()});
    auto first = submit({input(moveEvent(1, 1))});
    auto second = submit({input(moveEvent(2, 2))});
    EXPECT_TRUE(busy->succeeded() && first->succeeded() && second->succeeded());
    EXPECT_EQ(harness.connection->pendingSendCount(), 2u);
    EXPECT_EQ(completeWrite(), Messages{keepWarm()});
    EXPECT_EQ(completeWrite(), Messages{input(moveEvent(2, 2))});
    EXPECT_TRUE(harness.fake->sends.empty());
}

// Each case runs on a fresh harness with ping(1) as the busy write. A pending count of 3 and three
// separate writes show that the two submissions were kept apart. The loop stops early if fewer
// writes exist, so a wrong merge fails the comparison instead of hanging.
TEST_F(SendQueue, WhatIsNotMerged) {
    struct Case {
        const char* name;
        Messages first;
        bool firstWaits;
        Messages second;
        bool secondWaits;
    };
    const std::vector<Case> cases{
        {"move after keep-warm", {keepWarm()}, false, {input(moveEvent(1, 1))}, false},
        {"move after a waiting move", {input(moveEvent(1, 1))}, true, {input(moveEvent(2, 2))}, false},
        {"waiting move after a move", {input(moveEvent(1, 1))}, false, {input(moveEvent(2, 2))}, true},
        {"opposite scrolls", {input(scrollEvent(3, 0))}, false, {input(scrollEvent(-4, 0))}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InteractiveHarness local{olvista::QUICStreamOpener::client};
        local.authenticate();
        auto busy = Submission::start(local, {ping(1)}, false);
        auto first = Submission::start(local, c.first, c.firstWaits);
        auto second = Submission::start(local, c.second, c.secondWaits);
        EXPECT_EQ(local.connection->pendingSendCount(), 3u);
        std::vector<Messages> writes;
        for (int i = 0; i < 3 && !local.fake->sends.empty(); ++i) {
            writes.push_back(local.decode(local.fake->completeSend()));
            settle(local.context);
        }
        EXPECT_EQ(writes, (std::vector<Messages>{{ping(1)}, c.first, c.second}));
        EXPECT_TRUE(first->succeeded() && second->succeeded());
    }
}

// 3 + 4 = 7 arrives as one scroll after the keep-warm write.
TEST_F(SendQueue, ScrollStepsAccumulateInOneQueuedEvent) {
    submit({keepWarm()});
    submit({input(scrollEvent(3, 0))});
    submit({input(scrollEvent(4, 0))});
    completeWrite();
    EXPECT_EQ(completeWrite(), Messages{input(scrollEvent(7, 0))});
}

// With 56 records in flight, an input send is held before admission (pending admission count 1),
// but a ping is still admitted. Completing the large write frees the budget and admits the move.
TEST_F(SendQueue, RecordBudgetKeepsRoomForOtherMessages) {
    auto large = submit(repeated(keepWarm(), 56));
    auto move = submit({input(moveEvent(1, 1))});
    EXPECT_FALSE(move->done) << "an input send waits once 56 records are in flight";
    EXPECT_EQ(harness.connection->pendingAdmissionCount(), 1u);
    auto pingSend = submit({ping(1)});
    EXPECT_TRUE(pingSend->succeeded()) << "a priority message passes waiting input";
    completeWrite();
    EXPECT_TRUE(move->succeeded());
}

// A single submission of exactly 64 records is accepted and fills the budget, so even a ping must
// wait and send pressure is reported. The 64 go out in one write, and the ping follows.
TEST_F(SendQueue, SixtyFourRecordsInFlightMakeOtherSendsWait) {
    auto full = submit(repeated(keepWarm(), 64));
    EXPECT_TRUE(full->succeeded());
    auto waiting = submit({ping(1)});
    EXPECT_FALSE(waiting->done);
    EXPECT_TRUE(harness.connection->reportedSendPressure());
    EXPECT_EQ(completeWrite().size(), 64u);
    EXPECT_TRUE(waiting->succeeded());
    EXPECT_EQ(completeWrite(), Messages{ping(1)});
}

// 65 messages in one submission exceed the 64-record limit; both the caller and the connection run
// end with resourceLimitExceeded.
TEST_F(SendQueue, SixtyFiveMessagesEndTheConnection) {
    auto tooMany = submit(repeated(keepWarm(), 65));
    EXPECT_EQ(sessionCode(tooMany->error), Code::resourceLimitExceeded);
    EXPECT_EQ(harness.runCode(), Code::resourceLimitExceeded);
}

// Behind the 56-record write, the waiting move blocks admission. Pongs 0 to 3 are still admitted,
// the fifth pong waits behind the move, and the move itself stays undone.
TEST_F(SendQueue, IndependentMessagesBypassWaitingInputFourTimes) {
    submit(repeated(keepWarm(), 56));
    auto move = submit({input(moveEvent(1, 1))}, true);
    std::vector<std::shared_ptr<Submission>> pongs;
    for (std::uint64_t i = 0; i < 5; ++i) {
        pongs.push_back(submit({pong(i)}));
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(pongs[i]->succeeded()) << i;
    }
    EXPECT_FALSE(pongs[4]->done) << "the fifth waits behind the input";
    EXPECT_FALSE(move->done);
}

// With the move queued behind a keep-warm, pongs 1 to 4 are written first, then the move, then
// pong 5. This shows that four overtakes in a row are allowed before the input is written.
TEST_F(SendQueue, IndependentSendsOvertakeQueuedInputFourInARow) {
    submit({keepWarm()});
    auto move = submit({input(moveEvent(1, 1))}, true);
    for (std::uint64_t i = 1; i <= 5; ++i) {
        submit({pong(i)});
    }
    std::vector<Messages> order;
    completeWrite();
    while (!harness.fake->sends.empty()) {
        order.push_back(completeWrite());
    }
    EXPECT_EQ(order, (std::vector<Messages>{
                         {pong(1)}, {pong(2)}, {pong(3)}, {pong(4)}, {input(moveEvent(1, 1))}, {pong(5)}}));
    EXPECT_TRUE(move->succeeded());
}

// The test has three stages. A ping parked outside the full budget is cancelled before admission.
// A ping that has become the active write is cancelled, but its bytes still go out and the
// connection survives. A waiting ping queued behind a keep-warm is cancelled and never written.
TEST_F(SendQueue, CancellationBeforeAndAfterCommitment) {
    submit(repeated(keepWarm(), 64));
    auto parked = submit({ping(1)}, true);
    ASSERT_FALSE(parked->done);
    parked->task->cancel();
    settle(harness.context);
    EXPECT_TRUE(isCancellation(parked->error)) << "cancelled before commitment";
    EXPECT_EQ(harness.connection->pendingAdmissionCount(), 0u);

    auto queued = submit({ping(2)}, true);
    completeWrite();
    // Completing the 64-record write leaves ping(2) as the only pending send, that is, the active
    // write.
    ASSERT_EQ(harness.connection->pendingSendCount(), 1u);
    auto active = queued;
    EXPECT_FALSE(active->done);
    active->task->cancel();
    settle(harness.context);
    EXPECT_TRUE(isCancellation(active->error)) << "released at once while its write goes on";
    EXPECT_EQ(completeWrite(), Messages{ping(2)});
    EXPECT_FALSE(harness.runEnded);

    submit({keepWarm()});
    auto queuedWaiting = submit({ping(3)}, true);
    queuedWaiting->task->cancel();
    settle(harness.context);
    EXPECT_TRUE(isCancellation(queuedWaiting->error));
    EXPECT_EQ(completeWrite(), Messages{keepWarm()});
    EXPECT_TRUE(harness.fake->sends.empty()) << "the cancelled queued send was dropped";
}

// The 63 records plus ping(1) reach 64, so ping(2) is parked outside admission. The deadline fires
// at exactly 15,000 ms, not at 14,999. It fails all three senders with deadlineExceeded and clears
// the reported send pressure.
TEST_F(SendQueue, AWriteOutstandingForFifteenSecondsReleasesEverySender) {
    auto active = submit(repeated(keepWarm(), 63), true);
    auto queued = submit({ping(1)}, true);
    auto parked = submit({ping(2)}, true);
    ASSERT_EQ(harness.connection->pendingAdmissionCount(), 1u);
    harness.advance(std::chrono::milliseconds(14'999));
    EXPECT_FALSE(harness.runEnded);
    harness.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(harness.runCode(), Code::deadlineExceeded);
    for (const auto& submission : {active, queued, parked}) {
        EXPECT_EQ(sessionCode(submission->error), Code::deadlineExceeded);
    }
    EXPECT_FALSE(harness.connection->reportedSendPressure());
}

// ping(2) is queued at 10 s and becomes active when ping(1) completes. At 16 s nothing has ended,
// so ping(1)'s 15 s deadline no longer counts. At 25 s ping(2)'s own 15 s expires.
TEST_F(SendQueue, ReplacedSendDeadlineNoLongerRuns) {
    submit({ping(1)});
    harness.advance(std::chrono::seconds(10));
    submit({ping(2)});
    completeWrite();  // the second send starts at 10 s
    harness.advance(std::chrono::seconds(6));
    EXPECT_FALSE(harness.runEnded);
    EXPECT_LE(harness.manual.pendingSleeps(), 2u) << "only the active send's two deadlines sleep";
    harness.advance(std::chrono::seconds(9));
    EXPECT_EQ(harness.runCode(), Code::deadlineExceeded);
}

TEST_F(SendQueue, SendPressureFallsWhenTheWriteStallsForOneHundredMilliseconds) {
    // Reports made during authentication are cleared so that only this test's changes are
    // compared.
    harness.pressureReports.clear();
    submit({ping(1)});
    submit({ping(2)});
    // The second ping is queued behind the first, which raises pressure.
    EXPECT_EQ(harness.pressureReports, std::vector<bool>{true});
    harness.advance(std::chrono::milliseconds(99));
    EXPECT_TRUE(harness.connection->reportedSendPressure());
    // After 100 ms without progress, the active write counts as stalled and pressure drops to
    // false.
    harness.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(harness.connection->activeSendIsStalled());
    EXPECT_EQ(harness.pressureReports, (std::vector<bool>{true, false}));
    completeWrite();  // the queued send starts: pressure again
    EXPECT_EQ(harness.pressureReports, (std::vector<bool>{true, false, true}));
    // Once the last queued write completes, nothing is pending, so pressure falls again.
    completeWrite();
    EXPECT_EQ(harness.pressureReports, (std::vector<bool>{true, false, true, false}));
}

TEST_F(SendQueue, WriteErrorEndsTheConnectionAndReleasesTheSender) {
    auto waiting = submit({ping(1)}, true);
    // A reset reported by the transport ends the run with connectionFailed and passes the same
    // code to the waiting sender.
    harness.fake->completeSend(platform::NetError(platform::NetError::Domain::posix, ECONNRESET));
    settle(harness.context);
    EXPECT_EQ(harness.runCode(), Code::connectionFailed);
    EXPECT_EQ(sessionCode(waiting->error), Code::connectionFailed);
}

// An empty submission succeeds without issuing any write.
TEST_F(SendQueue, EmptyListReturnsAtOnceAndNothingIsWritten) {
    auto empty = submit({});
    EXPECT_TRUE(empty->succeeded());
    EXPECT_TRUE(harness.fake->sends.empty());
}

TEST(SendQueueBeforeAuthentication, RefusesWithNotAuthenticated) {
    // This harness is only made ready, never authenticated.
    InteractiveHarness harness;
    harness.ready();
    auto submission = Submission::start(harness, {ping(1)}, false);
    EXPECT_EQ(sessionCode(submission->error), Code::notAuthenticated);
    // The refusal affects only this caller; the connection keeps running.
    EXPECT_FALSE(harness.runEnded);
}

// Moves and keep-warm are replaceable, while scrolls are not replaceable but are input and merge
// by summing. A ping is not bulky, while a pulled window catalog control message is.
TEST(MessageClassesTest, ClassifiesBySendQueueRules) {
    EXPECT_TRUE(isReplaceableControlMessage(input(moveEvent(1, 1))));
    EXPECT_TRUE(isReplaceableControlMessage(keepWarm()));
    EXPECT_FALSE(isReplaceableControlMessage(input(scrollEvent(1, 0))));
    EXPECT_TRUE(isInputControlMessage(input(scrollEvent(1, 0))));
    EXPECT_FALSE(isInputControlMessage(keepWarm()));
    EXPECT_FALSE(isBulkyControlMessage(ping(1)));
    EXPECT_TRUE(isBulkyControlMessage(
        control(olvista::ControlMessage::make<olvista::ControlMessage::Kind::pulledWindowCatalog>({}))));
}

}  // namespace
}  // namespace kestrand::testing
