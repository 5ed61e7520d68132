/*
 * Exercises Task<T>, a started coroutine whose single result any number of awaiters can collect,
 * along with its CancellationToken and the ScopedTask owner. Each test builds an io_context and
 * starts a body that usually sleeps on a ManualClock. It drives the body by draining the context
 * and advancing the manual clock, and reads the end through Outcome records filled by detached
 * recordResult or recordVoidResult coroutines. Cancel is shown to interrupt the pending sleep, to
 * run onCancel actions once, and to stay local to the cancelled task. finished() waits for the
 * task's end even when its own awaiter is cancelled.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <stdexcept>

#include "platform/async/Task.hpp"
#include "tests/fakes/Drain.hpp"
#include "tests/fakes/ManualClock.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Records how an awaited task result ended.
template <class T>
struct Outcome {
    // Set last by the recording coroutines, after the value or error, so it stays false while the
    // awaiter is still suspended.
    bool done = false;
    std::optional<T> value;
    // Cancellation reaches the awaiter as a system_error, kept here by copy; any other
    // std::exception is reduced to its message in otherError.
    std::optional<std::system_error> systemError;
    std::string otherError;
};

// Coroutines take what they use as parameters: a capturing coroutine lambda would read its
// captures from a closure object that is gone once co_spawn returns.
template <class T>
asio::awaitable<void> recordResult(Task<T> task, Outcome<T>& outcome) {
    try {
        // monostate stands for a result with no value, so the co_await is made only for its
        // completion or its exception.
        if constexpr (std::is_same_v<T, std::monostate>) {
            co_await task.result();
        } else {
            outcome.value = co_await task.result();
        }
    } catch (const std::system_error& e) {
        outcome.systemError = e;
    } catch (const std::exception& e) {
        outcome.otherError = e.what();
    }
    outcome.done = true;
}

// outcome is held by reference through the spawned coroutine, so it must outlive every drain of
// the context that can resume it.
template <class T>
void await(asio::io_context& context, Task<T> task, Outcome<T>& outcome) {
    asio::co_spawn(context, recordResult(std::move(task), outcome), asio::detached);
}

// Task<void> counterpart of recordResult; only system_error is caught, which is what the
// cancellation test expects to see.
asio::awaitable<void> recordVoidResult(Task<void> task, Outcome<std::monostate>& outcome) {
    try {
        co_await task.result();
    } catch (const std::system_error& e) {
        outcome.systemError = e;
    }
    outcome.done = true;
}

TEST(TaskTest, ResultIsDeliveredToEveryAwaiterBeforeAndAfterCompletion) {
    asio::io_context context;
    fakes::ManualClock manual;
    auto clock = manual.clock();
    // The body is an immediately invoked coroutine lambda that takes the clock as a parameter, per
    // the rule above recordResult; start receives the awaitable it returns.
    auto task = Task<int>::start(context, [](olvista::ProtocolClock clock) -> asio::awaitable<int> {
        co_await clock.sleep(10ms);
        co_return 42;
    }(clock));
    Outcome<int> early;
    await(context, task, early);
    fakes::drain(context);
    EXPECT_FALSE(task.isFinished());
    EXPECT_FALSE(early.done);

    // Advancing exactly the 10ms slept releases the body; the following drain lets both the task
    // and the early awaiter finish.
    manual.advance(10ms);
    fakes::drain(context);
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(early.value, 42);

    // An awaiter attached after completion gets the same 42, so the result is kept in the task
    // rather than handed to a single awaiter.
    Outcome<int> late;
    await(context, task, late);
    fakes::drain(context);
    EXPECT_EQ(late.value, 42);
}

TEST(TaskTest, ErrorOfTheBodyIsRethrownToTheAwaiter) {
    asio::io_context context;
    // The throw comes before any suspension; the unreachable co_return only makes the lambda a
    // coroutine.
    auto task = Task<int>::start(context, []() -> asio::awaitable<int> {
        throw std::runtime_error("broken");
        co_return 0;
    }());
    Outcome<int> outcome;
    await(context, task, outcome);
    fakes::drain(context);
    // runtime_error is not a system_error, so its message lands in otherError.
    EXPECT_EQ(outcome.otherError, "broken");
}

TEST(TaskTest, CancelInterruptsTheAwaitedOperationAndRunsCancellationActions) {
    asio::io_context context;
    fakes::ManualClock manual;
    auto clock = manual.clock();
    int actions = 0;
    bool sawFlag = false;
    // The outer lambda is not a coroutine: it only forwards the token and its captures as
    // parameters to the inner coroutine lambda, so the coroutine frame never reads the closure.
    auto task = Task<void>::startWithToken(context, [&](CancellationToken token) -> asio::awaitable<void> {
        return [](CancellationToken token, olvista::ProtocolClock clock, int& actions,
                  bool& sawFlag) -> asio::awaitable<void> {
            // The registration lives in the coroutine frame until the body ends, so the action
            // stays registered throughout the sleep.
            auto registration = token.onCancel([&actions] { ++actions; });
            try {
                co_await clock.sleep(1h);
            } catch (const std::system_error&) {
                // Read inside the catch to show the token already reports cancellation when the
                // interrupted sleep throws; rethrowing carries the error on to the awaiter.
                sawFlag = token.isCancelled();
                throw;
            }
        }(token, clock, actions, sawFlag);
    });
    Outcome<std::monostate> outcome;
    asio::co_spawn(context, recordVoidResult(task, outcome), asio::detached);
    fakes::drain(context);
    // One pending sleep proves the body reached its wait before cancel is called.
    EXPECT_EQ(manual.pendingSleeps(), 1u);

    task.cancel();
    task.cancel();  // a second cancel changes nothing
    fakes::drain(context);
    EXPECT_TRUE(task.isCancelled());
    EXPECT_TRUE(task.isFinished());
    // Two cancel calls and a count of 1: the registered action runs once.
    EXPECT_EQ(actions, 1);
    EXPECT_TRUE(sawFlag);
    ASSERT_TRUE(outcome.systemError);
    EXPECT_TRUE(olvista::isCancellation(*outcome.systemError));
    EXPECT_EQ(manual.pendingSleeps(), 0u);
}

// cancel is called before any drain, so the body has not run yet; it still starts from the top,
// and its first sleep throws a cancellation error that the body catches itself.
TEST(TaskTest, BodyOfATaskCancelledBeforeItStartsRunsAndSeesTheCancellationAtItsFirstWait) {
    asio::io_context context;
    fakes::ManualClock manual;
    bool started = false;
    bool sawCancellation = false;
    auto task = Task<void>::start(
        context, [](olvista::ProtocolClock clock, bool& started, bool& saw) -> asio::awaitable<void> {
            started = true;
            try {
                co_await clock.sleep(1h);
            } catch (const std::system_error& e) {
                saw = olvista::isCancellation(e);
            }
        }(manual.clock(), started, sawCancellation));
    task.cancel();
    fakes::drain(context);
    EXPECT_TRUE(task.isFinished());
    EXPECT_TRUE(started);
    EXPECT_TRUE(sawCancellation);
    EXPECT_EQ(manual.pendingSleeps(), 0u);
}

TEST(TaskTest, ActionRegisteredAfterCancelRunsAtOnceAndARemovedOneNever) {
    asio::io_context context;
    auto task = Task<void>::start(context, []() -> asio::awaitable<void> { co_return; }());
    int removedRuns = 0;
    {
        // The registration is destroyed at the end of this block, before cancel, so its action is
        // removed and must not run.
        auto registration = task.token().onCancel([&] { ++removedRuns; });
    }
    task.cancel();
    int lateRuns = 0;
    // Registering on an already cancelled token runs the action synchronously inside onCancel, as
    // the count of 1 before any drain shows.
    auto late = task.token().onCancel([&] { ++lateRuns; });
    EXPECT_EQ(lateRuns, 1);
    EXPECT_EQ(removedRuns, 0);
    fakes::drain(context);
}

TEST(TaskTest, CancellingTheAwaiterLeavesTheTaskRunning) {
    asio::io_context context;
    fakes::ManualClock manual;
    auto task = Task<int>::start(context, [](olvista::ProtocolClock clock) -> asio::awaitable<int> {
        co_await clock.sleep(5ms);
        co_return 7;
    }(manual.clock()));
    // The awaiter is a separate Task whose body only awaits task.result().
    auto awaiter = Task<int>::start(
        context, [](Task<int> t) -> asio::awaitable<int> { co_return co_await t.result(); }(task));
    fakes::drain(context);
    // Cancelling the awaiter ends it but does not reach the awaited task, which keeps sleeping and
    // later still delivers 7.
    awaiter.cancel();
    fakes::drain(context);
    EXPECT_TRUE(awaiter.isFinished());
    EXPECT_FALSE(task.isFinished());
    manual.advance(5ms);
    fakes::drain(context);
    Outcome<int> outcome;
    await(context, task, outcome);
    fakes::drain(context);
    EXPECT_EQ(outcome.value, 7);
}

// What a teardown does: waits for the end of a task, is cancelled meanwhile (before and while it
// waits), and still reaches its next step only after the task has ended, then sees its cancellation.
asio::awaitable<void> waitThroughCancellation(Task<int> task, std::vector<std::string>* steps) {
    // Unlike result(), finished() does not rethrow the task's failure, so the body's runtime_error
    // never reaches this coroutine.
    co_await task.finished();
    steps->push_back(task.isFinished() ? "after the end" : "too early");
    // Read after finished() resumed, to show that a cancellation delivered during the wait was not
    // cleared.
    auto state = co_await asio::this_coro::cancellation_state;
    steps->push_back(state.cancelled() != asio::cancellation_type::none ? "still cancelled" : "forgotten");
    // The awaiter's own setting is back: the next await of a cancelled coroutine throws.
    try {
        co_await task.result();
        steps->push_back("awaited");
    } catch (const std::system_error&) {
        steps->push_back("threw");
    }
}

TEST(TaskTest, FinishedWaitsForTheEndWhateverHappensToTheAwaiter) {
    // In the first pass the awaiter is cancelled only while it waits; in the second it is also
    // cancelled before its first drain, so before it reaches finished().
    for (const bool cancelledBeforeWaiting : {false, true}) {
        SCOPED_TRACE(cancelledBeforeWaiting ? "cancelled before it waits" : "cancelled while it waits");
        asio::io_context context;
        fakes::ManualClock manual;
        auto task = Task<int>::start(context, [](olvista::ProtocolClock clock) -> asio::awaitable<int> {
            co_await clock.sleep(5ms);
            // The task fails on its own after the sleep; the awaiter's steps must not reflect that
            // failure.
            throw std::runtime_error("the task's own failure is not the awaiter's");
        }(manual.clock()));
        std::vector<std::string> steps;
        auto awaiter = Task<void>::start(context, waitThroughCancellation(task, &steps));
        if (cancelledBeforeWaiting) {
            awaiter.cancel();
        }
        fakes::drain(context);
        awaiter.cancel();
        fakes::drain(context);
        // While the task still sleeps, the cancelled awaiter has recorded nothing and has not
        // finished.
        EXPECT_TRUE(steps.empty());
        EXPECT_FALSE(awaiter.isFinished());
        manual.advance(5ms);
        fakes::drain(context);
        EXPECT_EQ(steps, (std::vector<std::string>{"after the end", "still cancelled", "threw"}));
        EXPECT_TRUE(awaiter.isFinished());
    }
}

TEST(TaskTest, ScopedTaskCancelsWhenItsOwnerLetsGo) {
    asio::io_context context;
    fakes::ManualClock manual;
    Task<void> observed;
    {
        // The task's body is the clock's sleep awaitable itself; leaving the block destroys the
        // ScopedTask, which cancels that task.
        ScopedTask<void> scoped(Task<void>::start(context, manual.clock().sleep(1h)));
        // A Task copy taken out of the scope stays usable after the ScopedTask is gone, for
        // observing the cancellation.
        observed = scoped.get();
        fakes::drain(context);
        EXPECT_EQ(manual.pendingSleeps(), 1u);
    }
    fakes::drain(context);
    EXPECT_TRUE(observed.isCancelled());
    EXPECT_TRUE(observed.isFinished());
    EXPECT_EQ(manual.pendingSleeps(), 0u);
}

}  // namespace
}  // namespace platform
