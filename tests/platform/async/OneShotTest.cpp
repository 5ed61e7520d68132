/*
 * Tests OneShot, a gate that delivers a single string or error to one waiter. expireAfter arms a
 * deadline on the manual clock that fails the gate with the given exception. A reply, a failure
 * and the expiry therefore race, only the first counts, and later resume or fail calls return
 * false. The tests also show that a reply sent before anyone waits is kept, and that cancelling
 * the waiter closes the gate.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <stdexcept>
#include <string>

#include "platform/async/OneShot.hpp"
#include "platform/async/Task.hpp"
#include "tests/fakes/Drain.hpp"
#include "tests/fakes/ManualClock.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

struct Result {
    bool done = false;
    std::optional<std::string> value;
    std::string error;
    bool cancelled = false;
};

// done is set on every path, so it shows that the coroutine ended.
asio::awaitable<void> waitFor(OneShot<std::string>& gate, Result& result) {
    try {
        result.value = co_await gate.wait();
    } catch (const std::system_error& e) {
        result.cancelled = olvista::isCancellation(e);
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    result.done = true;
}

enum class First { reply, error, expiry };

TEST(OneShotTest, ResumesExactlyOnceWithWhateverComesFirst) {
    for (const auto first : {First::reply, First::error, First::expiry}) {
        asio::io_context context;
        fakes::ManualClock manual;
        OneShot<std::string> gate;
        gate.expireAfter(context, manual.clock(), 500ms,
                         std::make_exception_ptr(std::runtime_error("expired")));
        Result result;
        asio::co_spawn(context, waitFor(gate, result), asio::detached);
        fakes::drain(context);
        EXPECT_FALSE(result.done);

        // In the expiry pass nothing is sent, so advancing 500 ms lets the deadline fire.
        if (first == First::reply) {
            EXPECT_TRUE(gate.resume(std::string("yes")));
        } else if (first == First::error) {
            EXPECT_TRUE(gate.fail(std::make_exception_ptr(std::runtime_error("refused"))));
        }
        // In the reply and error passes, the expiry that follows must not replace the outcome
        // already delivered.
        manual.advance(500ms);
        fakes::drain(context);
        // Everything after the first outcome is ignored.
        EXPECT_FALSE(gate.resume(std::string("late")));
        EXPECT_FALSE(gate.fail(std::make_exception_ptr(std::runtime_error("late"))));
        fakes::drain(context);

        ASSERT_TRUE(result.done);
        // Once an outcome is delivered, the gate no longer reports pending.
        EXPECT_FALSE(gate.isPending());
        switch (first) {
            case First::reply:
                EXPECT_EQ(result.value, "yes");
                break;
            case First::error:
                EXPECT_EQ(result.error, "refused");
                break;
            case First::expiry:
                EXPECT_EQ(result.error, "expired");
                break;
        }
        EXPECT_EQ(manual.pendingSleeps(), 0u);
    }
}

TEST(OneShotTest, ReplyBeforeTheWaitIsKept) {
    asio::io_context context;
    OneShot<std::string> gate;
    // A resume before any wait stores the value for the later waiter.
    gate.resume(std::string("early"));
    Result result;
    asio::co_spawn(context, waitFor(gate, result), asio::detached);
    fakes::drain(context);
    EXPECT_EQ(result.value, "early");
}

TEST(OneShotTest, CancelledWaiterEndsWithCancellationAndLaterReplyIsRefused) {
    asio::io_context context;
    OneShot<std::string> gate;
    Result result;
    auto task = Task<void>::start(context, waitFor(gate, result));
    fakes::drain(context);
    task.cancel();
    fakes::drain(context);
    EXPECT_TRUE(result.cancelled);
    // After the cancellation, the gate refuses a reply instead of storing it for no one.
    EXPECT_FALSE(gate.resume(std::string("too late")));
}

}  // namespace
}  // namespace platform
