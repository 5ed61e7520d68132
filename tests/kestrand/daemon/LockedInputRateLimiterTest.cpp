/*
 * Tests LockedInputRateLimiter with its session settings as a token bucket. The tests cover burst
 * sizes per event kind, refill at 180 tokens per second up to the cap, the bookkeeping of the
 * first admission, kinds that are always refused and a clock that moves backwards. Times are
 * passed in as nanoseconds, so every case is deterministic.
 */
#include <gtest/gtest.h>

#include "kestrand/daemon/LockedInputRateLimiter.hpp"

namespace kestrand {
namespace {

using olvista::InputEvent;

const InputEvent press = InputEvent::Key{4, true, {}, std::nullopt};
const InputEvent release = InputEvent::Key{4, false, {}, std::nullopt};
const InputEvent move = InputEvent::MouseMove{1, 1, {}};
const InputEvent scroll =
    InputEvent::Scroll{0, 1, 1, 1, {}, InputEvent::Scroll::Phase::changed, false, std::nullopt};
const InputEvent magnify = InputEvent::Magnify{0.1, 1, 1, {}, InputEvent::Magnify::Phase::changed};
const InputEvent action = InputEvent::SystemAction::mute;
// Nanoseconds in one second; admit and refill take times in nanoseconds.
constexpr std::uint64_t second = 1'000'000'000;

LockedInputRateLimiter sessionLimiter() {
    return LockedInputRateLimiter::make(LockedInputRateLimiter::sessionCapacity,
                                        LockedInputRateLimiter::sessionRefillPerNanosecond);
}

// Against a 240-token bucket the bursts imply costs of 1 per press (240), 0.25 per move (960) and
// 0.5 per scroll (480). Once the bucket is empty the same kind is refused, but a key release still
// passes.
TEST(LockedInputRateLimiterTest, BurstsByEventKind) {
    for (const auto& [event, burst] :
         std::vector<std::pair<InputEvent, int>>{{press, 240}, {move, 960}, {scroll, 480}}) {
        auto limiter = sessionLimiter();
        for (int index = 0; index < burst; ++index) {
            ASSERT_TRUE(limiter.admit(event, 5 * second)) << index;
        }
        EXPECT_FALSE(limiter.admit(event, 5 * second));
        EXPECT_TRUE(limiter.admit(release, 5 * second)) << "a release is free";
    }
}

TEST(LockedInputRateLimiterTest, RefillsAtOneHundredEightyPerSecond) {
    auto limiter = sessionLimiter();
    // All presses use one instant, so no refill happens and the bucket empties exactly.
    for (int index = 0; index < 240; ++index) {
        limiter.admit(press, 10 * second);
    }
    EXPECT_FALSE(limiter.admit(press, 10 * second));
    // 1/180 s, rounded up to a whole nanosecond.
    EXPECT_TRUE(limiter.admit(press, 10 * second + 5'555'556));
    // The one refilled token is spent and no time has passed, so nothing is left.
    EXPECT_FALSE(limiter.admit(press, 10 * second + 5'555'556));
}

// The first admit only sets the timestamp to 77 and takes one token from the full 240, with no
// refill credited for the time before it.
TEST(LockedInputRateLimiterTest, FirstAdmissionDrawsFromTheFullBucketWithoutRefill) {
    auto limiter = sessionLimiter();
    EXPECT_TRUE(limiter.admit(press, 77));
    EXPECT_EQ(limiter.lastRefillNanoseconds, 77u);
    EXPECT_DOUBLE_EQ(limiter.availableTokens, 239);
}

// System actions and magnify are refused at any time. The limiter still equals its earlier copy
// after the magnify call, so a refused magnify does not even refill, and an ended magnify phase is
// refused too.
TEST(LockedInputRateLimiterTest, SystemActionsAndMagnifyNeverPass) {
    auto limiter = sessionLimiter();
    EXPECT_FALSE(limiter.admit(action, 1));
    EXPECT_FALSE(limiter.admit(action, 1000 * second));
    const auto before = limiter;
    EXPECT_FALSE(limiter.admit(magnify, 2000 * second));
    EXPECT_EQ(limiter, before) << "magnify must not refill";
    EXPECT_FALSE(limiter.admit(InputEvent::Magnify{0, 1, 1, {}, InputEvent::Magnify::Phase::ended}, 1));
}

// A refill to an earlier time changes neither tokens nor timestamp, and an equal time adds
// nothing. One second adds 180 tokens, and nine more seconds would add 1620, but the bucket stops
// at 240.
TEST(LockedInputRateLimiterTest, ClockGoingBackwardsAddsNothing) {
    auto limiter = sessionLimiter();
    limiter.availableTokens = 0;
    limiter.lastRefillNanoseconds = 10 * second;
    limiter.refill(9 * second);
    EXPECT_EQ(limiter.availableTokens, 0);
    EXPECT_EQ(limiter.lastRefillNanoseconds, 10 * second);
    limiter.refill(10 * second);
    EXPECT_EQ(limiter.availableTokens, 0);
    limiter.refill(11 * second);
    EXPECT_DOUBLE_EQ(limiter.availableTokens, 180);
    limiter.refill(20 * second);
    EXPECT_DOUBLE_EQ(limiter.availableTokens, 240);
}

}  // namespace
}  // namespace kestrand
