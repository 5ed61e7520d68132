/*
 * Tests the peer-to-peer-only interface rules. They check which names count as peer-to-peer links,
 * the snapshot of infrastructure interfaces, how a restriction combines snapshots with Wi-Fi
 * reports, and whether a network path is permitted. The pure cases use hand-built NetPath values.
 * The final test adds veth links in a private network namespace and checks the asynchronous
 * snapshot and the policy against real interfaces.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <map>

#include "kestrand/quic-service/PeerToPeerOnlyInterfaceRestriction.hpp"
#include "tests/fakes/NetworkNamespace.hpp"

namespace kestrand {
namespace {

using platform::InterfaceType;
using platform::NetInterface;
using platform::NetPath;
using Restriction = PeerToPeerOnlyInterfaceRestriction;

// Builds a path holding the given interfaces; its status is satisfied unless stated otherwise.
NetPath pathOf(std::vector<NetInterface> interfaces, NetPath::Status status = NetPath::Status::satisfied) {
    NetPath path;
    path.status = status;
    path.availableInterfaces = std::move(interfaces);
    return path;
}

// Builds an interface with index 1, wired Ethernet by default; these checks look at the name and,
// for Wi-Fi and cellular, the type.
NetInterface named(std::string name, InterfaceType type = InterfaceType::wiredEthernet) {
    return {std::move(name), 1, type};
}

// awdl0, llw0 and p2p- group names count as peer-to-peer, while a bare "p2p", the empty name and
// ordinary names count as infrastructure. An empty list passes as all peer-to-peer.
TEST(PeerToPeerOnlyInterfaceRestrictionTest, namesOfPeerToPeerLinks) {
    for (const char* name : {"awdl0", "llw0", "p2p-wlan0-0"})
        EXPECT_FALSE(Restriction::isInfrastructureInterfaceName(name)) << name;
    for (const char* name : {"en0", "bridge0", "", "p2p", "wlan0"})
        EXPECT_TRUE(Restriction::isInfrastructureInterfaceName(name)) << name;
    EXPECT_TRUE(Restriction::allArePeerToPeerInterfaceNames({}));
    EXPECT_FALSE(Restriction::allArePeerToPeerInterfaceNames({"awdl0", "en0"}));
    EXPECT_TRUE(Restriction::allArePeerToPeerInterfaceNames({"awdl0", "p2p-wlan0-1"}));
}

// The snapshot drops awdl0 and keeps en0 and en1 in path order. wiFiInterfaceNames selects by
// interface type, not by name.
TEST(PeerToPeerOnlyInterfaceRestrictionTest, snapshotKeepsInfrastructureInterfacesInOrder) {
    const auto snapshot =
        Restriction::infrastructureInterfaces(pathOf({named("en0"), named("awdl0"), named("en1")}));
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0].name, "en0");
    EXPECT_EQ(snapshot[1].name, "en1");
    EXPECT_EQ(Restriction::wiFiInterfaceNames(pathOf({named("en0"), named("wlan0", InterfaceType::wifi)})),
              std::set<std::string>{"wlan0"});
}

// A snapshot alone leaves restrictedInterfaceNames unset until a Wi-Fi report arrives; the report
// {en0, awdl0} then restricts to en0. The wider snapshot {en0, en1} is intersected with the
// current set, leaving en0. The report {en0, en1} returns true and clears the restriction. With
// the latest report set to an empty set, the next snapshot restricts to both names.
TEST(PeerToPeerOnlyInterfaceRestrictionTest, staleRestrictionIsClearedAndReported) {
    Restriction restriction;
    EXPECT_FALSE(restriction.applySnapshot({named("en0")}));
    EXPECT_FALSE(restriction.applyWiFiReport({"en0", "awdl0"}));
    EXPECT_EQ(restriction.restrictedInterfaceNames, std::set<std::string>{"en0"});
    EXPECT_FALSE(restriction.applySnapshot({named("en0"), named("en1")}));  // intersection
    EXPECT_EQ(restriction.restrictedInterfaceNames, std::set<std::string>{"en0"});
    EXPECT_TRUE(restriction.applyWiFiReport({"en0", "en1"}));
    EXPECT_FALSE(restriction.restrictedInterfaceNames);
    restriction.latestWiFiInterfaceNames = std::set<std::string>{};
    EXPECT_FALSE(restriction.applySnapshot({named("en0"), named("en1")}));
    EXPECT_EQ(restriction.restrictedInterfaceNames, (std::set<std::string>{"en0", "en1"}));
}

// An unsatisfied path is permitted whatever the flags, and cellular is refused even with
// peer-to-peer allowed. In peer-to-peer-only mode a path passes only when every interface is a
// peer-to-peer link, the empty path included. Without either flag, a path starting with llw0 is
// refused while en0 followed by awdl0 passes.
TEST(PeerToPeerOnlyInterfaceRestrictionTest, pathPolicy) {
    struct Case {
        const char* name;
        NetPath path;
        bool allowsPeerToPeer;
        bool peerToPeerOnly;
        bool permitted;
    };
    const Case cases[] = {
        {"unsatisfied", pathOf({named("en0")}, NetPath::Status::unsatisfied), false, true, true},
        {"cellular", pathOf({named("wwan0", InterfaceType::cellular)}), true, false, false},
        {"only: awdl0 and en0", pathOf({named("awdl0"), named("en0")}), false, true, false},
        {"only: awdl0 and llw0", pathOf({named("awdl0"), named("llw0")}), false, true, true},
        {"only: p2p group", pathOf({named("p2p-wlan0-0")}), false, true, true},
        {"only: empty", pathOf({}), false, true, true},
        {"neither: llw0 first", pathOf({named("llw0"), named("en0")}), false, false, false},
        {"neither: en0 then awdl0", pathOf({named("en0"), named("awdl0")}), false, false, true},
        {"allowed: awdl0 first", pathOf({named("awdl0")}), true, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Restriction::pathIsPermitted(c.path, c.allowsPeerToPeer, c.peerToPeerOnly), c.permitted)
            << c.name;
    }
}

// Real interfaces in a namespace of the test's own: the snapshot leaves the peer-to-peer links out
// and the policy admits paths only over them.
TEST(PeerToPeerOnlyInterfaceRestrictionTest, interfacesOfANetworkNamespace) {
    // whyNot receives the reason the namespace could not be made, and the test is skipped.
    std::string whyNot;
    auto ns = fakes::NetworkNamespace::create(whyNot);
    if (!ns)
        GTEST_SKIP() << "skipped: " << whyNot;
    for (const std::string name : {"awdl0", "p2p-wlan0-0", "en0"}) {
        // Peer names keep the first three characters (peer-awd, peer-p2p, peer-en0). This keeps
        // them distinct and under the Linux 15-character interface name limit that the full p2p
        // name would exceed.
        const std::string peer = "peer-" + name.substr(0, 3);
        if (!ns->ip("link add " + name + " type veth peer name " + peer) ||
            !ns->ip("link set " + name + " up") || !ns->ip("link set " + peer + " up")) {
            GTEST_SKIP() << "skipped: links cannot be added inside a network namespace here";
        }
    }
    // The snapshot runs on its own io_context inside the namespace, with a one-second argument.
    // After it, the refreshed table lists the namespace's interfaces so each can be tested alone
    // as a path in peer-to-peer-only mode.
    const auto result = ns->runInside([] {
        asio::io_context context;
        std::optional<std::vector<NetInterface>> snapshot;
        auto table = std::make_shared<platform::InterfaceTable>();
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                snapshot = co_await Restriction::infrastructureInterfaces(context.get_executor(), table,
                                                                          std::chrono::seconds(1));
            },
            asio::detached);
        context.run();
        table->refresh();
        std::map<std::string, bool> permitted;
        for (const auto& entry : table->systemPath().availableInterfaces) {
            permitted[entry.name] = Restriction::pathIsPermitted(pathOf({entry}), false, true);
        }
        return std::make_pair(snapshot, permitted);
    });
    // The snapshot must exist, keep en0 and leave out both peer-to-peer links, while the policy
    // permits each peer-to-peer link alone and refuses en0; at() throws if a link is missing from
    // the table.
    ASSERT_TRUE(result.first);
    std::set<std::string> names;
    for (const auto& interface : *result.first)
        names.insert(interface.name);
    EXPECT_TRUE(names.contains("en0"));
    EXPECT_FALSE(names.contains("awdl0"));
    EXPECT_FALSE(names.contains("p2p-wlan0-0"));
    EXPECT_TRUE(result.second.at("awdl0"));
    EXPECT_TRUE(result.second.at("p2p-wlan0-0"));
    EXPECT_FALSE(result.second.at("en0"));
}

}  // namespace
}  // namespace kestrand
