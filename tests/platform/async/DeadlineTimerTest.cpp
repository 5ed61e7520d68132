/*
 * Drives DeadlineTimer against a ManualClock, so time moves only when the test advances it. The
 * first test shows the action runs once when the deadline is reached, not a millisecond earlier,
 * and that the timer then reports disarmed. The second runs the same setup three ways. Rearming,
 * cancelling or destroying the timer must each keep the first action from running and leave no
 * sleep pending on the clock.
 */
#include <gtest/gtest.h>

#include "platform/async/DeadlineTimer.hpp"
#include "tests/fakes/Drain.hpp"
#include "tests/fakes/ManualClock.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTimerTest, FiresOnceAtTheDeadline) {
    asio::io_context context;
    fakes::ManualClock manual;
    DeadlineTimer timer;
    int fired = 0;
    timer.arm(context, manual.clock(), 100ms, [&] { ++fired; });
    fakes::drain(context);
    EXPECT_TRUE(timer.isArmed());
    // 99 ms is one short of the 100 ms deadline.
    manual.advance(99ms);
    fakes::drain(context);
    EXPECT_EQ(fired, 0);
    manual.advance(1ms);
    fakes::drain(context);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.isArmed());
}

TEST(DeadlineTimerTest, RearmCancelAndDestructionStopTheEarlierDeadline) {
    enum class Stop { rearm, cancel, destroy };
    // Each pass uses a fresh context and clock, so the three ways of stopping do not affect one
    // another.
    for (const auto stop : {Stop::rearm, Stop::cancel, Stop::destroy}) {
        asio::io_context context;
        fakes::ManualClock manual;
        int oldFired = 0;
        int newFired = 0;
        {
            DeadlineTimer timer;
            timer.arm(context, manual.clock(), 10ms, [&] { ++oldFired; });
            fakes::drain(context);
            if (stop == Stop::rearm) {
                timer.arm(context, manual.clock(), 30ms, [&] { ++newFired; });
            } else if (stop == Stop::cancel) {
                timer.cancel();
            }
            fakes::drain(context);
            // Advancing 30 ms passes both the old 10 ms deadline and the rearmed 30 ms one.
            manual.advance(30ms);
            if (stop == Stop::destroy) {
                // The sleep has ended but its action has not run yet: the owner leaving must still
                // fence it off.
            } else {
                fakes::drain(context);
            }
        }
        // This drain runs after the timer's scope has closed, so an action left over from
        // destruction would run here and be counted.
        fakes::drain(context);
        EXPECT_EQ(oldFired, 0);
        // Only the rearm pass has a live deadline, and it fires once.
        EXPECT_EQ(newFired, stop == Stop::rearm ? 1 : 0);
        EXPECT_EQ(manual.pendingSleeps(), 0u);
    }
}

}  // namespace
}  // namespace platform
