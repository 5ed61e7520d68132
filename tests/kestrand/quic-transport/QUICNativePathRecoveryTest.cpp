/*
 * Exercises a one-shot recovery timer, the path-satisfied check and an inbound stream queue whose
 * deliveries wait for their own release. The fixtures run all work on one io_context, and timers
 * read a manual clock, so each step happens only when a test settles the context or advances that
 * clock. The timer tests record which armed callbacks fire and in what order. The queue tests
 * launch its awaitables as tasks and inspect each task's completion, value or error.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-transport/QUICNativeInboundStreamQueue.hpp"
#include "kestrand/quic-transport/QUICNativePathRecovery.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/kestrand/quic-transport/TransportTestSupport.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using namespace std::chrono_literals;

struct RecoveryFixture : ::testing::Test {
    asio::io_context context;
    fakes::ManualClock manual;
    std::shared_ptr<QUICNativePathRecovery> recovery = QUICNativePathRecovery::make(context.get_executor());
    // Labels of fired callbacks, in firing order.
    std::vector<int> expired;

    void arm(int label) {
        // Every arm asks for the same 5 s delay, so a label's deadline is 5 s after the clock time
        // at which it was armed.
        recovery->arm(manual.clock(), 5s, [this, label] { expired.push_back(label); });
    }
    // Ready work runs before the clock moves, so pending arms are in place, and again after, so
    // that timers now due can fire.
    void advance(std::chrono::nanoseconds step) {
        settle(context);
        manual.advance(step);
        settle(context);
    }
};

// Traced: label 1 is due at 5 s. Arming 2 at 3 s leaves that deadline alone. Arming 3 at 5 s is
// due at 10 s.
TEST_F(RecoveryFixture, ArmingTwiceRunsOnceAtTheEndOfTheFirstDelay) {
    arm(1);
    advance(3s);
    arm(2);
    advance(2s);
    EXPECT_EQ(expired, std::vector<int>{1});
    arm(3);
    advance(5s);
    EXPECT_EQ(expired, (std::vector<int>{1, 3}));
}

// After the cancel at 2 s, label 2 is due at 7 s, so nothing fires at 5 s.
TEST_F(RecoveryFixture, CancelThenArmRunsOnlyTheSecondDeadline) {
    arm(1);
    advance(2s);
    recovery->cancel();
    arm(2);
    advance(3s);
    EXPECT_TRUE(expired.empty());
    advance(2s);
    EXPECT_EQ(expired, std::vector<int>{2});
}

// Arming after close neither schedules anything nor marks the timer armed.
TEST_F(RecoveryFixture, ClosedRecoveryNeverRuns) {
    arm(1);
    recovery->close();
    arm(2);
    advance(10s);
    EXPECT_TRUE(expired.empty());
    EXPECT_FALSE(recovery->isArmed());
}

// A missing path counts as unsatisfied, and so does any present status other than satisfied.
TEST(PathIsSatisfiedTest, OnlyAPresentSatisfiedPath) {
    platform::NetPath path;
    EXPECT_FALSE(pathIsSatisfied(std::nullopt));
    for (auto status :
         {platform::NetPath::Status::unsatisfied, platform::NetPath::Status::requiresConnection}) {
        path.status = status;
        EXPECT_FALSE(pathIsSatisfied(path));
    }
    path.status = platform::NetPath::Status::satisfied;
    EXPECT_TRUE(pathIsSatisfied(path));
}

struct QueueFixture : ::testing::Test {
    asio::io_context context;
    std::shared_ptr<QUICNativeInboundStreamQueue<int>> queue = QUICNativeInboundStreamQueue<int>::make();
};

// A deliver stays suspended until its own element's identifier is released, whatever order the
// releases come in.
TEST_F(QueueFixture, ArrivalsComeOldestFirstAndDeliveriesReturnOnTheirOwnRelease) {
    auto first = launch(context, queue->deliver(1));
    auto second = launch(context, queue->deliver(2));
    settle(context);
    auto a = launch(context, queue->next());
    settle(context);
    auto b = launch(context, queue->next());
    settle(context);
    ASSERT_TRUE(a->done && b->done);
    EXPECT_EQ((*a->value)->element, 1);
    EXPECT_EQ((*b->value)->element, 2);
    queue->release((*b->value)->identifier);
    settle(context);
    EXPECT_FALSE(first->done);
    EXPECT_TRUE(second->done);
    queue->release((*a->value)->identifier);
    settle(context);
    EXPECT_TRUE(first->done);
}

// Offer enqueues and returns true at once, so one element is left after a single next.
TEST_F(QueueFixture, OfferDoesNotWaitForTheRelease) {
    EXPECT_TRUE(queue->offer(7));
    EXPECT_TRUE(queue->offer(8));
    auto a = launch(context, queue->next());
    settle(context);
    EXPECT_EQ((*a->value)->element, 7);
    EXPECT_EQ(queue->queuedCount(), 1u);
}

// Finishing without an error gives the parked consumer an empty optional. Finishing with an
// exception passes that exception's code to the consumer.
TEST_F(QueueFixture, FinishEndsTheConsumerWithSuccessOrFailure) {
    auto parked = launch(context, queue->next());
    settle(context);
    queue->finish();
    settle(context);
    ASSERT_TRUE(parked->done && !parked->error);
    EXPECT_FALSE(parked->value->has_value());

    auto failing = QUICNativeInboundStreamQueue<int>::make();
    auto waiting = launch(context, failing->next());
    settle(context);
    failing->finish(
        std::make_exception_ptr(QUICNativeTransportError(QUICNativeTransportError::Code::closed)));
    settle(context);
    EXPECT_EQ(nativeCode(waiting->error), QUICNativeTransportError::Code::closed);
}

// Finish lets a queued delivery return. Later deliveries complete at once, offer returns false,
// and next yields nothing.
TEST_F(QueueFixture, DeliveryAfterFinishIsDroppedAndQueuedOnesReturn) {
    auto queued = launch(context, queue->deliver(1));
    settle(context);
    queue->finish();
    settle(context);
    EXPECT_TRUE(queued->done);
    auto late = launch(context, queue->deliver(2));
    settle(context);
    EXPECT_TRUE(late->done);
    EXPECT_FALSE(queue->offer(3));
    auto next = launch(context, queue->next());
    settle(context);
    EXPECT_FALSE(next->value->has_value());
}

// Only one next may wait at a time. The refused one fails, and the first still receives the next
// element.
TEST_F(QueueFixture, SecondConsumerIsRefused) {
    auto first = launch(context, queue->next());
    auto second = launch(context, queue->next());
    settle(context);
    EXPECT_EQ(nativeCode(second->error), QUICNativeTransportError::Code::duplicateConsumer);
    EXPECT_FALSE(first->done);
    queue->offer(4);
    settle(context);
    EXPECT_EQ((*first->value)->element, 4);
}

// Cancelling a waiting delivery ends that task but keeps its element for the consumer.
TEST_F(QueueFixture, CancelledDeliveryLeavesItsElementQueued) {
    auto delivery = launch(context, queue->deliver(5));
    settle(context);
    delivery->task.cancel();
    settle(context);
    EXPECT_TRUE(delivery->done);
    auto next = launch(context, queue->next());
    settle(context);
    EXPECT_EQ((*next->value)->element, 5);
    queue->release((*next->value)->identifier);
}

}  // namespace
}  // namespace kestrand
