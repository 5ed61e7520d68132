#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>

#include "kestrand/quic-transport/QUICNativeHandshakePool.hpp"

namespace kestrand {
namespace {

using namespace std::chrono_literals;
using Pool = QUICNativeHandshakePool;
using Shown = Pool::Shown;
using Vouch = Pool::Vouch;

constexpr std::uint64_t millisecond = 1'000'000;
constexpr std::uint64_t second = 1'000 * millisecond;

std::uint64_t nanoseconds(std::chrono::nanoseconds span) {
    return static_cast<std::uint64_t>(span.count());
}

// A pool with the waste its callers would read from the source standing.
struct Fixture {
    Pool pool;
    std::map<std::string, std::uint32_t> waste;
    std::uint64_t now = 1'000 * second;

    std::optional<Pool::Entry> admit(const std::string& address, Vouch vouch = Vouch::none,
                                     std::chrono::nanoseconds allowance = Pool::handshakeAllowance) {
        Pool::Waste counted;
        counted.held = [this](const std::string& key) {
            const auto found = waste.find(key);
            return found == waste.end() ? 0u : found->second;
        };
        auto admission = pool.admit(address, vouch, allowance, now, counted);
        lastPushedOut = admission.pushedOut;
        return admission.admitted;
    }
    void addWaste(const std::string& key, std::uint32_t milliseconds) {
        waste[key] += milliseconds;
        pool.wasteChanged(key);
    }
    std::optional<Pool::Entry> lastPushedOut;
};

// Fills the pool up to where its headroom begins, from fresh /64s of one /48.
void floodUpToTheHeadroom(Fixture& f, const std::string& prefix = "2001:db8:a:") {
    for (std::size_t index = f.pool.size(); f.pool.size() + Pool::headroom < Pool::capacity; ++index) {
        ASSERT_TRUE(f.admit(prefix + std::to_string(index) + "::1"));
    }
}

// Then the headroom, from fresh /32s each lighter than everyone before it: each wasted a little
// once in.
void fillTheHeadroom(Fixture& f) {
    for (std::size_t index = 0; f.pool.size() < Pool::capacity; ++index) {
        const auto network = "2600:" + std::to_string(index);
        ASSERT_TRUE(f.admit(network + "::1")) << "at " << f.pool.size();
        f.addWaste(network + "::/32", 100);
    }
}

TEST(QUICNativeHandshakePoolTest, AnEntryKeepsItsPlaceForTheRoundTripItsClientShowed) {
    const struct {
        std::optional<std::chrono::milliseconds> retryRoundTrip;
        std::chrono::milliseconds allowance;
    } cases[] = {
        {std::nullopt, 1'000ms},  // no Retry: the slowest path served
        {0ms, 100ms},
        {40ms, 150ms},
        {400ms, 600ms},
        {720ms, 1'000ms},
        {5'000ms, 1'000ms},  // a client that waits before it comes back buys no more
    };
    for (const auto& c : cases) {
        std::optional<std::chrono::nanoseconds> shown;
        if (c.retryRoundTrip) {
            shown = *c.retryRoundTrip;
        }
        EXPECT_EQ(Pool::allowanceFor(shown), std::chrono::nanoseconds(c.allowance))
            << (c.retryRoundTrip ? c.retryRoundTrip->count() : -1) << " ms";
    }
}

TEST(QUICNativeHandshakePoolTest, WhatAnEntryShowsDecidesHowLongItKeepsItsPlaceAndStays) {
    Fixture f;
    const auto start = f.now;
    auto entry = *f.admit("10.0.0.1", Vouch::none, 400ms);
    EXPECT_EQ(entry.shown, Shown::handshaking);
    EXPECT_TRUE(entry.isProtected(start + nanoseconds(399ms)));
    EXPECT_FALSE(entry.isProtected(start + nanoseconds(400ms)));
    EXPECT_EQ(entry.deadline(), start + nanoseconds(Pool::handshakeDeadline));

    // Its handshake done without its request: a moment more at most, never past its allowance.
    ASSERT_TRUE(f.pool.finishHandshake(entry.identifier, start + nanoseconds(50ms)));
    entry = *f.pool.find(entry.identifier);
    EXPECT_EQ(entry.shown, Shown::handshakeDone);
    EXPECT_TRUE(entry.isProtected(start + nanoseconds(149ms)));
    EXPECT_FALSE(entry.isProtected(start + nanoseconds(150ms)));
    EXPECT_EQ(entry.deadline(), start + nanoseconds(50ms + Pool::requestDeadline));
    auto late = *f.admit("10.0.0.2", Vouch::none, 400ms);
    ASSERT_TRUE(f.pool.finishHandshake(late.identifier, start + nanoseconds(390ms)));
    EXPECT_FALSE(f.pool.find(late.identifier)->isProtected(start + nanoseconds(400ms)));

    // Its request in: it keeps its place until it leaves for a slot or its wait ends.
    ASSERT_TRUE(f.pool.requestArrived(entry.identifier, start + nanoseconds(200ms)));
    entry = *f.pool.find(entry.identifier);
    EXPECT_EQ(entry.shown, Shown::requestIn);
    EXPECT_TRUE(entry.isProtected(start + nanoseconds(10s)));
    EXPECT_EQ(entry.deadline(), start + nanoseconds(200ms + Pool::slotWaitLimit));

    // A request may come before the body that notes the end of the handshake runs.
    const auto early = *f.admit("10.0.0.3");
    ASSERT_TRUE(f.pool.requestArrived(early.identifier, start + nanoseconds(30ms)));
    ASSERT_TRUE(f.pool.finishHandshake(early.identifier, start + nanoseconds(31ms)));
    EXPECT_EQ(f.pool.find(early.identifier)->shown, Shown::requestIn);

    EXPECT_TRUE(f.pool.remove(entry.identifier));
    EXPECT_FALSE(f.pool.finishHandshake(entry.identifier, start));
    EXPECT_FALSE(f.pool.requestArrived(entry.identifier, start));
}

TEST(QUICNativeHandshakePoolTest, SlotsGoToRequestsInTheOrderTheyCame) {
    Fixture f;
    const auto a = f.admit("10.0.0.1")->identifier;
    const auto b = f.admit("10.0.0.2")->identifier;
    const auto c = f.admit("10.0.0.3")->identifier;
    ASSERT_TRUE(f.pool.requestArrived(c, f.now + 1));
    ASSERT_TRUE(f.pool.requestArrived(a, f.now + 2));
    ASSERT_TRUE(f.pool.finishHandshake(b, f.now + 3));  // no request: not waiting for a slot
    const auto waiting = f.pool.waitingForSlots();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0]->identifier, c);
    EXPECT_EQ(waiting[1]->identifier, a);
}

TEST(QUICNativeHandshakePoolTest, NoNewcomerEverTakesThePlaceOfAnEntryWithinItsAllowance) {
    Fixture f;
    // Every place held, all within their allowance.
    floodUpToTheHeadroom(f);
    fillTheHeadroom(f);
    for (const auto* newcomer : {"2001:db8:a:ffff::1", "2600:0::2", "192.0.2.20", "2001:db8:b::1"}) {
        EXPECT_FALSE(f.admit(newcomer)) << newcomer << " is turned away";
        EXPECT_FALSE(f.admit(newcomer, Vouch::address)) << newcomer << " is turned away, vouched or not";
    }
    EXPECT_EQ(f.pool.size(), Pool::capacity);
    // Once past it, a place may go to a newcomer: the heaviest network's first.
    f.now += nanoseconds(Pool::handshakeAllowance);
    const auto admitted = f.admit("192.0.2.20");
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(f.lastPushedOut);
    EXPECT_EQ(f.lastPushedOut->address.rfind("2001:db8:a:", 0), 0u) << f.lastPushedOut->address;
    EXPECT_EQ(f.pool.size(), Pool::capacity);
}

TEST(QUICNativeHandshakePoolTest, TheLastPlacesGoToNewcomersLighterThanThePool) {
    struct Case {
        const char* name;
        const char* flood;  // fresh addresses below this prefix fill the pool to its headroom
        const char* newcomer;
        bool admitted;
    };
    const Case cases[] = {
        {"a client beside a flood from one /48", "2001:db8:a:", "2001:db8:b:1::1", true},
        {"the flood's next connection", "2001:db8:a:", "2001:db8:a:ffff::1", false},
        {"a client of another family", "2001:db8:a:", "192.0.2.20", true},
        {"a client in the flood's /48, on a /64 of its own", "2001:db8:a:", "2001:db8:a:ffff::1", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        floodUpToTheHeadroom(f, c.flood);
        EXPECT_EQ(f.admit(c.newcomer).has_value(), c.admitted) << c.name;
    }
}

TEST(QUICNativeHandshakePoolTest, TheFewerPlacesAreLeftTheLighterANewcomerMustBe) {
    Fixture f;
    floodUpToTheHeadroom(f);
    // Fresh /32s, one connection each, weigh as little as a newcomer can, as much as each other: they
    // take the headroom until its last few places, where one must weigh less than every entry.
    std::size_t crowd = 0;
    while (f.admit("2400:" + std::to_string(crowd) + "::1")) {
        ++crowd;
    }
    EXPECT_GT(crowd, Pool::headroom / 2);
    EXPECT_LT(f.pool.size(), Pool::capacity) << "the very last places are kept";
    // Once every one of them has wasted a place before, a network that has not weighs less than any,
    // and gets in, down to the last place.
    for (std::size_t each = 0; each < crowd; ++each) {
        f.addWaste("2400:" + std::to_string(each) + "::/32", 100);
    }
    fillTheHeadroom(f);
}

TEST(QUICNativeHandshakePoolTest, AClientIsNotWeighedDownByTheFloodThatSharesItsProvider) {
    Fixture f;
    // A flood from one /48 of the client's /32 that wasted much, and a crowd of other /32s, each
    // holding a few places, fill the pool to its headroom.
    f.addWaste("2001:db8::/32", 50'000'000);
    f.addWaste("2001:db8:a::/48", 50'000'000);
    for (std::size_t index = 0; index < 20; ++index) {
        ASSERT_TRUE(f.admit("2001:db8:a:" + std::to_string(index) + "::1"));
    }
    for (std::size_t index = 0; f.pool.size() + Pool::headroom < Pool::capacity; ++index) {
        ASSERT_TRUE(f.admit("2400:" + std::to_string(index % 40) + "::7"));
    }
    // The client's /48 weighs what it holds itself.
    EXPECT_TRUE(f.admit("2001:db8:b1:2::b"));
    EXPECT_FALSE(f.admit("2001:db8:a:fff::1")) << "the flood itself is as heavy as ever";
}

TEST(QUICNativeHandshakePoolTest, BetweenEqualsAVouchedSourceWeighsLess) {
    Fixture f;
    // A crowd of fresh /32s, one place each, never seen before, as far as it gets: a stranger is
    // their equal.
    for (std::size_t index = 0; f.admit("2400:" + std::to_string(index) + "::1"); ++index) {
    }
    EXPECT_FALSE(f.admit("2001:db8:b1:2::b")) << "a stranger weighs as much as any of them";
    EXPECT_TRUE(f.admit("2001:db8:b1:2::b", Vouch::address)) << "the address a client was admitted from";
}

TEST(QUICNativeHandshakePoolTest, ThePoolNeverHoldsMoreThanItsCapacityNorDropsAnEntryWithinItsAllowance) {
    std::mt19937_64 random(7);
    Fixture f;
    std::set<std::uint64_t> present;
    for (int step = 0; step < 20'000; ++step) {
        f.now += random() % (5 * millisecond);
        const auto kind = random() % 10;
        if (kind < 7) {
            const auto network = random() % (kind < 3 ? 4 : 2'000);
            const auto address = "10." + std::to_string(network % 250) + "." + std::to_string(network / 250) +
                                 "." + std::to_string(random() % 4);
            const auto allowance = std::chrono::milliseconds(random() % 1'200);
            const auto admitted = f.admit(address, Vouch::none, allowance);
            if (f.lastPushedOut) {
                ASSERT_FALSE(f.lastPushedOut->isProtected(f.now)) << "step " << step;
                present.erase(f.lastPushedOut->identifier);
            }
            if (admitted) {
                present.insert(admitted->identifier);
            }
        } else if (!present.empty()) {
            const auto chosen = *std::next(present.begin(), static_cast<long>(random() % present.size()));
            if (kind == 7) {
                f.pool.finishHandshake(chosen, f.now);
            } else if (kind == 8) {
                f.pool.requestArrived(chosen, f.now);
            } else {
                f.pool.remove(chosen);
                present.erase(chosen);
            }
        }
        if (random() % 50 == 0) {
            f.addWaste("10." + std::to_string(random() % 250) + ".0.0/16", 1'000);
        }
        ASSERT_LE(f.pool.size(), Pool::capacity);
        ASSERT_EQ(f.pool.size(), present.size());
    }
}

}  // namespace
}  // namespace kestrand
