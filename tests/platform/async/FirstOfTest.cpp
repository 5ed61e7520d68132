/*
 * Tests firstOf, which races two awaitables and yields a variant whose index says which side
 * finished first. It also tests withTimeout, which is built on it. valueAfter sleeps on the manual
 * clock and records whether its sleep was cancelled, and failAfter throws after its sleep. This
 * lets each test check that the losing side was cancelled and that no sleep is left pending.
 * Results are read by spawning a coroutine that awaits Task::result and then draining the context
 * again.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <stdexcept>

#include "platform/async/FirstOf.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Timeout.hpp"
#include "tests/fakes/Drain.hpp"
#include "tests/fakes/ManualClock.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using olvista::ProtocolClock;

// After noting the cancellation, the error is rethrown so the race still sees this side end with
// it.
asio::awaitable<int> valueAfter(ProtocolClock clock, std::chrono::milliseconds delay, int value,
                                bool& cancelled) {
    try {
        co_await clock.sleep(delay);
    } catch (const std::system_error& e) {
        cancelled = olvista::isCancellation(e);
        throw;
    }
    co_return value;
}

asio::awaitable<void> failAfter(ProtocolClock clock, std::chrono::milliseconds delay) {
    co_await clock.sleep(delay);
    throw std::runtime_error("lost the line");
}

TEST(FirstOfTest, FirstToFinishWinsAndTheLoserIsCancelled) {
    struct Case {
        std::chrono::milliseconds a, b;
        std::size_t winner;
    };
    // The two cases swap the delays. winner is the expected variant index, 0 for the first
    // argument.
    for (const auto& c : {Case{1ms, 5ms, 0}, Case{5ms, 1ms, 1}}) {
        asio::io_context context;
        fakes::ManualClock manual;
        bool cancelledA = false;
        bool cancelledB = false;
        // Both sides produce int, so only the variant index, not the type, tells who won.
        auto race = Task<std::variant<int, int>>::start(
            context, firstOf(valueAfter(manual.clock(), c.a, 10, cancelledA),
                             valueAfter(manual.clock(), c.b, 20, cancelledB)));
        fakes::drain(context);
        // Advancing to the shorter delay lets exactly one side finish.
        manual.advance(std::min(c.a, c.b));
        fakes::drain(context);
        ASSERT_TRUE(race.isFinished());
        EXPECT_EQ(manual.pendingSleeps(), 0u) << "the loser must not be left sleeping";
        // Only the loser sees a cancellation; the winner finished normally.
        EXPECT_EQ(c.winner == 0 ? cancelledB : cancelledA, true);
        EXPECT_EQ(c.winner == 0 ? cancelledA : cancelledB, false);
        std::optional<std::variant<int, int>> result;
        // The lambda is invoked at once with race and result, and the coroutine it returns is what
        // co_spawn runs.
        asio::co_spawn(
            context,
            [](Task<std::variant<int, int>> t, std::optional<std::variant<int, int>>& out)
                -> asio::awaitable<void> { out = co_await t.result(); }(race, result),
            asio::detached);
        fakes::drain(context);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->index(), c.winner);
        EXPECT_EQ(c.winner == 0 ? std::get<0>(*result) : std::get<1>(*result), c.winner == 0 ? 10 : 20);
    }
}

TEST(FirstOfTest, AnErrorThatComesFirstWinsToo) {
    asio::io_context context;
    fakes::ManualClock manual;
    bool cancelled = false;
    // A side that returns void appears in the variant as std::monostate.
    auto race = Task<std::variant<std::monostate, int>>::start(
        context, firstOf(failAfter(manual.clock(), 1ms), valueAfter(manual.clock(), 5ms, 1, cancelled)));
    fakes::drain(context);
    manual.advance(1ms);
    fakes::drain(context);
    ASSERT_TRUE(race.isFinished());
    // A winning error still cancels the other side, and it surfaces from result() as the thrown
    // exception.
    EXPECT_TRUE(cancelled);
    std::string error;
    asio::co_spawn(
        context,
        [](auto t, std::string& out) -> asio::awaitable<void> {
            try {
                co_await t.result();
            } catch (const std::exception& e) {
                out = e.what();
            }
        }(race, error),
        asio::detached);
    fakes::drain(context);
    EXPECT_EQ(error, "lost the line");
}

TEST(FirstOfTest, CancellingTheRaceCancelsBothSides) {
    asio::io_context context;
    fakes::ManualClock manual;
    bool cancelledA = false;
    bool cancelledB = false;
    auto race =
        Task<std::variant<int, int>>::start(context, firstOf(valueAfter(manual.clock(), 1h, 1, cancelledA),
                                                             valueAfter(manual.clock(), 1h, 2, cancelledB)));
    fakes::drain(context);
    // Both sides are asleep before the race is cancelled.
    EXPECT_EQ(manual.pendingSleeps(), 2u);
    race.cancel();
    fakes::drain(context);
    EXPECT_TRUE(race.isFinished());
    EXPECT_TRUE(cancelledA);
    EXPECT_TRUE(cancelledB);
    EXPECT_EQ(manual.pendingSleeps(), 0u);
}

TEST(FirstOfTest, WithTimeoutReturnsTheResultOrTimesOut) {
    // 2 ms finishes inside the 10 ms limit; 20 ms does not, so the timeout wins.
    for (const auto delay : {2ms, 20ms}) {
        asio::io_context context;
        fakes::ManualClock manual;
        bool cancelled = false;
        auto task = Task<int>::start(
            context, withTimeout(manual.clock(), 10ms, valueAfter(manual.clock(), delay, 5, cancelled)));
        fakes::drain(context);
        manual.advance(10ms);
        fakes::drain(context);
        std::optional<int> value;
        std::optional<AsyncError::Code> code;
        asio::co_spawn(
            context,
            [](Task<int> t, std::optional<int>& v,
               std::optional<AsyncError::Code>& c) -> asio::awaitable<void> {
                try {
                    v = co_await t.result();
                } catch (const AsyncError& e) {
                    c = e.code;
                }
            }(task, value, code),
            asio::detached);
        fakes::drain(context);
        if (delay < 10ms) {
            EXPECT_EQ(value, 5);
        } else {
            // The timeout surfaces as AsyncError timedOut, and the inner sleep is cancelled.
            EXPECT_EQ(code, AsyncError::Code::timedOut);
            EXPECT_TRUE(cancelled);
        }
        // In both cases nothing is left asleep, because the winner cancels the other side.
        EXPECT_EQ(manual.pendingSleeps(), 0u);
    }
}

}  // namespace
}  // namespace platform
