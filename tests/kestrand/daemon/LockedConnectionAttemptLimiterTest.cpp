#include <gtest/gtest.h>

#include "kestrand/daemon/LockedConnectionAttemptLimiter.hpp"

namespace kestrand {
namespace {

constexpr std::uint64_t second = 1'000'000'000;
constexpr std::uint64_t window = LockedConnectionAttemptLimiter::failureWindowNanoseconds;

TEST(LockedConnectionAttemptLimiterTest, EightFailuresInAMinuteBlockUntilTheOldestExpires) {
    LockedConnectionAttemptLimiter limiter;
    const std::uint64_t start = 100 * second;
    for (int index = 0; index < 8; ++index) {
        EXPECT_TRUE(limiter.allowsAttempt("10.0.0.1", start + index));
        limiter.recordFailure("10.0.0.1", start + index);
    }
    EXPECT_FALSE(limiter.allowsAttempt("10.0.0.1", start + 8));
    EXPECT_TRUE(limiter.allowsAttempt("10.0.0.2", start + 8));
    EXPECT_FALSE(limiter.allowsAttempt("10.0.0.1", start + window)) << "exactly 60 s old still counts";
    EXPECT_TRUE(limiter.allowsAttempt("10.0.0.1", start + window + 1));
}

TEST(LockedConnectionAttemptLimiterTest, KeepsTheNewestEight) {
    LockedConnectionAttemptLimiter limiter;
    for (std::uint64_t index = 1; index <= 10; ++index) {
        limiter.recordFailure("s", index);
    }
    EXPECT_EQ(limiter.failuresBySource().at("s"), (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(LockedConnectionAttemptLimiterTest, TracksAtMostTwoHundredFiftySixSources) {
    LockedConnectionAttemptLimiter limiter;
    for (int index = 0; index < 256; ++index) {
        limiter.recordFailure("source" + std::to_string(index), 10 * second);
    }
    EXPECT_FALSE(limiter.allowsAttempt("newcomer", 10 * second));
    limiter.recordFailure("newcomer", 10 * second);
    EXPECT_EQ(limiter.failuresBySource().count("newcomer"), 0u);
    EXPECT_TRUE(limiter.allowsAttempt("source3", 10 * second));
    EXPECT_TRUE(limiter.allowsAttempt("newcomer", 10 * second + window + 1));
}

TEST(LockedConnectionAttemptLimiterTest, NothingExpiresBeforeTheClockPassesOneMinute) {
    LockedConnectionAttemptLimiter limiter;
    for (int index = 0; index < 8; ++index) {
        limiter.recordFailure("s", 0);
    }
    EXPECT_FALSE(limiter.allowsAttempt("s", window - 1));
    EXPECT_FALSE(limiter.allowsAttempt("s", window));
    EXPECT_TRUE(limiter.allowsAttempt("s", window + 1));
}

TEST(LockedConnectionAttemptLimiterTest, ResetAllowsABlockedSourceAtOnce) {
    LockedConnectionAttemptLimiter limiter;
    for (int index = 0; index < 8; ++index) {
        limiter.recordFailure("s", second);
    }
    limiter.reset("s");
    limiter.reset("unknown");
    EXPECT_TRUE(limiter.allowsAttempt("s", second));
}

}  // namespace
}  // namespace kestrand
