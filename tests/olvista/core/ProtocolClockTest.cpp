/*
 * Tests ProtocolClock, a copyable pairing of a nanosecond "now" reading with an awaitable sleep.
 * It is checked in three forms: the shared continuous clock, a fake ManualClock moved forward by
 * hand, and a clock built from arbitrary callables. SleepProbe spawns a sleep on an io_context and
 * records how it ended. Tests can then see whether the sleep finished, was cancelled through the
 * bound cancellation signal, or is still pending after the context is drained.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <system_error>

#include "olvista/core/ProtocolClock.hpp"
#include "tests/fakes/Drain.hpp"
#include "tests/fakes/ManualClock.hpp"

namespace olvista {
namespace {

using namespace std::chrono_literals;

// Reads CLOCK_MONOTONIC directly as nanoseconds, giving a reference independent of ProtocolClock
// to bound its readings.
std::uint64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Runs `sleep` on a fresh coroutine and records how it ended: nullopt while still running.
struct SleepProbe {
    std::optional<std::error_code> outcome;  // empty error_code = finished normally
    asio::cancellation_signal signal;

    // The cancellation slot is bound to the completion token so that signal.emit reaches the
    // sleeping coroutine.
    void start(asio::io_context& context, const ProtocolClock& clock, ProtocolClock::Duration duration) {
        asio::co_spawn(context, clock.sleep(duration),
                       asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr error) {
                           // Set first so that a normal finish is recorded as an empty (false)
                           // error_code; a thrown system_error then overwrites it with its code.
                           outcome = std::error_code();
                           if (error) {
                               try {
                                   std::rethrow_exception(error);
                               } catch (const std::system_error& e) {
                                   outcome = e.code();
                               }
                           }
                       }));
    }
};

// 1,000 back-to-back readings must never go down and must fall between two CLOCK_MONOTONIC reads;
// continuous() must also hand out the same object each time.
TEST(ProtocolClockTest, ContinuousNowIsMonotonicUptimeAndNeverDecreases) {
    const auto& clock = ProtocolClock::continuous();
    const auto before = monotonicNow();
    std::uint64_t previous = clock.nowNanoseconds();
    for (int i = 0; i < 1000; ++i) {
        const auto reading = clock.nowNanoseconds();
        ASSERT_GE(reading, previous);
        previous = reading;
    }
    EXPECT_GE(previous, before);
    EXPECT_LE(previous, monotonicNow());
    EXPECT_EQ(&ProtocolClock::continuous(), &clock);
}

TEST(ProtocolClockTest, ContinuousSleepEndsAfterTheDuration) {
    asio::io_context context;
    SleepProbe probe;
    const auto start = monotonicNow();
    probe.start(context, ProtocolClock::continuous(), 2ms);
    context.run();
    ASSERT_TRUE(probe.outcome.has_value());
    EXPECT_FALSE(*probe.outcome);
    // 2 ms is 2,000,000 ns of real monotonic time.
    EXPECT_GE(monotonicNow() - start, 2'000'000u);
}

TEST(ProtocolClockTest, ContinuousSleepOfZeroOrLessReturnsAtOnce) {
    // Zero and negative durations both complete normally on the first run.
    for (const auto duration : {0ns, -5ns}) {
        asio::io_context context;
        SleepProbe probe;
        probe.start(context, ProtocolClock::continuous(), duration);
        context.run();
        ASSERT_TRUE(probe.outcome.has_value());
        EXPECT_FALSE(*probe.outcome);
    }
}

// Both clocks must report cancellation the same way: the generic-category ECANCELED, which is what
// std::errc::operation_canceled compares equal to.
TEST(ProtocolClockTest, CancelledSleepFailsWithTheCancellationError) {
    fakes::ManualClock manual;
    struct Case {
        const char* name;
        ProtocolClock clock;
    };
    for (const auto& [name, clock] :
         {Case{"continuous", ProtocolClock::continuous()}, Case{"manual", manual.clock()}}) {
        SCOPED_TRACE(name);
        asio::io_context context;
        SleepProbe probe;
        probe.start(context, clock, 1h);
        fakes::drain(context);
        EXPECT_FALSE(probe.outcome.has_value());
        probe.signal.emit(asio::cancellation_type::terminal);
        context.run();
        ASSERT_TRUE(probe.outcome.has_value());
        EXPECT_EQ(*probe.outcome, std::errc::operation_canceled);
        EXPECT_EQ(probe.outcome->value(), ECANCELED);
        EXPECT_EQ(probe.outcome->category(), std::generic_category());
    }
    // Cancelled manual sleeps must be removed, not left waiting on the fake clock.
    EXPECT_EQ(manual.pendingSleeps(), 0u);
}

TEST(ProtocolClockTest, EnormousSleepSaturatesInsteadOfWrappingAround) {
    asio::io_context context;
    SleepProbe probe;
    // Adding Duration::max to the current time would overflow; the sleep must still be pending
    // after the drain rather than ending at once.
    probe.start(context, ProtocolClock::continuous(), ProtocolClock::Duration::max());
    fakes::drain(context);
    EXPECT_FALSE(probe.outcome.has_value()) << "a wrapped deadline would have ended the sleep at once";
    probe.signal.emit(asio::cancellation_type::terminal);
    context.run();
    EXPECT_EQ(*probe.outcome, std::errc::operation_canceled);
}

TEST(ProtocolClockTest, ManualSleepEndsOnlyWhenTimeReachesTheDeadline) {
    // The manual clock starts at 1,000 ns, so the two sleeps have deadlines at 1,010 and 1,020,
    // and nextDeadline reports the earlier one.
    fakes::ManualClock manual(1'000);
    const auto clock = manual.clock();
    asio::io_context context;
    SleepProbe early;
    SleepProbe late;
    early.start(context, clock, 10ns);
    late.start(context, clock, 20ns);
    fakes::drain(context);
    EXPECT_EQ(manual.pendingSleeps(), 2u);
    EXPECT_EQ(manual.nextDeadline(), 1'010u);

    // At 1,009 ns the early deadline is not yet reached.
    manual.advance(9ns);
    fakes::drain(context);
    EXPECT_FALSE(early.outcome.has_value());

    // Reaching 1,010 ns exactly is enough to end the early sleep, so a deadline fires when time
    // equals it.
    manual.advance(1ns);
    fakes::drain(context);
    ASSERT_TRUE(early.outcome.has_value());
    EXPECT_FALSE(*early.outcome);
    EXPECT_FALSE(late.outcome.has_value());
    EXPECT_EQ(clock.nowNanoseconds(), 1'010u);

    // One large step past the late deadline fires it, leaving nothing pending.
    manual.advance(1h);
    fakes::drain(context);
    ASSERT_TRUE(late.outcome.has_value());
    EXPECT_EQ(manual.pendingSleeps(), 0u);
}

TEST(ProtocolClockTest, ClockBuiltFromACounterAndANoOpSleepIsDeterministic) {
    std::uint64_t counter = 0;
    int sleeps = 0;
    // Each read adds 5 to the shared counter; both lambdas capture by reference.
    const ProtocolClock clock([&counter] { return counter += 5; },
                              [&sleeps](ProtocolClock::Duration) -> asio::awaitable<void> {
                                  ++sleeps;
                                  co_return;
                              });
    const ProtocolClock copy = clock;
    EXPECT_EQ(clock.nowNanoseconds(), 5u);
    // The copy drives the same counter, so its first read continues from 5 to 10.
    EXPECT_EQ(copy.nowNanoseconds(), 10u);

    asio::io_context context;
    SleepProbe probe;
    // The injected sleep ignores the hour and returns at once, so run() ends with a normal outcome
    // and one call counted.
    probe.start(context, copy, 1h);
    context.run();
    EXPECT_FALSE(*probe.outcome);
    EXPECT_EQ(sleeps, 1);
}

// A null now-function or a null sleep-function is rejected with std::invalid_argument at
// construction.
TEST(ProtocolClockTest, RefusesAMissingOperation) {
    EXPECT_THROW(ProtocolClock(nullptr, [](ProtocolClock::Duration) -> asio::awaitable<void> { co_return; }),
                 std::invalid_argument);
    EXPECT_THROW(ProtocolClock([] { return std::uint64_t{0}; }, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace olvista
