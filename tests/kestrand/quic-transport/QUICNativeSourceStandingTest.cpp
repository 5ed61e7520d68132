#include <gtest/gtest.h>
#include <net/if.h>

#include <asio/ip/address_v6.hpp>
#include <string>

#include "kestrand/quic-transport/QUICNativeSourceStanding.hpp"

namespace kestrand {
namespace {

constexpr std::uint64_t millisecond = 1'000'000;
constexpr std::uint64_t second = 1'000 * millisecond;
using Scopes = QUICNativeSourceStanding::Scopes;
using Vouch = QUICNativeSourceStanding::Vouch;

TEST(QUICNativeSourceStandingTest, SourcesAreWeighedInTheNetworksAroundThem) {
    const struct {
        std::string address;
        Scopes scopes;
    } cases[] = {
        {"10.1.2.7", {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.7"}},
        {"2001:db8:1:2::a", {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:2::/64", "2001:db8:1:2::a"}},
        {"2001:0db8:0001:0002:aaaa:bbbb:cccc:dddd",
         {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:2::/64", "2001:db8:1:2:aaaa:bbbb:cccc:dddd"}},
        {"fd00:1:2:3::9", {"fd00:1::/32", "fd00:1:2::/48", "fd00:1:2:3::/64", "fd00:1:2:3::9"}},
        {"fe80::1%eth0", {"fe80::/10%eth0", "fe80::/10%eth0", "fe80::/10%eth0", "fe80::1%eth0"}},
        {"::1", {"::1", "::1", "::1", "::1"}},
        {"::ffff:10.0.0.1", {"::ffff:10.0.0.1", "::ffff:10.0.0.1", "::ffff:10.0.0.1", "::ffff:10.0.0.1"}},
        {"unknown", {"unknown", "unknown", "unknown", "unknown"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QUICNativeSourceStanding::scopesOf(c.address), c.scopes) << c.address;
    }
    // As the transport writes a link-local source: its zone by the interface's name.
    const auto linkLocal =
        asio::ip::address_v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, ::if_nametoindex("lo"));
    EXPECT_EQ(QUICNativeSourceStanding::scopesOf(linkLocal.to_string())[0], "fe80::/10%lo");
    EXPECT_NE(QUICNativeSourceStanding::scopesOf("fe80::1%1")[0],
              QUICNativeSourceStanding::scopesOf("fe80::1%2")[0])
        << "another link is another network";
}

TEST(QUICNativeSourceStandingTest, WasteIsTheTimePlacesWereHeldCountedOnceInEachScopeBeyondWhatIsForgiven) {
    QUICNativeSourceStanding standing;
    const auto at = 100 * second;
    // Three places of one address held for a second each, one of a neighbour for half a second.
    for (int index = 0; index < 3; ++index) {
        standing.recordWaste(QUICNativeSourceStanding::scopesOf("10.1.2.7"), at, 1 * second);
    }
    standing.recordWaste(QUICNativeSourceStanding::scopesOf("10.1.2.8"), at, 500 * millisecond);
    const auto forgiven = QUICNativeSourceStanding::forgivenWaste;
    EXPECT_EQ(standing.heldWaste("10.1.2.7", at), 3'000 - forgiven);
    EXPECT_EQ(standing.heldWaste("10.1.2.8", at), 0u) << "less than what is forgiven";
    EXPECT_EQ(standing.heldWaste("10.1.2.0/24", at), 3'500 - forgiven);
    EXPECT_EQ(standing.heldWaste("10.1.0.0/16", at), 3'500 - forgiven);
    EXPECT_EQ(standing.heldWaste("10.0.0.0/8", at), 3'500 - forgiven);
    EXPECT_EQ(standing.heldWaste("10.1.3.0/24", at), 0u);
    // An address that stands for itself in every scope counts once.
    standing.recordWaste(QUICNativeSourceStanding::scopesOf("::1"), at, 5 * second);
    EXPECT_EQ(standing.heldWaste("::1", at), 5'000 - forgiven);
    // A place held for no time at all still counts a millisecond; one held for ever, the window.
    standing.recordWaste(QUICNativeSourceStanding::scopesOf("10.9.9.9"), at, 0);
    standing.recordWaste(QUICNativeSourceStanding::scopesOf("10.9.9.9"), at, 1'000 * second);
    EXPECT_EQ(standing.heldWaste("10.9.9.9", at),
              QUICNativeSourceStanding::windowMilliseconds + 1 - forgiven);
}

TEST(QUICNativeSourceStandingTest, WasteFadesOverTheMinuteAfterIt) {
    QUICNativeSourceStanding standing;
    const auto at = 100 * second;
    standing.recordWaste(QUICNativeSourceStanding::scopesOf("10.1.2.7"), at, 10 * second);
    const struct {
        std::uint64_t after;
        std::uint32_t held;
    } cases[] = {
        {0, 8'000},           {30 * second, 8'000},
        {59 * second, 8'000}, {90 * second, 3'000},  // half of it still inside the sliding minute
        {120 * second, 0},    {3'600 * second, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(standing.heldWaste("10.1.2.7", at + c.after), c.held) << c.after / second << " s after";
    }
    // A clock that stands still or goes back changes nothing.
    EXPECT_EQ(standing.heldWaste("10.1.2.7", at - second), 8'000u);
}

TEST(QUICNativeSourceStandingTest, AnAdmissionVouchesForItsAddressAndLessForItsNetwork) {
    QUICNativeSourceStanding standing;
    const auto at = 100 * second;
    standing.recordWaste(QUICNativeSourceStanding::scopesOf("2001:db8:1:2::a"), at, 10 * second);
    standing.recordAdmission("2001:db8:1:2::a", at);
    const struct {
        const char* address;
        std::uint64_t after;
        Vouch vouch;
    } cases[] = {
        {"2001:db8:1:2::a", 0, Vouch::address},
        {"2001:db8:1:2::b", 0, Vouch::network},  // its /64: a neighbour, or itself on a new address
        {"2001:db8:1:3::a", 0, Vouch::none},
        {"2001:db8:1:2::a", 3'599 * second, Vouch::address},
        {"2001:db8:1:2::a", 3'601 * second, Vouch::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(standing.vouchFor(QUICNativeSourceStanding::scopesOf(c.address), at + c.after), c.vouch)
            << c.address << " " << c.after / second << " s after";
    }
    // IPv4 neighbours are not vouched for: a /24 is anyone's.
    standing.recordAdmission("192.0.2.20", at);
    EXPECT_EQ(standing.vouchFor(QUICNativeSourceStanding::scopesOf("192.0.2.20"), at), Vouch::address);
    EXPECT_EQ(standing.vouchFor(QUICNativeSourceStanding::scopesOf("192.0.2.21"), at), Vouch::none);
    // What the address wasted before its client was admitted is forgotten; what its network wasted
    // is not.
    EXPECT_EQ(standing.heldWaste("2001:db8:1:2::a", at), 0u);
    EXPECT_GT(standing.heldWaste("2001:db8:1:2::/64", at), 0u);
}

TEST(QUICNativeSourceStandingTest, ACrowdOfNetworksIsRememberedInBoundedMemory) {
    QUICNativeSourceStanding standing;
    const auto at = 100 * second;
    // Twice as many addresses (and /24s) as it keeps, each wasting a few seconds, in turn.
    const std::size_t crowd = QUICNativeSourceStanding::maximumWasteEntries;
    for (std::size_t index = 0; index < crowd; ++index) {
        const auto address =
            "10." + std::to_string(index / 256 % 256) + "." + std::to_string(index % 256) + ".7";
        standing.recordWaste(QUICNativeSourceStanding::scopesOf(address), at + index * millisecond,
                             4 * second);
    }
    EXPECT_LE(standing.wasteEntryCount(), QUICNativeSourceStanding::maximumWasteEntries);
    // The latest are kept, and the wider networks that hold the whole crowd weigh it all the same.
    EXPECT_GT(standing.heldWaste("10.127.255.7", at + crowd * millisecond), 0u);
    EXPECT_GT(standing.heldWaste("10.0.0.0/8", at + crowd * millisecond), 60'000u);
}

}  // namespace
}  // namespace kestrand
