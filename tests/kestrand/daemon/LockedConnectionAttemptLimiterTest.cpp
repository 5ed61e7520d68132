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

// A full table refuses a newcomer only while every tracked source is blocked; then its failures are
// not kept either (the blocked ones are never pushed out), until old entries expire.
TEST(LockedConnectionAttemptLimiterTest, TracksAtMostTwoHundredFiftySixSources) {
    LockedConnectionAttemptLimiter limiter;
    for (int index = 0; index < 256; ++index) {
        for (std::size_t failure = 0; failure < LockedConnectionAttemptLimiter::blockingFailureCount;
             ++failure) {
            limiter.recordFailure("source" + std::to_string(index), 10 * second);
        }
    }
    EXPECT_FALSE(limiter.allowsAttempt("newcomer", 10 * second));
    limiter.recordFailure("newcomer", 10 * second);
    EXPECT_EQ(limiter.failuresBySource().count("newcomer"), 0u);
    EXPECT_EQ(limiter.failuresBySource().size(), 256u);
    EXPECT_FALSE(limiter.allowsAttempt("source3", 10 * second));
    EXPECT_TRUE(limiter.allowsAttempt("newcomer", 10 * second + window + 1));
}

// Sources that failed now and then must not shut out a newcomer (the owner on a fresh address) just
// by being many: the one that failed longest ago among those not blocked makes room.
TEST(LockedConnectionAttemptLimiterTest, AFullTableMakesRoomByDroppingTheOldestSourceNotBlocked) {
    LockedConnectionAttemptLimiter limiter;
    const std::uint64_t millisecond = second / 1000;
    const std::uint64_t start = 100 * second;
    for (std::size_t failure = 0; failure < LockedConnectionAttemptLimiter::blockingFailureCount; ++failure) {
        limiter.recordFailure("blocked", start);  // the oldest entry of all, but blocked
    }
    for (std::uint64_t index = 1; index < 256; ++index) {
        limiter.recordFailure("source" + std::to_string(index), start + index * millisecond);
    }
    limiter.recordFailure("source1", start + 300 * millisecond);  // failed longest ago no more
    const std::uint64_t now = start + 301 * millisecond;
    ASSERT_EQ(limiter.failuresBySource().size(), 256u);

    EXPECT_TRUE(limiter.allowsAttempt("newcomer", now));
    EXPECT_TRUE(limiter.allowsAttempt("source3", now)) << "a tracked source is judged by its own failures";
    limiter.recordFailure("newcomer", now);
    EXPECT_EQ(limiter.failuresBySource().size(), 256u);
    EXPECT_EQ(limiter.failuresBySource().count("newcomer"), 1u);
    EXPECT_EQ(limiter.failuresBySource().count("source2"), 0u) << "the oldest one not blocked goes";
    EXPECT_EQ(limiter.failuresBySource().count("source1"), 1u);
    EXPECT_FALSE(limiter.allowsAttempt("blocked", now)) << "a blocked source is never pushed out";
}

TEST(LockedConnectionAttemptLimiterTest, IPv6SourcesCountByTheirSlash64Prefix) {
    struct Case {
        std::string source;
        std::string key;
    };
    const Case cases[] = {
        {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
        {"fd12:3456:789a:1::1", "fd12:3456:789a:1::/64"},
        {"fe80::1%eth0", "fe80::/64%eth0"},
        {"fe80::2:3:4:5%wlan1", "fe80::/64%wlan1"},
        {"::1", "::1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"10.0.0.1", "10.0.0.1"},
        {"unknown", "unknown"},
        {"2001:db8::1%", "2001:db8::/64"},
        {"not:an:address", "not:an:address"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LockedConnectionAttemptLimiter::sourceKey(c.source), c.key) << c.source;
    }

    // Eight failures from eight addresses of one prefix block the prefix: a ninth address with it is
    // refused, another prefix is not, and a success from any address of the prefix clears it.
    LockedConnectionAttemptLimiter limiter;
    for (int index = 1; index <= 8; ++index) {
        limiter.recordFailure("2001:db8:1:2::" + std::to_string(index), second);
    }
    EXPECT_FALSE(limiter.allowsAttempt("2001:db8:1:2:abcd::9", second));
    EXPECT_TRUE(limiter.allowsAttempt("2001:db8:1:3::9", second));
    limiter.reset("2001:db8:1:2::77");
    EXPECT_TRUE(limiter.allowsAttempt("2001:db8:1:2:abcd::9", second));
}

// A flood from 400 addresses with bad credentials for a whole minute, one attempt every 1.4 ms in
// turn (each refused attempt counts as a failure too), with one address among them that keeps
// trying every 10 ms: the persistent one is blocked and stays blocked, while the owner on an
// address never seen before is allowed at every moment of the flood and right after it.
TEST(LockedConnectionAttemptLimiterTest, AFloodFromFourHundredSourcesNeverShutsOutANewSource) {
    LockedConnectionAttemptLimiter limiter;
    const std::uint64_t start = 1'000 * second;
    const std::uint64_t step = 1'400'000;  // about 700 attempts a second
    const std::uint64_t end = start + window;
    int owner = 0;
    std::uint64_t nextOwnerCheck = start + second;
    std::uint64_t nextPersistent = start;
    std::size_t persistentAttempts = 0;
    int index = 0;
    for (std::uint64_t now = start; now < end; now += step) {
        const std::string source = "10.1." + std::to_string(index / 200) + "." + std::to_string(index % 200);
        index = (index + 1) % 400;
        limiter.allowsAttempt(source, now);
        limiter.recordFailure(source, now);
        if (now >= nextPersistent) {
            const bool allowed = limiter.allowsAttempt("10.9.9.9", now);
            EXPECT_EQ(allowed, persistentAttempts++ < LockedConnectionAttemptLimiter::blockingFailureCount)
                << "the persistent source's attempt " << persistentAttempts;
            limiter.recordFailure("10.9.9.9", now);
            nextPersistent += 10'000'000;
        }
        if (now >= nextOwnerCheck) {
            ASSERT_TRUE(limiter.allowsAttempt("10.2.0." + std::to_string(owner++), now))
                << "a new source refused " << (now - start) / second << " s into the flood";
            nextOwnerCheck += 5 * second;
        }
        ASSERT_LE(limiter.failuresBySource().size(), 256u);
    }
    EXPECT_TRUE(limiter.allowsAttempt("10.2.1.1", end));
    EXPECT_TRUE(limiter.allowsAttempt("10.2.1.2", end + second));
    EXPECT_FALSE(limiter.allowsAttempt("10.9.9.9", end));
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
