/*
 * Exercises a one-shot gate where a suspended coroutine is resumed with a value or an exception by
 * whichever comes first: a reply, an expiry timer or a disconnect. Each test spawns a coroutine on
 * an io_context and drains it so the coroutine reaches its co_await. It then fires the competing
 * paths and drains again so the resumption runs. The tests check that a path arriving after the
 * resumption doesn't resume again, that an armed expiry leaves no pending sleep once the gate has
 * resumed, and that callers on several threads produce a single winner.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "shared/LockedHostAccessError.hpp"
#include "shared/LockedHostContinuationGate.hpp"
#include "tests/fakes/Drain.hpp"
#include "tests/fakes/ManualClock.hpp"

namespace kestrand {
namespace {

using namespace std::chrono_literals;

// Records what the awaiting coroutine saw. value holds a returned bool and error the what() text
// of a thrown exception. resumptions counts how often the body ran past the await, which every
// test expects to be 1.
struct Outcome {
    int resumptions = 0;
    std::optional<bool> value;
    std::string error;
};

// The coroutine captures the shared_ptr by value, so the gate stays alive while suspended. It
// takes outcome by reference, so outcome must outlive the context's run.
void await(asio::io_context& context, std::shared_ptr<LockedHostContinuationGate<bool>> gate,
           Outcome& outcome) {
    asio::co_spawn(
        context,
        [gate, &outcome]() -> asio::awaitable<void> {
            try {
                outcome.value = co_await gate->wait();
            } catch (const std::exception& error) {
                outcome.error = error.what();
            }
            ++outcome.resumptions;
        },
        asio::detached);
}

// Shared exception pointers for the two failure paths. The expiry one is a LockedHostAccessError,
// so its fixed text can be compared below.
const auto expiryError =
    std::make_exception_ptr(LockedHostAccessError(LockedHostAccessError::Code::loginWindowAgentUnavailable));
const auto disconnectError = std::make_exception_ptr(std::runtime_error("connection invalid"));

// Each case delivers the three paths in a different order; only the first one counts.
TEST(LockedHostContinuationGateTest, ExactlyOneResumptionWhateverComesFirst) {
    enum class Path { reply, expiry, disconnect };
    const std::vector<std::vector<Path>> orders = {
        {Path::reply, Path::expiry, Path::disconnect}, {Path::reply, Path::disconnect, Path::expiry},
        {Path::expiry, Path::reply, Path::disconnect}, {Path::expiry, Path::disconnect, Path::reply},
        {Path::disconnect, Path::reply, Path::expiry}, {Path::disconnect, Path::expiry, Path::reply},
    };
    for (const auto& order : orders) {
        asio::io_context context;
        fakes::ManualClock manual;
        auto gate = LockedHostContinuationGate<bool>::make();
        Outcome outcome;
        await(context, gate, outcome);
        // The expiry runs on the manual clock, so time moves only when the test advances it. The
        // 500ms here matches the advance in the expiry path, which is just enough to fire it.
        gate->armExpiry(context, manual.clock(), 500ms, expiryError);
        // Draining before any path fires lets the coroutine suspend in wait() and the expiry sleep
        // register on the clock.
        fakes::drain(context);
        for (const auto path : order) {
            switch (path) {
                case Path::reply:
                    gate->resumeReturning(true);
                    break;
                case Path::expiry:
                    manual.advance(500ms);
                    break;
                case Path::disconnect:
                    gate->resumeThrowing(disconnectError);
                    break;
            }
            // Drains after each path so its effect, including any cancelled sleep, has run before
            // the next path fires.
            fakes::drain(context);
        }
        EXPECT_EQ(outcome.resumptions, 1);
        switch (order.front()) {
            case Path::reply:
                EXPECT_EQ(outcome.value, true);
                break;
            case Path::expiry:
                EXPECT_EQ(outcome.error, "The login-window capture agent is unavailable.");
                break;
            case Path::disconnect:
                EXPECT_EQ(outcome.error, "connection invalid");
                break;
        }
        EXPECT_FALSE(gate->isWaiting());
        // Zero pending sleeps shows that, whichever path won, the expiry sleep was cleared rather
        // than left waiting on the clock.
        EXPECT_EQ(manual.pendingSleeps(), 0u) << "the expiry outlived the gate's resumption";
    }
}

TEST(LockedHostContinuationGateTest, ExpiryArmedAfterTheReplyDoesNothing) {
    asio::io_context context;
    fakes::ManualClock manual;
    auto gate = LockedHostContinuationGate<bool>::make();
    Outcome outcome;
    await(context, gate, outcome);
    // The reply arrives before the context has run the coroutine at all, so the gate must hold the
    // result until wait() is reached. An expiry armed afterwards must then register no sleep.
    EXPECT_TRUE(gate->resumeReturning(false));
    gate->armExpiry(context, manual.clock(), 500ms, expiryError);
    fakes::drain(context);
    EXPECT_EQ(manual.pendingSleeps(), 0u);
    manual.advance(1s);
    fakes::drain(context);
    EXPECT_EQ(outcome.resumptions, 1);
    EXPECT_EQ(outcome.value, false);
}

TEST(LockedHostContinuationGateTest, RepliesFromOtherThreadsResumeOnce) {
    asio::io_context context;
    auto gate = LockedHostContinuationGate<bool>::make();
    Outcome outcome;
    await(context, gate, outcome);
    // Drained first so the coroutine is already suspended before the threads race.
    fakes::drain(context);
    std::atomic<int> wins = 0;
    std::vector<std::thread> threads;
    for (int index = 0; index < 8; ++index) {
        threads.emplace_back([&, index] {
            // Odd indices reply and even ones throw, so both kinds of resumption compete. Each
            // call returns whether it won.
            const bool won = index % 2 ? gate->resumeReturning(true) : gate->resumeThrowing(disconnectError);
            wins += won ? 1 : 0;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    fakes::drain(context);
    // wins counts the threads whose call returned true; only one of the eight may win.
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(outcome.resumptions, 1);
}

TEST(LockedHostContinuationGateTest, NonthrowingGateResumesOnceFromReplyOrFallback) {
    asio::io_context context;
    auto gate = LockedHostNonthrowingContinuationGate::make();
    int resumptions = 0;
    asio::co_spawn(
        context,
        [gate, &resumptions]() -> asio::awaitable<void> {
            co_await gate->wait();
            ++resumptions;
        },
        asio::detached);
    fakes::drain(context);
    // The nonthrowing gate carries no value or error. resume() returns true only for the first
    // caller, so a second call, such as a fallback, is refused.
    EXPECT_TRUE(gate->resume());
    EXPECT_FALSE(gate->resume());
    fakes::drain(context);
    EXPECT_EQ(resumptions, 1);
}

}  // namespace
}  // namespace kestrand
