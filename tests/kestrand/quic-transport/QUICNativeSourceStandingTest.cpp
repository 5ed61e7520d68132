#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <asio/ip/address_v6.hpp>
#include <vector>

#include "kestrand/quic-transport/QUICNativeSourceStanding.hpp"

namespace kestrand {
namespace {

constexpr std::uint64_t second = 1'000'000'000;
using Scopes = QUICNativeSourceStanding::Scopes;

TEST(QUICNativeSourceStandingTest, SourcesAreWeighedInTheNetworksAroundThem) {
    const struct {
        std::string address;
        std::string group;
        Scopes scopes;
    } cases[] = {
        {"10.0.0.7", "10.0.0.7", {"10.0.0.0/24", "10.0.0.0/24", "10.0.0.0/24", "10.0.0.7"}},
        {"2001:db8:1:2::a",
         "2001:db8:1:2::/64",
         {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:2::/64", "2001:db8:1:2::a"}},
        {"2001:0db8:0001:0002:aaaa:bbbb:cccc:dddd",
         "2001:db8:1:2::/64",
         {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:2::/64", "2001:db8:1:2:aaaa:bbbb:cccc:dddd"}},
        {"2001:db8:1:3::a",
         "2001:db8:1:3::/64",
         {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:3::/64", "2001:db8:1:3::a"}},
        {"fd00:1:2:3::9",
         "fd00:1:2:3::/64",
         {"fd00:1::/32", "fd00:1:2::/48", "fd00:1:2:3::/64", "fd00:1:2:3::9"}},
        {"fe80::1%eth0",
         "fe80::/10%eth0",
         {"fe80::/10%eth0", "fe80::/10%eth0", "fe80::/10%eth0", "fe80::1%eth0"}},
        {"fe80::2:3:4:5%eth0",
         "fe80::/10%eth0",
         {"fe80::/10%eth0", "fe80::/10%eth0", "fe80::/10%eth0", "fe80::2:3:4:5%eth0"}},
        {"::1", "::1", {"::1", "::1", "::1", "::1"}},
        {"::ffff:10.0.0.1",
         "::ffff:10.0.0.1",
         {"::ffff:10.0.0.1", "::ffff:10.0.0.1", "::ffff:10.0.0.1", "::ffff:10.0.0.1"}},
        {"unknown", "unknown", {"unknown", "unknown", "unknown", "unknown"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sourceGroupOf(c.address), c.group) << c.address;
        EXPECT_EQ(QUICNativeSourceStanding::scopesOf(c.address), c.scopes) << c.address;
    }
    // As the transport writes a link-local source: its zone by the interface's name.
    const auto linkLocal =
        asio::ip::address_v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, ::if_nametoindex("lo"));
    EXPECT_EQ(sourceGroupOf(linkLocal.to_string()), "fe80::/10%lo");
    EXPECT_EQ(sourceGroupOf("fe80::1%1"), sourceGroupOf("fe80::2%1"));
    EXPECT_NE(sourceGroupOf("fe80::1%1"), sourceGroupOf("fe80::1%2")) << "another link is another network";
}

TEST(QUICNativeSourceStandingTest, SourcesCompareNetworkByNetworkWidestFirstThenByAddress) {
    QUICNativeSourceStanding standing;
    const auto fail = [&](const std::string& address, int times) {
        for (int index = 0; index < times; ++index) {
            standing.recordFailure(QUICNativeSourceStanding::scopesOf(address), 10 * second);
        }
    };
    // A flood from fresh /64s of one /48, every attempt a failure of that /48 and of its /32.
    for (int index = 0; index < 40; ++index) {
        fail("2001:db8:a:" + std::to_string(index) + "::1", 1);
    }
    fail("2001:db9:1:2::a", 5);  // a client that failed five times
    fail("2001:db9:1:2::c", 2);  // its neighbour, twice
    fail("2001:dba:7::1", 1);    // another client, once
    fail("10.0.0.1", 4);
    fail("10.0.0.2", 2);
    fail("10.0.1.9", 1);
    const auto rank = [&](const std::string& address) {
        return standing.rank(QUICNativeSourceStanding::scopesOf(address), 10 * second);
    };
    const std::vector<std::vector<std::string>> bestFirst{
        // Nobody of their networks failed beyond what is forgiven: equals.
        {"2001:dead::1", "2001:dba:7::1", "10.0.1.9", "10.9.9.9"},
        // Their /24 failed six times, though they did not beyond what is forgiven.
        {"10.0.0.2", "10.0.0.3"},
        // Failed four times itself.
        {"10.0.0.1"},
        // Their /64 failed seven times, though they did not beyond what is forgiven.
        {"2001:db9:1:2::d", "2001:db9:1:2::c"},
        // Failed five times itself: still ahead of every attacker of the flooding /48.
        {"2001:db9:1:2::a"},
        // Fresh addresses of the flooding /48 and a /48 beside it in the same /32.
        {"2001:db8:b::1"},
        {"2001:db8:a:9999::1", "2001:db8:a:1::1"},
    };
    for (std::size_t tier = 0; tier < bestFirst.size(); ++tier) {
        for (const auto& address : bestFirst[tier]) {
            EXPECT_EQ(rank(address), rank(bestFirst[tier][0])) << address << " as " << bestFirst[tier][0];
            if (tier > 0) {
                EXPECT_LT(rank(bestFirst[tier - 1][0]), rank(address))
                    << bestFirst[tier - 1][0] << " before " << address;
            }
        }
    }
    EXPECT_EQ(standing.failures("2001:db9:1:2::/64", 10 * second), 7u);
    EXPECT_EQ(standing.failures("10.0.0.0/24", 10 * second), 6u)
        << "a network named in several scopes counts once";
    EXPECT_EQ(standing.failures("10.0.0.1", 10 * second), 4u);

    // A handshake pushed out of the pool counts against its networks, never its address.
    standing.recordPushedOut(QUICNativeSourceStanding::scopesOf("2001:dba:7::1"), 10 * second);
    EXPECT_EQ(standing.failures("2001:dba:7::1", 10 * second), 1u);
    EXPECT_EQ(standing.failures("2001:dba:7::/48", 10 * second), 2u);
    standing.recordPushedOut(QUICNativeSourceStanding::scopesOf("10.0.5.5"), 10 * second);
    EXPECT_EQ(standing.failures("10.0.5.5", 10 * second), 0u);
    EXPECT_EQ(standing.failures("10.0.5.0/24", 10 * second), 1u);
    EXPECT_LT(rank("10.9.9.9"), rank("10.0.5.9")) << "a push is never forgiven";
    standing.recordPushedOut(QUICNativeSourceStanding::scopesOf("::1"), 10 * second);
    EXPECT_EQ(standing.failures("::1", 10 * second), 0u) << "an address with no network counts nothing";
}

TEST(QUICNativeSourceStandingTest, AnAddressAPairedClientWasAdmittedFromRanksAheadOfStrangersForAnHour) {
    QUICNativeSourceStanding standing;
    const auto rank = [&](const std::string& address, std::uint64_t at) {
        return standing.rank(QUICNativeSourceStanding::scopesOf(address), at);
    };
    for (int index = 0; index < 5; ++index) {
        standing.recordFailure(QUICNativeSourceStanding::scopesOf("2001:db8:1:2::a"), 10 * second);
        standing.recordFailure(QUICNativeSourceStanding::scopesOf("10.0.0.1"), 10 * second);
    }
    standing.recordAdmission("2001:db8:1:2::a", 20 * second);
    standing.recordAdmission("10.0.0.1", 20 * second);
    const auto later = 30 * second;
    EXPECT_LT(rank("2001:db8:1:2::a", later), rank("2001:db8:ffff::1", later))
        << "its failures notwithstanding";
    EXPECT_LT(rank("2001:db8:1:2::b", later), rank("2001:db8:ffff::1", later)) << "by its /64 too";
    EXPECT_LT(rank("2001:db8:1:2::b", later), rank("2001:db8:1:2::a", later))
        << "where both are known, the record parts them";
    EXPECT_LT(rank("10.0.0.1", later), rank("10.9.9.9", later));
    EXPECT_EQ(rank("10.0.0.2", later).stranger, 1) << "but not by its /24";
    const auto hourLater = 20 * second + QUICNativeSourceStanding::admissionMemoryNanoseconds;
    EXPECT_LT(rank("10.0.0.1", hourLater), rank("10.9.9.9", hourLater));
    EXPECT_EQ(rank("10.0.0.1", hourLater + 1), rank("10.9.9.9", hourLater + 1)) << "forgotten after an hour";

    // Bounded: the earliest admissions are forgotten first.
    for (std::size_t index = 0; index < QUICNativeSourceStanding::maximumRememberedAdmissions; ++index) {
        standing.recordAdmission("10.1.0." + std::to_string(index), (40 + index) * second);
    }
    EXPECT_FALSE(standing.wasAdmittedLately(QUICNativeSourceStanding::scopesOf("10.0.0.1"), 200 * second));
    EXPECT_TRUE(standing.wasAdmittedLately(QUICNativeSourceStanding::scopesOf("10.1.0.63"), 200 * second));
}

TEST(QUICNativeSourceStandingTest, FailuresCountForAMinute) {
    QUICNativeSourceStanding standing;
    const auto fail = [&](const std::string& address, std::uint64_t at) {
        standing.recordFailure(QUICNativeSourceStanding::scopesOf(address), at);
    };
    fail("10.0.0.1", 10 * second);
    fail("10.0.0.1", 40 * second);
    fail("10.0.0.2", 40 * second);
    EXPECT_EQ(standing.failures("10.0.0.1", 40 * second), 2u);
    EXPECT_EQ(standing.failures("10.0.0.1", 70 * second), 2u) << "one exactly a minute old still counts";
    EXPECT_EQ(standing.failures("10.0.0.1", 70 * second + 1), 1u);
    EXPECT_EQ(standing.failures("10.0.0.3", 70 * second), 0u);
    for (int index = 0; index < 100; ++index) {
        fail("10.0.0.2", 41 * second);
    }
    EXPECT_EQ(standing.failures("10.0.0.2", 41 * second), QUICNativeSourceStanding::maximumCountedFailures);
}

TEST(QUICNativeSourceStandingTest, AFullRecordForgetsTheEntryThatFailedLongestAgo) {
    QUICNativeSourceStanding standing;
    for (std::size_t index = 0; index < QUICNativeSourceStanding::maximumEntries; ++index) {
        const auto address = "source " + std::to_string(index);
        standing.recordFailure({address, address, address, address}, (index == 7 ? 1 : 2) * second);
    }
    standing.recordFailure({"newcomer", "newcomer", "newcomer", "newcomer"}, 3 * second);
    EXPECT_EQ(standing.entryCount(), QUICNativeSourceStanding::maximumEntries);
    EXPECT_EQ(standing.failures("source 7", 3 * second), 0u);
    EXPECT_EQ(standing.failures("source 8", 3 * second), 1u);
    EXPECT_EQ(standing.failures("newcomer", 3 * second), 1u);
}

}  // namespace
}  // namespace kestrand
