#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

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

// A pool with the waste its callers would read from the source standing. Past three quarters of the
// pool, newcomers come at the pool's pace unless a test says they come at once: what is weighed
// then is their weight alone.
struct Fixture {
    Pool pool;
    std::map<std::string, std::uint32_t> waste;
    std::uint64_t now = 1'000 * second;
    bool atThePoolsPace = true;

    std::optional<Pool::Entry> admit(const std::string& address, Vouch vouch = Vouch::none,
                                     std::chrono::nanoseconds allowance = Pool::handshakeAllowance) {
        if (atThePoolsPace && pool.size() >= Pool::pacedFrom) {
            now += nanoseconds(allowance) / Pool::capacity;
        }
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
    }
    // Sources a paired client was admitted from lately take the places kept beyond the pool, each
    // as the very last place of the pool goes, to one lighter than all but a few, and only while
    // they last; nobody gives way.
    // Those vouched for by their /64 alone take half of them, and leave the rest to addresses.
    EXPECT_FALSE(f.admit("2001:db8:a:ffff::1", Vouch::address)) << "vouched, in the flood's /48";
    const auto takeBeyond = [&](Vouch vouch, std::size_t from) {
        std::size_t taken = 0;
        while (taken < Pool::vouchedPlaces &&
               f.admit("2a00:" + std::to_string(from + taken) + "::1", vouch)) {
            EXPECT_FALSE(f.lastPushedOut) << from + taken;
            ++taken;
        }
        return taken;
    };
    EXPECT_EQ(takeBeyond(Vouch::network, 0), Pool::vouchedPlaces / 2);
    EXPECT_EQ(takeBeyond(Vouch::address, 100), Pool::vouchedPlaces / 2);
    EXPECT_FALSE(f.admit("2001:db8:b::1", Vouch::address)) << "none left";
    EXPECT_EQ(f.pool.size(), Pool::capacity + Pool::vouchedPlaces);
    // Once past it, a place may go to a newcomer: the heaviest network's first.
    f.now += nanoseconds(Pool::handshakeAllowance);
    const auto admitted = f.admit("192.0.2.20");
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(f.lastPushedOut);
    EXPECT_EQ(f.lastPushedOut->address.rfind("2001:db8:a:", 0), 0u) << f.lastPushedOut->address;
    EXPECT_EQ(f.pool.size(), Pool::capacity + Pool::vouchedPlaces);
}

// A burst of strangers, all at one instant, takes three quarters of the pool and a little more, and
// no more: past that, places come at the pace a full pool frees them, so whoever comes a moment
// after the burst finds one. Past the pace, only a newcomer lighter than all but a few gets in at
// once.
TEST(QUICNativeHandshakePoolTest, ABurstTakesThreeQuartersOfThePoolAtOnceAndWhoeverComesAfterFindsTheRest) {
    Fixture f;
    f.atThePoolsPace = false;
    std::size_t burst = 0;
    while (burst < Pool::capacity && f.admit("2400:" + std::to_string(burst) + "::1")) {
        ++burst;
    }
    // Three quarters of the pool, and what the pace lets come at once: a headroom's worth of the
    // longest allowance.
    EXPECT_GE(f.pool.size(), Pool::pacedFrom + Pool::headroom);
    EXPECT_LE(f.pool.size(), Pool::pacedFrom + Pool::headroom + 1);
    EXPECT_FALSE(f.admit("2400:ffff::1")) << "the burst's next one, its equal";
    for (std::size_t each = 0; each < burst; ++each) {
        f.addWaste("2400:" + std::to_string(each) + "::/32", 100);
    }
    EXPECT_TRUE(f.admit("2001:db8:b1:2::b")) << "one lighter than every entry";
    // A moment later, the rest of the pool is there for whoever comes.
    f.now += nanoseconds(Pool::paceTolerance);
    EXPECT_TRUE(f.admit("2400:ffff::1")) << "the burst's next one, after it";
}

// A flood the pool holds, places freed as fast as it takes them, is held to nothing by the pace,
// whatever allowance it holds: what it takes of the pace is its allowance.
TEST(QUICNativeHandshakePoolTest, APaceAFullPoolKeepsHoldsNoFloodThePoolHolds) {
    const struct {
        const char* name;
        std::uint64_t every;
        std::chrono::nanoseconds allowance;
    } cases[] = {
        {"500 a second, the longest allowance", 2 * millisecond, Pool::handshakeAllowance},
        {"5,000 a second, a tenth of it", millisecond / 5, 100ms},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.atThePoolsPace = false;
        std::size_t refused = 0;
        for (std::size_t index = 0; f.now < 1'003 * second; ++index) {
            f.now += c.every;
            if (!f.admit("2400:" + std::to_string(index) + "::1", Vouch::none, c.allowance)) {
                ++refused;
            }
        }
        EXPECT_EQ(refused, 0u) << c.name;
    }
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
    while (crowd < Pool::capacity && f.admit("2400:" + std::to_string(crowd) + "::1")) {
        ++crowd;
    }
    ASSERT_LT(crowd, Pool::headroom) << "the crowd was let in to the last place";
    EXPECT_GT(crowd, Pool::headroom / 2);
    EXPECT_LT(f.pool.size(), Pool::capacity) << "the very last places are kept";
    // Once every one of them has wasted a place before, a network that has not weighs less than any,
    // and gets in, down to the last place.
    for (std::size_t each = 0; each < crowd; ++each) {
        f.addWaste("2400:" + std::to_string(each) + "::/32", 100);
    }
    fillTheHeadroom(f);
}

// A flood from one network within a provider's stops where the last places begin, however it
// spreads over the networks and addresses within it: with one address of each /64 or /24, or with
// a few, each newcomer then weighed without its neighbours against the other /64s or /24s weighed
// with theirs. A stranger from elsewhere, and a client of the same provider, are lighter.
TEST(QUICNativeHandshakePoolTest, AFloodFromOneNetworkLeavesTheLastPlacesToOthersHoweverItSpreads) {
    for (const auto& [name, source] : {
             std::pair<const char*, std::string (*)(std::size_t)>{
                 "fresh /64s of one /48",
                 [](std::size_t n) { return "2001:db8:a:" + std::to_string(n) + "::1"; }},
             {"three addresses of each /64 of one /48",
              [](std::size_t n) {
                  return "2001:db8:a:" + std::to_string(n % 200) + "::" + std::to_string(n / 200 + 1);
              }},
             {"two addresses of each /24 of one /16",
              [](std::size_t n) {
                  return "198.51." + std::to_string(n % 256) + "." + std::to_string(n / 256 + 1);
              }},
         }) {
        Fixture f;
        for (std::size_t admitted = 0; admitted < Pool::capacity && f.admit(source(admitted)); ++admitted) {
        }
        EXPECT_EQ(Pool::capacity - f.pool.size(), Pool::headroom) << name;
        EXPECT_FALSE(f.admit(source(Pool::capacity))) << name << ": its next connection";
        EXPECT_TRUE(f.admit("203.0.113.7")) << name << ": a stranger from elsewhere";
        EXPECT_TRUE(f.admit("2001:db8:b1:2::b")) << name << ": a client of the same provider";
        EXPECT_TRUE(f.admit("203.0.113.8", Vouch::address)) << name << ": a vouched source";
    }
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
    std::size_t crowd = 0;
    while (crowd < Pool::capacity && f.admit("2400:" + std::to_string(crowd) + "::1")) {
        ++crowd;
    }
    ASSERT_LT(f.pool.size(), Pool::capacity) << "the crowd was let in to the last place";
    EXPECT_FALSE(f.admit("2001:db8:b1:2::b")) << "a stranger weighs as much as any of them";
    EXPECT_TRUE(f.admit("2001:db8:b1:2::b", Vouch::address)) << "the address a client was admitted from";
}

// What the source's provider wasted lately (leftovers of a flood that has gone, in place-
// milliseconds; a place is 60,000) against a crowd of fresh /32s as far as it gets: a vouch
// outweighs an eighth of a place (its network's a sixteenth), and never a place of its own.
TEST(QUICNativeHandshakePoolTest, AVouchOutweighsAFractionOfAPlaceAndNoMore) {
    struct Case {
        Vouch vouch;
        std::uint32_t providerWaste;
        int placesHeld;
        bool admitted;
    };
    for (const auto& [vouch, providerWaste, placesHeld, admitted] : {
             Case{Vouch::none, 1, 0, false},
             Case{Vouch::address, 7'400, 0, true},
             Case{Vouch::address, 7'600, 0, false},
             Case{Vouch::network, 3'700, 0, true},
             Case{Vouch::network, 3'800, 0, false},
             Case{Vouch::address, 0, 1, false},
         }) {
        Fixture f;
        f.addWaste("2001:db8::/32", providerWaste);
        for (int place = 0; place < placesHeld; ++place) {
            ASSERT_TRUE(f.admit("2001:db8:b1:2::b", vouch));
        }
        for (std::size_t crowd = 0;
             crowd < Pool::capacity && f.admit("2400:" + std::to_string(crowd) + "::1"); ++crowd) {
        }
        ASSERT_LT(f.pool.size(), Pool::capacity);
        EXPECT_EQ(f.admit("2001:db8:b1:2::b", vouch).has_value(), admitted)
            << "vouch " << static_cast<int>(vouch) << ", provider's waste " << providerWaste
            << ", places held " << placesHeld;
    }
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
            // Now and then from where a paired client was admitted lately, which may go beyond.
            const auto vouch = random() % 16 == 0 ? Vouch::address : Vouch::none;
            const auto before = f.pool.size();
            const auto admitted = f.admit(address, vouch, allowance);
            if (admitted && vouch == Vouch::none) {
                ASSERT_TRUE(before < Pool::capacity || f.lastPushedOut) << "step " << step;
            }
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
        ASSERT_LE(f.pool.size(), Pool::capacity + Pool::vouchedPlaces);
        ASSERT_EQ(f.pool.size(), present.size());
    }
}

// What the other addresses of a source's /24 or /64 hold and wasted never weighs on it against other
// networks: it is admitted whenever a source never seen is.
TEST(QUICNativeHandshakePoolTest, NeighboursNeverWeighOnASourceAgainstOtherNetworks) {
    struct Family {
        const char* name;
        std::string owner;
        std::string stranger;
        std::string neighbourPrefix;
        std::vector<std::string> ownerNetworks;
    };
    const Family families[] = {
        {"IPv4", "192.0.2.20", "203.0.113.9", "192.0.2.", {"192.0.0.0/8", "192.0.0.0/16", "192.0.2.0/24"}},
        {"IPv6",
         "2001:db8:b1:2::b",
         "2001:db9:ff:1::9",
         "2001:db8:b1:2::1:",
         {"2001:db8::/32", "2001:db8:b1::/48", "2001:db8:b1:2::/64"}},
    };
    enum class Neighbours { holdPlaces, wasted };
    for (const auto& family : families) {
        for (const auto neighbours : {Neighbours::holdPlaces, Neighbours::wasted}) {
            const auto name = std::string(family.name) + (neighbours == Neighbours::holdPlaces
                                                              ? ", neighbours hold places"
                                                              : ", neighbours wasted a minute of stalls");
            // Thirty neighbours holding a place each, or a minute of their stalls (two a second,
            // five seconds each) held against every network around them; then a crowd of fresh /32s
            // up to the headroom, each of which wasted a second more than is forgiven.
            const auto fill = [&](Fixture& f) {
                for (int index = 0; index < 30; ++index) {
                    const auto neighbour = family.neighbourPrefix + std::to_string(index + 30);
                    if (neighbours == Neighbours::holdPlaces) {
                        ASSERT_TRUE(f.admit(neighbour));
                    } else {
                        f.addWaste(neighbour, 4 * 5'000);
                    }
                }
                if (neighbours == Neighbours::wasted) {
                    for (const auto& network : family.ownerNetworks) {
                        f.addWaste(network, 120 * 5'000);
                    }
                }
                for (std::size_t index = 0; f.pool.size() + Pool::headroom < Pool::capacity; ++index) {
                    const auto network = "2600:" + std::to_string(index);
                    ASSERT_TRUE(f.admit(network + "::1"));
                    f.addWaste(network + "::/32", 1'000);
                }
            };
            Fixture withStranger;
            fill(withStranger);
            Fixture withOwner;
            fill(withOwner);
            EXPECT_TRUE(withStranger.admit(family.stranger)) << name << ": a source never seen";
            EXPECT_TRUE(withOwner.admit(family.owner)) << name << ": the owner, as one never seen";
        }
    }
}

// The other side of the same rule: neighbours are weighed apart from a source only until they
// fill the pool up to its headroom by themselves. A flood from one /24 or /64, each connection from
// an address of its own there, stops where the headroom begins, every place of it still within its
// allowance; the places left go to other networks and to a source of the flood's network that
// nothing of the flood's weighs less than (here: a paired client admitted lately from that address).
TEST(QUICNativeHandshakePoolTest, NeighboursWhoFillThePoolToItsHeadroomAreANetworkAsFullAsAnyMayBe) {
    struct Family {
        const char* name;
        std::function<std::string(std::size_t)> flood;
        std::string vouchedInside;
        // A source of the flood's network that weighs as much as any of it.
        std::string strangerInside;
        std::string elsewhere;
    };
    const Family families[] = {
        {"IPv4 /24, its addresses in turn",
         [](std::size_t index) { return "192.0.2." + std::to_string(1 + index % 250); }, "192.0.2.252",
         "192.0.2.1", "203.0.113.9"},
        {"IPv6 /64, a new address each time",
         [](std::size_t index) { return "2001:db8:b1:2::7:" + std::to_string(index); }, "2001:db8:b1:2::b",
         "2001:db8:b1:2::c", "2001:db9:ff:1::9"},
    };
    for (const auto& family : families) {
        Fixture f;
        std::size_t index = 0;
        while (index < 2 * Pool::capacity && f.admit(family.flood(index), Vouch::network)) {
            ++index;
        }
        // Where the headroom begins, or a place or two later when the flood's next address holds some.
        EXPECT_GE(f.pool.size(), Pool::capacity - Pool::headroom) << family.name;
        EXPECT_LE(f.pool.size(), Pool::capacity - Pool::headroom + 2) << family.name;
        EXPECT_FALSE(f.admit(family.strangerInside, Vouch::network)) << family.name;
        EXPECT_TRUE(f.admit(family.vouchedInside, Vouch::address)) << family.name;
        EXPECT_TRUE(f.admit(family.elsewhere)) << family.name;
        EXPECT_FALSE(f.lastPushedOut) << family.name << ": every place of the flood is within its allowance";
    }
}

TEST(QUICNativeHandshakePoolTest, NoEntryGivesWayFirstForWhatItsNeighboursHold) {
    for (const std::string owner : {"192.0.2.20", "2001:db8:b1:2::b"}) {
        const auto neighbour = [&](int index) {
            return owner.find(':') == std::string::npos ? "192.0.2." + std::to_string(100 + index)
                                                        : "2001:db8:b1:2::1:" + std::to_string(index);
        };
        Fixture f;
        // A crowd of fresh /32s that wasted a little, then the owner, then forty neighbours of its own
        // fill the pool; once everyone is past their allowance, a newcomer takes the place of the
        // crowd's oldest, not of the owner, however many neighbours it has.
        for (std::size_t index = 0; f.pool.size() + 41 < Pool::capacity; ++index) {
            const auto network = "2600:" + std::to_string(index);
            ASSERT_TRUE(f.admit(network + "::1"));
            f.addWaste(network + "::/32", 100);
        }
        const auto ownerEntry = f.admit(owner);
        ASSERT_TRUE(ownerEntry);
        for (int index = 0; index < 40; ++index) {
            ASSERT_TRUE(f.admit(neighbour(index))) << neighbour(index);
        }
        ASSERT_EQ(f.pool.size(), Pool::capacity);
        f.now += nanoseconds(Pool::handshakeAllowance);
        ASSERT_TRUE(f.admit("2a00:1::7"));
        ASSERT_TRUE(f.lastPushedOut);
        EXPECT_NE(f.lastPushedOut->identifier, ownerEntry->identifier) << owner;
        EXPECT_EQ(f.lastPushedOut->address.rfind("2600:", 0), 0u)
            << owner << ": " << f.lastPushedOut->address;
    }
}

// Past their allowance, an entry from the owner's address (vouched) among a crowd of fresh /32s
// that wasted a little each: it gives way by its weight alone, so that whatever shares the owner's
// address (a stall behind its router) is not kept in the pool to weigh on its next attempt; at a tie,
// the stranger gives way first.
TEST(QUICNativeHandshakePoolTest, AVouchedEntryPastItsAllowanceGivesWayByItsWeightAlone) {
    for (const auto& [providerWaste, vouchedGivesWay] : {std::pair{100u, false}, std::pair{5'000u, true}}) {
        Fixture f;
        f.addWaste("2001:db8::/32", providerWaste);
        const auto vouched = f.admit("2001:db8:b1:2::b", Vouch::address);
        ASSERT_TRUE(vouched);
        for (std::size_t index = 0; f.pool.size() < Pool::capacity; ++index) {
            const auto network = "2600:" + std::to_string(index);
            ASSERT_TRUE(f.admit(network + "::1")) << "at " << f.pool.size();
            f.addWaste(network + "::/32", 100);
        }
        f.now += nanoseconds(Pool::handshakeAllowance);
        ASSERT_TRUE(f.admit("2a00:1::7"));
        ASSERT_TRUE(f.lastPushedOut);
        EXPECT_EQ(f.lastPushedOut->identifier == vouched->identifier, vouchedGivesWay)
            << "provider's waste " << providerWaste << ": " << f.lastPushedOut->address << " gave way";
    }
}

TEST(QUICNativeHandshakePoolTest, AHandshakeDoneWithoutItsRequestGivesWayBeforeOneNotDone) {
    Fixture f;
    // Equals past their allowance: the finished handshakes that sent no request go first, however old
    // the unfinished ones.
    std::vector<std::uint64_t> unfinished;
    for (std::size_t index = 0; f.pool.size() < Pool::capacity; ++index) {
        const auto entry = f.admit("2600:" + std::to_string(index) + "::1");
        ASSERT_TRUE(entry);
        if (index % 2 == 1) {
            ASSERT_TRUE(f.pool.finishHandshake(entry->identifier, f.now));
        } else {
            unfinished.push_back(entry->identifier);
        }
        f.now += millisecond;
    }
    f.now += nanoseconds(Pool::handshakeAllowance);
    ASSERT_TRUE(f.admit("2a00:1::7"));
    ASSERT_TRUE(f.lastPushedOut);
    EXPECT_EQ(f.lastPushedOut->shown, Shown::handshakeDone);
}

// A vouch breaks ties and nothing more; networks heavier than a source's own within its provider
// are weighed on their own. Near the last places, where only a newcomer lighter than most of the
// pool gets one.
// A newcomer weighs an entry as what the entry's own network holds, not what a heavier flood beside
// it in its provider's holds: clients each beside a flood of two in their /32 are as light as a
// stranger, and enough of them keep the last places from it; the same places all in the floods'
// own /48s are heavier than it, and it gets one.
TEST(QUICNativeHandshakePoolTest, AnEntryIsNotWeighedWithTheFloodBesideIt) {
    constexpr std::size_t left = 10;
    // Enough equals of the stranger for it to be refused with `left` places left.
    constexpr std::size_t providers = left * (Pool::capacity - left) / Pool::headroom + 5;
    static_assert(3 * providers + left <= Pool::capacity);
    for (const bool besideTheFlood : {true, false}) {
        Fixture f;
        for (std::size_t n = 0; n < providers; ++n) {
            const auto provider = "2a00:" + std::to_string(n) + ":";
            ASSERT_TRUE(f.admit(provider + "a:1::1"));
            ASSERT_TRUE(f.admit(provider + "a:2::1"));
            ASSERT_TRUE(f.admit(provider + (besideTheFlood ? "b1:1::1" : "a:3::1")));
        }
        // /32s of two places each, heavier than a stranger, fill all but `left` places.
        for (std::size_t index = 0; f.pool.size() + left < Pool::capacity; ++index) {
            ASSERT_TRUE(f.admit("2600:" + std::to_string(index / 2) + "::" + std::to_string(1 + index % 2)));
        }
        EXPECT_EQ(f.admit("2001:db9::1").has_value(), !besideTheFlood)
            << (besideTheFlood ? "clients beside floods are its equals" : "floods of three are heavier");
    }
}

TEST(QUICNativeHandshakePoolTest, WeightComesBeforeAVouchAndHeavierNetworksAroundASourceAreNotItsOwn) {
    const auto nearlyFull = [](Fixture& f, const std::function<void(Fixture&)>& before) {
        before(f);
        // /32s of two places each fill all but ten places.
        for (std::size_t index = 0; f.pool.size() + 10 < Pool::capacity; ++index) {
            const auto network = "2600:" + std::to_string(index / 2) + "::";
            ASSERT_TRUE(f.admit(network + std::to_string(1 + index % 2)));
        }
    };
    {
        // A source a client was admitted from lately, holding three places: heavier than the crowd.
        Fixture f;
        nearlyFull(f, [](Fixture& f) {
            for (int index = 0; index < 3; ++index) {
                ASSERT_TRUE(f.admit("2001:db8:b1:2::b", Vouch::address));
            }
        });
        EXPECT_FALSE(f.admit("2001:db8:b1:2::b", Vouch::address)) << "vouched, and heavier than the crowd";
        EXPECT_TRUE(f.admit("2001:db9:ff:1::9")) << "a stranger lighter than the crowd";
    }
    for (const auto& [floodPrefix, client, floodNext] :
         {std::tuple{"2001:db8:a:", "2001:db8:b1:2::b", "2001:db8:a:ffff::1"},
          std::tuple{"10.9.", "10.1.2.3", "10.9.255.1"}}) {
        // A flood of twenty from another /48 of the client's /32 (another /16 of its /8).
        Fixture f;
        const std::string prefix(floodPrefix);
        nearlyFull(f, [&prefix](Fixture& f) {
            for (int index = 0; index < 20; ++index) {
                ASSERT_TRUE(f.admit(prefix.find(':') != std::string::npos
                                        ? prefix + std::to_string(index) + "::1"
                                        : prefix + std::to_string(index) + ".1"));
            }
        });
        EXPECT_TRUE(f.admit(client)) << client << ": its provider's flood is not its own";
        EXPECT_FALSE(f.admit(floodNext)) << floodNext << ": the flood is as heavy as ever";
    }
}

}  // namespace
}  // namespace kestrand
