#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <asio/ip/address_v6.hpp>
#include <vector>

#include "kestrand/quic-transport/QUICNativeSourceStanding.hpp"

namespace kestrand {
namespace {

constexpr std::uint64_t second = 1'000'000'000;

TEST(QUICNativeSourceStandingTest, SourcesAreGroupedByTheirSlash64OrTheirLink) {
    // The texts are those the attempt limiter bounds its entries by.
    const struct {
        std::string address;
        std::string group;
    } cases[] = {
        {"10.0.0.7", "10.0.0.7"},
        {"2001:db8:1:2::a", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::a", "2001:db8:1:3::/64"},
        {"fd00:1:2:3::9", "fd00:1:2:3::/64"},
        {"fe80::1%eth0", "fe80::/10%eth0"},
        {"fe80::2:3:4:5%eth0", "fe80::/10%eth0"},
        {"fe80::1%wlan1", "fe80::/10%wlan1"},
        // As the transport writes a link-local source: its zone by the interface's name.
        {asio::ip::address_v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, ::if_nametoindex("lo"))
             .to_string(),
         "fe80::/10%lo"},
        {"::1", "::1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"unknown", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sourceGroupOf(c.address), c.group) << c.address;
    }
    // A link-local address by its link (however its zone is written).
    EXPECT_EQ(sourceGroupOf("fe80::1%1"), sourceGroupOf("fe80::2%1"));
    EXPECT_NE(sourceGroupOf("fe80::1%1"), sourceGroupOf("fe80::1%2")) << "another link is another network";
}

TEST(QUICNativeSourceStandingTest, AnAddressStandsByItsOwnFailuresFirstAndByItsGroupsAfter) {
    QUICNativeSourceStanding standing;
    const auto fail = [&](const std::string& address, int times) {
        for (int index = 0; index < times; ++index) {
            standing.recordFailure(address, sourceGroupOf(address), 10 * second);
        }
    };
    fail("2001:db8:1:2::a", 3);
    fail("2001:db8:1:2::c", 1);
    fail("2001:db8:9:9::1", 1);
    fail("10.0.0.1", 2);
    const std::vector<std::string> bestFirst{
        "2001:db8:7::1",    // nobody of its network failed
        "2001:db8:1:2::b",  // its neighbours failed, never itself
        "2001:db8:9:9::1",  // failed once, alone in its network
        "2001:db8:1:2::c",  // failed once, among neighbours that failed
        "10.0.0.1",         // failed twice
        "2001:db8:1:2::a",  // failed three times
    };
    const auto rank = [&](const std::string& address) {
        return standing.rank(address, sourceGroupOf(address), 10 * second);
    };
    for (std::size_t index = 1; index < bestFirst.size(); ++index) {
        EXPECT_LT(rank(bestFirst[index - 1]), rank(bestFirst[index]))
            << bestFirst[index - 1] << " before " << bestFirst[index];
    }
    EXPECT_EQ(standing.failures("2001:db8:1:2::/64", 10 * second), 4u);
    EXPECT_EQ(standing.failures("10.0.0.1", 10 * second), 2u)
        << "an address that is its own group counts once";
    EXPECT_EQ(rank("2001:db8:1:2::b"), rank("2001:db8:1:2::99"))
        << "neighbours with clean records are equals";
}

TEST(QUICNativeSourceStandingTest, FailuresCountForAMinute) {
    QUICNativeSourceStanding standing;
    const auto fail = [&](const std::string& address, std::uint64_t at) {
        standing.recordFailure(address, address, at);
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
        standing.recordFailure(address, address, (index == 7 ? 1 : 2) * second);
    }
    standing.recordFailure("newcomer", "newcomer", 3 * second);
    EXPECT_EQ(standing.entryCount(), QUICNativeSourceStanding::maximumEntries);
    EXPECT_EQ(standing.failures("source 7", 3 * second), 0u);
    EXPECT_EQ(standing.failures("source 8", 3 * second), 1u);
    EXPECT_EQ(standing.failures("newcomer", 3 * second), 1u);
}

}  // namespace
}  // namespace kestrand
