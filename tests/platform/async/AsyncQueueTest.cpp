/*
 * Exercises AsyncQueue through a coroutine consumer that pops until the queue ends, fails, or its
 * count runs out. Each test pushes, finishes or fails the queue, then runs the io_context with
 * fakes::drain so that spawned coroutines make progress before the assertions. The cases cover
 * buffered versus awaited delivery, a failure delivered only after the buffered values, waiting
 * consumers served in arrival order, and a cancellation that leaves no stale waiter.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/AsyncQueue.hpp"
#include "platform/async/Task.hpp"
#include "tests/fakes/Drain.hpp"

namespace platform {
namespace {

// Pops until the end of the queue (or an error) and records everything seen.
struct Consumer {
    std::vector<int> values;
    bool ended = false;
    std::string error;
    bool cancelled = false;
};

// An empty optional from pop marks the end of the queue. std::system_error is caught first because
// it also derives from std::exception; it is classified through isCancellation.
asio::awaitable<void> consume(AsyncQueue<int>& queue, Consumer& consumer, int limit = 1000) {
    try {
        for (int i = 0; i < limit; ++i) {
            auto next = co_await queue.pop();
            if (!next) {
                consumer.ended = true;
                co_return;
            }
            consumer.values.push_back(*next);
        }
    } catch (const std::system_error& e) {
        consumer.cancelled = olvista::isCancellation(e);
    } catch (const std::exception& e) {
        consumer.error = e.what();
    }
}

TEST(AsyncQueueTest, DeliversInOrderBufferedAndWaitedForThenEnds) {
    asio::io_context context;
    AsyncQueue<int> queue;
    queue.push(1);
    queue.push(2);
    Consumer consumer;
    asio::co_spawn(context, consume(queue, consumer), asio::detached);
    // The two buffered values are delivered, after which the consumer waits inside pop.
    fakes::drain(context);
    EXPECT_EQ(consumer.values, (std::vector<int>{1, 2}));
    // This value goes to the consumer that is already waiting.
    queue.push(3);
    fakes::drain(context);
    queue.finish();
    // After finish, push refuses new values and returns false.
    EXPECT_FALSE(queue.push(4));
    fakes::drain(context);
    EXPECT_EQ(consumer.values, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(consumer.ended);
}

TEST(AsyncQueueTest, FailureComesAfterTheBufferedElements) {
    asio::io_context context;
    AsyncQueue<int> queue;
    queue.push(7);
    // The failure is queued behind 7, so 7 is delivered before the error.
    queue.fail(std::make_exception_ptr(std::runtime_error("peer gone")));
    Consumer consumer;
    asio::co_spawn(context, consume(queue, consumer), asio::detached);
    fakes::drain(context);
    EXPECT_EQ(consumer.values, (std::vector<int>{7}));
    EXPECT_EQ(consumer.error, "peer gone");
}

TEST(AsyncQueueTest, WaitingConsumersAreServedInArrivalOrder) {
    asio::io_context context;
    AsyncQueue<int> queue;
    Consumer first;
    Consumer second;
    // A limit of 1 makes each consumer take exactly one value, so the values received show which
    // consumer waited first.
    asio::co_spawn(context, consume(queue, first, 1), asio::detached);
    asio::co_spawn(context, consume(queue, second, 1), asio::detached);
    fakes::drain(context);
    queue.push(1);
    queue.push(2);
    fakes::drain(context);
    EXPECT_EQ(first.values, (std::vector<int>{1}));
    EXPECT_EQ(second.values, (std::vector<int>{2}));
}

TEST(AsyncQueueTest, CancelledConsumerLosesNothingAndLeavesNoWaiterBehind) {
    asio::io_context context;
    AsyncQueue<int> queue;
    Consumer cancelled;
    auto task = Task<void>::start(context, consume(queue, cancelled));
    fakes::drain(context);
    // Cancelling while suspended in pop must withdraw the wait; otherwise push(5) could be handed
    // to the finished coroutine and lost.
    task.cancel();
    fakes::drain(context);
    EXPECT_TRUE(cancelled.cancelled);

    queue.push(5);  // must not go to the cancelled consumer
    Consumer next;
    asio::co_spawn(context, consume(queue, next, 1), asio::detached);
    fakes::drain(context);
    EXPECT_EQ(next.values, (std::vector<int>{5}));
    EXPECT_TRUE(cancelled.values.empty());
}

}  // namespace
}  // namespace platform
