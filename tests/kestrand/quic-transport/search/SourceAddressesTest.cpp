/*
 * Checks where each source kind sends from relative to the owner, by comparing the network scopes
 * that SourceAddressKey derives from each address. It tests how many leading scopes every source
 * shares with the owner's home, that the owner's neighbourhoods use exactly as many networks as
 * asked, that never-reused /32s never repeat, and that fresh crowds share nothing with the owner
 * on its new networks.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kestrand/quic-transport/SourceAddressKey.hpp"
#include "tests/kestrand/quic-transport/search/SourceAddresses.hpp"

namespace kestrand::search {
namespace {

// The host's networks around an address, widest first (/8, /16, /24 or /32, /48, /64), then the
// address.
SourceAddressKey keyOf(const std::string& address) {
    return SourceAddressKey::of(address);
}

// Generates the first `count` sources of a population of the given kind, always as population 1.
std::vector<std::string> sourcesOf(SourceKind source, const OwnerAddress& home, std::uint32_t networks,
                                   std::uint64_t count) {
    Population population;
    population.source = source;
    population.networks = networks;
    std::vector<std::string> sources;
    for (std::uint64_t index = 0; index < count; ++index) {
        sources.push_back(populationAddress(population, 1, home, index));
    }
    return sources;
}

// The owner's address for try 0 of an otherwise default plan, differing only in family.
OwnerAddress homeOf(bool ipv6) {
    OwnerPlan owner;
    owner.ipv6 = ipv6;
    return ownerAddressFor(owner, 0);
}

// The level of the widest network the source and the owner do not share: 0 for none shared, 3
// for its own /24 or /64 (another address in it), 4 for its very address.
std::size_t sharedLevels(const std::string& source, const std::string& owner) {
    const auto a = keyOf(source).scopes;
    const auto b = keyOf(owner).scopes;
    std::size_t level = 0;
    while (level < a.size() && a[level] == b[level]) {
        ++level;
    }
    return level;
}

TEST(SourceAddressesTest, EachKindSendsFromWhereItSaysAroundTheOwner) {
    struct Case {
        SourceKind source;
        // How many of the owner's networks, widest first, every source of the kind shares with it.
        std::size_t shared;
    };
    for (const bool ipv6 : {false, true}) {
        const auto home = homeOf(ipv6);
        // These kinds are checked in both families; the owner's own address and /24 are IPv4-only
        // cases here, and the /64 is IPv6-only.
        std::vector<Case> cases{{SourceKind::ownerSlash16Or48, 2},
                                {SourceKind::ownerSlash8Or32, 1},
                                {SourceKind::freshSlash24s, 0},
                                {SourceKind::freshSlash32s, 0},
                                {SourceKind::neverReusedSlash32s, 0}};
        if (ipv6) {
            cases.push_back({SourceKind::ownerSlash64, 3});
        } else {
            cases.push_back({SourceKind::ownerAddress, 4});
            cases.push_back({SourceKind::ownerSlash24, 3});
        }
        for (const auto& each : cases) {
            // Network counts of 1, 300 and 5,000 over 3,000 connections cover a single network,
            // networks reused, and more networks than connections.
            for (const auto networks : {1u, 300u, 5'000u}) {
                for (const auto& source : sourcesOf(each.source, home, networks, 3'000)) {
                    ASSERT_EQ(sharedLevels(source, home.address), each.shared)
                        << nameOf(each.source, ipv6) << " x" << networks << ": " << source;
                }
            }
        }
    }
}

TEST(SourceAddressesTest, TheNeighbourhoodsSpreadOverAsManyNetworksAsTheyHold) {
    for (const bool ipv6 : {false, true}) {
        const auto home = homeOf(ipv6);
        for (const auto& [source, level] : {std::pair{SourceKind::ownerSlash16Or48, std::size_t{2}},
                                            std::pair{SourceKind::ownerSlash8Or32, std::size_t{1}}}) {
            std::set<std::string> networks;
            std::set<std::string> addresses;
            // With 200 networks, connection i uses network i % 200, so 1,000 connections reach
            // each network five times from the same address: 200 networks at the first unshared
            // scope and 200 distinct addresses.
            for (const auto& each : sourcesOf(source, home, 200, 1'000)) {
                networks.insert(keyOf(each).scopes[level]);
                addresses.insert(each);
            }
            EXPECT_EQ(networks.size(), 200u) << nameOf(source, ipv6);
            EXPECT_EQ(addresses.size(), 200u) << nameOf(source, ipv6);
        }
    }
}

TEST(SourceAddressesTest, NeverReusedSlash32sAreEachANewOne) {
    std::set<std::string> networks;
    // The first group repeats more than a dozen times over 100,000 connections, so only the second
    // group keeps each /32 new.
    const auto sources = sourcesOf(SourceKind::neverReusedSlash32s, homeOf(true), 1, 100'000);
    for (const auto& each : sources) {
        networks.insert(keyOf(each).scopes[0]);
    }
    EXPECT_EQ(networks.size(), sources.size());
}

TEST(SourceAddressesTest, TheFreshCrowdsNeverShareTheOwnersWidestNetworkWhereverItTries) {
    for (const bool ipv6 : {false, true}) {
        OwnerPlan owner;
        owner.ipv6 = ipv6;
        owner.fromNewNetwork = true;
        for (const auto source :
             {SourceKind::freshSlash24s, SourceKind::freshSlash32s, SourceKind::neverReusedSlash32s}) {
            for (const auto& each : sourcesOf(source, homeOf(ipv6), 5'000, 10'000)) {
                // Tries 0 and 1 put the owner on two different new networks, and every crowd
                // address must stay clear of both from the widest scope down.
                for (int tryIndex = 0; tryIndex < 2; ++tryIndex) {
                    ASSERT_EQ(sharedLevels(each, ownerAddressFor(owner, tryIndex).address), 0u) << each;
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestrand::search
