#include <gtest/gtest.h>

#include <functional>
#include <map>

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

// Every tracked source blocked: a newcomer is let in untracked (its failures are not kept, and the
// blocked ones are never pushed out) rather than refused, until old entries expire.
TEST(LockedConnectionAttemptLimiterTest, TracksAtMostTwoHundredFiftySixSources) {
    LockedConnectionAttemptLimiter limiter;
    for (int index = 0; index < 256; ++index) {
        for (std::size_t failure = 0; failure < LockedConnectionAttemptLimiter::blockingFailureCount;
             ++failure) {
            limiter.recordFailure("source" + std::to_string(index), 10 * second);
        }
    }
    EXPECT_TRUE(limiter.allowsAttempt("newcomer", 10 * second));
    limiter.recordFailure("newcomer", 10 * second);
    EXPECT_EQ(limiter.failuresBySource().count("newcomer"), 0u);
    EXPECT_EQ(limiter.failuresBySource().size(), 256u);
    EXPECT_FALSE(limiter.allowsAttempt("source3", 10 * second));
    limiter.recordFailure("newcomer", 10 * second + window + 1);
    EXPECT_EQ(limiter.failuresBySource().size(), 1u);
    EXPECT_EQ(limiter.failuresBySource().count("newcomer"), 1u);
}

// A full table makes room by dropping the entry with the fewest failures, the one that failed most
// recently among equals, never a blocked one.
TEST(LockedConnectionAttemptLimiterTest, AFullTableMakesRoomByDroppingTheEntryWithTheFewestFailures) {
    LockedConnectionAttemptLimiter limiter;
    const std::uint64_t millisecond = second / 1000;
    const std::uint64_t start = 100 * second;
    for (std::size_t failure = 0; failure < LockedConnectionAttemptLimiter::blockingFailureCount; ++failure) {
        limiter.recordFailure("blocked", start);
    }
    for (std::uint64_t index = 1; index < 256; ++index) {
        limiter.recordFailure("source" + std::to_string(index), start + index * millisecond);
    }
    limiter.recordFailure("source255", start + 300 * millisecond);  // two failures now
    const std::uint64_t now = start + 301 * millisecond;
    ASSERT_EQ(limiter.failuresBySource().size(), 256u);

    EXPECT_TRUE(limiter.allowsAttempt("newcomer", now));
    EXPECT_TRUE(limiter.allowsAttempt("source3", now)) << "a tracked source is judged by its own failures";
    limiter.recordFailure("newcomer", now);
    EXPECT_EQ(limiter.failuresBySource().size(), 256u);
    EXPECT_EQ(limiter.failuresBySource().count("newcomer"), 1u);
    EXPECT_EQ(limiter.failuresBySource().count("source254"), 0u)
        << "the most recent of those with one failure";
    EXPECT_EQ(limiter.failuresBySource().count("source255"), 1u);
    EXPECT_EQ(limiter.failuresBySource().count("source1"), 1u);
    EXPECT_FALSE(limiter.allowsAttempt("blocked", now)) << "a blocked source is never pushed out";
}

TEST(LockedConnectionAttemptLimiterTest, EachAddressCountsByItselfWithinItsPrefix) {
    struct Case {
        std::string source;
        std::string key;
        std::optional<std::string> prefix;
    };
    const Case cases[] = {
        {"2001:db8:1:2::5", "2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2:0:0:0:5", "2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::5", "2001:db8:1:3::5", "2001:db8:1:3::/64"},
        {"fd12:3456:789a:1::1", "fd12:3456:789a:1::1", "fd12:3456:789a:1::/64"},
        {"fe80::1%eth0", "fe80::1%eth0", "fe80::/10%eth0"},
        {"fe80::2:3:4:5%wlan1", "fe80::2:3:4:5%wlan1", "fe80::/10%wlan1"},
        {"fe80::1", "fe80::1", "fe80::/10"},
        {"2001:db8::1%eth0", "2001:db8::1", "2001:db8::/64"},  // only a link-local address has a zone
        {"::1", "::1", std::nullopt},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1", std::nullopt},
        {"10.0.0.1", "10.0.0.1", std::nullopt},
        {"unknown", "unknown", std::nullopt},
        {"not:an:address", "not:an:address", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LockedConnectionAttemptLimiter::sourceKey(c.source), c.key) << c.source;
        EXPECT_EQ(LockedConnectionAttemptLimiter::prefixKey(c.source), c.prefix) << c.source;
    }
}

// One attacker's tries as the host meets them: each is asked about, and each fails (a refused one
// counts too), 1 ms apart.
struct Attack {
    LockedConnectionAttemptLimiter limiter;
    std::uint64_t now = 1'000 * second;
    std::map<std::string, std::size_t> allowed;  // tries let through, by source

    bool attempt(const std::string& source) {
        now += 1'000'000;
        const bool allowedNow = limiter.allowsAttempt(source, now);
        allowed[source] += allowedNow ? 1 : 0;
        limiter.recordFailure(source, now);
        return allowedNow;
    }
    void attempts(const std::string& source, std::size_t count) {
        for (std::size_t index = 0; index < count; ++index) {
            attempt(source);
        }
    }
    // Every source once per round.
    void rotate(const std::vector<std::string>& sources, std::size_t rounds) {
        for (std::size_t round = 0; round < rounds; ++round) {
            for (const auto& source : sources) {
                attempt(source);
            }
        }
    }
    bool allows(const std::string& source) { return limiter.allowsAttempt(source, now); }
};

std::vector<std::string> addresses(const std::string& prefix, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t index = 0; index < count; ++index) {
        out.push_back(prefix + std::to_string(index / 200) + "." + std::to_string(index % 200));
    }
    return out;
}

std::vector<std::string> addressesOfOnePrefix(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t index = 0; index < count; ++index) {
        out.push_back("2001:db8:1:2:" + std::to_string(index + 1) + "::1");
    }
    return out;
}

// Attacks that adapt to the rule, and what must hold after each: nobody is blocked for another
// address's failures (the paired owner is often the neighbour), a table that attackers fill or
// rotate through still blocks what it can hold, and a newcomer is never refused for want of room.
TEST(LockedConnectionAttemptLimiterTest, AttacksBlockTheAttackerAndNoOneElse) {
    const std::size_t blocking = LockedConnectionAttemptLimiter::blockingFailureCount;
    std::uint64_t eighthNewest = 0;
    struct Row {
        const char* name;
        std::function<void(Attack&)> attack;
        std::function<void(Attack&)> check;
    };
    const Row rows[] = {
        {"a /64 neighbour of a blocked address", [&](Attack& a) { a.attempts("2001:db8:1:2::a", 9); },
         [](Attack& a) {
             EXPECT_FALSE(a.allows("2001:db8:1:2::a"));
             EXPECT_FALSE(a.allows("2001:db8:1:2:0:0:0:A")) << "the same address written otherwise";
             EXPECT_TRUE(a.allows("2001:db8:1:2::b"));
             EXPECT_EQ(a.attempt("2001:db8:1:2::b"), true) << "the neighbour's own failure";
             EXPECT_TRUE(a.allows("2001:db8:1:2::b"));
         }},
        {"a never-used address of a /64 from which 20 addresses failed once each",
         [](Attack& a) { a.rotate(addressesOfOnePrefix(20), 1); },
         [](Attack& a) {
             EXPECT_TRUE(a.allows("2001:db8:1:2::ffff"));
             EXPECT_TRUE(a.allows("2001:db8:1:2:1::1"));
         }},
        {"link-local neighbours on one zone", [&](Attack& a) { a.attempts("fe80::1%eth0", 9); },
         [](Attack& a) {
             EXPECT_FALSE(a.allows("fe80::1%eth0"));
             EXPECT_TRUE(a.allows("fe80::2%eth0"));
             EXPECT_TRUE(a.allows("fe80::1%wlan0")) << "the same address on another link";
         }},
        {"an IPv4 neighbour", [&](Attack& a) { a.attempts("192.0.2.1", 9); },
         [](Attack& a) {
             EXPECT_FALSE(a.allows("192.0.2.1"));
             EXPECT_TRUE(a.allows("192.0.2.2"));
         }},
        {"one machine flooding with 1,000 addresses of its /64",
         [&](Attack& a) {
             a.attempts("198.51.100.7", 3);
             a.attempts("198.51.100.8", blocking);
             a.rotate(addressesOfOnePrefix(1'000), blocking + 1);
         },
         [&](Attack& a) {
             std::size_t ofThePrefix = 0;
             for (const auto& [source, failures] : a.limiter.failuresBySource()) {
                 ofThePrefix += source.starts_with("2001:db8:1:2:") ? 1 : 0;
             }
             EXPECT_EQ(ofThePrefix, LockedConnectionAttemptLimiter::maximumTrackedSourcesPerPrefix);
             EXPECT_TRUE(a.allows("2001:db8:1:2::b")) << "a neighbour that never failed";
             EXPECT_EQ(a.limiter.failuresBySource().at("198.51.100.7").size(), 3u)
                 << "others keep their record";
             EXPECT_FALSE(a.allows("198.51.100.8"));
         }},
        {"257 sources in rotation", [&](Attack& a) { a.rotate(addresses("10.7.", 257), 12); },
         [&](Attack& a) {
             // The table holds 256 and never pushes a blocked one out: all but the two that take
             // turns in the one entry left are refused from their ninth try on.
             std::size_t blocked = 0;
             for (const auto& source : addresses("10.7.", 257)) {
                 EXPECT_TRUE(a.allowed[source] == blocking || a.allowed[source] == 12) << source;
                 blocked += a.allows(source) ? 0 : 1;
             }
             EXPECT_EQ(blocked, 255u);
         }},
        {"a source with 7 failures among 256 one-failure newcomers",
         [&](Attack& a) {
             a.attempts("192.0.2.77", blocking - 1);
             a.rotate(addresses("10.8.", 256), 1);
         },
         [&](Attack& a) {
             EXPECT_TRUE(a.attempt("192.0.2.77")) << "its eighth try";
             EXPECT_FALSE(a.allows("192.0.2.77"));
         }},
        {"256 blocked sources and a fresh newcomer",
         [&](Attack& a) { a.rotate(addresses("10.9.", 256), blocking); },
         [&](Attack& a) {
             EXPECT_FALSE(a.allows("10.9.0.0"));
             EXPECT_FALSE(a.allows("10.9.1.55"));
             for (std::size_t index = 0; index < 2 * blocking; ++index) {
                 EXPECT_TRUE(a.attempt("192.0.2.200")) << "the newcomer's try " << index + 1;
             }
         }},
        {"a blocked source that keeps trying every 5 s",
         [&](Attack& a) {
             a.attempts("192.0.2.9", blocking);
             for (std::size_t refresh = 0; refresh < 20; ++refresh) {
                 a.now += 5 * second;
                 EXPECT_FALSE(a.attempt("192.0.2.9")) << "refused try " << refresh + 1;
                 if (refresh == 20 - blocking) {
                     eighthNewest = a.now;
                 }
             }
         },
         [&](Attack& a) {
             // Each refused try counts: the block lasts until the eighth newest is a minute old.
             a.now = eighthNewest + window;
             EXPECT_FALSE(a.allows("192.0.2.9"));
             a.now += 1;
             EXPECT_TRUE(a.allows("192.0.2.9"));
         }},
        {"a table kept full by sources that fail again as soon as their failure expires",
         [&](Attack& a) {
             // 256 sources, one try every 235 ms in turn: each fails again just after its last
             // failure has left the window, so the table stays full of single failures. A
             // persistent source joins halfway and tries every 470 ms.
             const auto fillers = addresses("10.10.", 256);
             for (std::size_t step = 0; step < 3 * fillers.size(); ++step) {
                 a.now += 234'000'000;
                 a.attempt(fillers[step % fillers.size()]);
                 if (step >= fillers.size() && step % 2 == 0) {
                     a.attempt("192.0.2.44");
                 }
             }
         },
         [&](Attack& a) {
             EXPECT_EQ(a.allowed["192.0.2.44"], blocking);
             EXPECT_FALSE(a.allows("192.0.2.44"));
             EXPECT_TRUE(a.allows("192.0.2.45"));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Attack attack;
        row.attack(attack);
        row.check(attack);
        EXPECT_LE(attack.limiter.failuresBySource().size(),
                  LockedConnectionAttemptLimiter::maximumTrackedSources);
    }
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
