/*
 * Tests SpentRetryTokens. An ID is spent once until its forget time or its release. Empty or
 * overlong IDs are refused. Beyond capacity, the oldest place in line is evicted. The first two
 * cases replay fixed sequences. The third runs 20,000 random operations against a map-plus-queue
 * model and compares every answer and the size.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "platform/quic/SpentRetryTokens.hpp"

namespace platform {
namespace {

// ngtcp2 timestamps count nanoseconds.
constexpr ngtcp2_tstamp oneSecond = 1'000'000'000;

// The first four bytes hold n, least significant first, and the rest are 0xa5. For example,
// retryId(1) is 01 00 00 00 followed by fourteen 0xa5 bytes. The same n at another length is a
// different ID.
std::vector<std::uint8_t> retryId(std::uint32_t n, std::size_t length = 18) {
    std::vector<std::uint8_t> bytes(length, 0xa5);
    for (std::size_t i = 0; i < 4 && i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    return bytes;
}

TEST(SpentRetryTokensTest, AnIdIsSpentOnceUntilItsTimeOrItsRelease) {
    SpentRetryTokens spent;
    EXPECT_FALSE(spent.isSpent(retryId(1), 0));
    EXPECT_TRUE(spent.spend(retryId(1), 0, 10 * oneSecond));
    EXPECT_FALSE(spent.spend(retryId(1), 5 * oneSecond, 15 * oneSecond)) << "spent twice";
    // Expiry is exclusive of the forget time: still spent at 10 s minus 1 ns, forgotten at 10 s.
    EXPECT_TRUE(spent.isSpent(retryId(1), 10 * oneSecond - 1));
    EXPECT_FALSE(spent.isSpent(retryId(2), 0));
    EXPECT_FALSE(spent.isSpent(retryId(1, 17), 0)) << "a prefix is another ID";
    EXPECT_FALSE(spent.isSpent(retryId(1), 10 * oneSecond)) << "remembered past the token's life";
    // Only isSpent ran past the forget time, yet size is zero: a query past an entry's time drops
    // it from the count.
    EXPECT_EQ(spent.size(), 0u);

    EXPECT_TRUE(spent.spend(retryId(3), 20 * oneSecond, 30 * oneSecond));
    spent.release(retryId(3));
    EXPECT_FALSE(spent.isSpent(retryId(3), 20 * oneSecond));
    EXPECT_TRUE(spent.spend(retryId(3), 21 * oneSecond, 31 * oneSecond))
        << "a released ID can start one more";
    // Both an empty ID and one longer than NGTCP2_MAX_CIDLEN are refused.
    EXPECT_FALSE(spent.spend({}, 21 * oneSecond, 31 * oneSecond));
    EXPECT_FALSE(
        spent.spend(std::vector<std::uint8_t>(NGTCP2_MAX_CIDLEN + 1, 1), 21 * oneSecond, 31 * oneSecond));
}

TEST(SpentRetryTokensTest, BeyondItsCapacityTheOldestIsForgottenFirst) {
    SpentRetryTokens spent(3);
    for (std::uint32_t n = 0; n < 3; ++n) {
        ASSERT_TRUE(spent.spend(retryId(n), n, 100 * oneSecond));
    }
    spent.release(retryId(1));  // a released one still holds its place in line
    // The line is 0, 1 (released) and 2, so spending 3 evicts 0. That leaves 1's place, 2 and 3,
    // of which 2 and 3 are live, hence size 2.
    ASSERT_TRUE(spent.spend(retryId(3), 3, 100 * oneSecond));
    EXPECT_FALSE(spent.isSpent(retryId(0), 4));
    EXPECT_FALSE(spent.isSpent(retryId(1), 4));
    EXPECT_TRUE(spent.isSpent(retryId(2), 4));
    EXPECT_TRUE(spent.isSpent(retryId(3), 4));
    EXPECT_EQ(spent.size(), 2u);
}

// Against a plain model, through growth, wrap-around, expiry, release and eviction, with IDs that
// collide in the index as real ones would: every answer must agree.
TEST(SpentRetryTokensTest, AgreesWithAPlainModelUnderChurn) {
    constexpr std::size_t capacity = 300;
    constexpr ngtcp2_tstamp lifetime = 10 * oneSecond;
    SpentRetryTokens spent(capacity);
    struct Spending {
        std::vector<std::uint8_t> key;
        ngtcp2_tstamp forgetAt;
        std::uint64_t number;
    };
    // A key is mapped to the spending number that made it live. forgetFront then erases a key only
    // when the queue entry is that same spending, so an old entry left by release and re-spending
    // cannot erase the newer one.
    std::map<std::vector<std::uint8_t>, std::uint64_t> live;  // by the spending that made them live
    std::deque<Spending> order;                               // released ones too, as they hold a place
    std::uint64_t spendings = 0;
    auto forgetFront = [&] {
        if (auto it = live.find(order.front().key); it != live.end() && it->second == order.front().number) {
            live.erase(it);
        }
        order.pop_front();
    };
    std::mt19937 random(12345);
    ngtcp2_tstamp now = 0;
    for (int step = 0; step < 20'000; ++step) {
        // Time advances under 10 ms per step, about 5 ms on average. That gives roughly 2,000
        // steps per 10 s lifetime, enough for both expiry and the 300-entry capacity to come into
        // play.
        now += random() % (oneSecond / 100);
        const auto key =
            retryId(static_cast<std::uint32_t>(random() % 150), 1 + random() % NGTCP2_MAX_CIDLEN);
        // Operations 0 and 1 spend, 2 releases and 3 queries.
        const auto operation = random() % 4;
        // A release takes no time, so expiry is not advanced for it. The model drops the key from
        // live but leaves its queue entry holding a place.
        if (operation == 2) {
            spent.release(key);
            live.erase(key);
            continue;
        }
        while (!order.empty() && order.front().forgetAt <= now) {
            forgetFront();
        }
        if (operation == 3) {
            ASSERT_EQ(spent.isSpent(key, now), live.contains(key)) << "step " << step;
        } else {
            const bool fresh = !live.contains(key);
            // The model evicts only for a fresh key arriving when the line is full, just as spend
            // would.
            if (fresh && order.size() == capacity) {
                forgetFront();
            }
            ASSERT_EQ(spent.spend(key, now, now + lifetime), fresh) << "step " << step;
            if (fresh) {
                live[key] = ++spendings;
                order.push_back({key, now + lifetime, spendings});
            }
        }
        ASSERT_EQ(spent.size(), live.size()) << "step " << step;
    }
}

}  // namespace
}  // namespace platform
