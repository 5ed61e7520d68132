#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/network/InterfaceTable.hpp"
#include "tests/fakes/NetworkNamespace.hpp"

namespace platform {
namespace {

// Veth pairs stand for the links: a Wi-Fi Direct group (p2p-*) and an AWDL link that are up, a
// group whose other end is down (so it is not running), and wired links.
TEST(InterfaceTableTest, PeerToPeerInterfacesAreThoseUpWithAPeerToPeerName) {
    std::string whyNot;
    auto ns = fakes::NetworkNamespace::create(whyNot);
    if (!ns) {
        GTEST_SKIP() << "skipped: " << whyNot;
    }
    const bool built = ns->ip("link add p2p-t0 type veth peer name eth-t0") &&
                       ns->ip("link add awdl0 type veth peer name eth-t1") &&
                       ns->ip("link add p2p-t2 type veth peer name eth-t2") && ns->ip("link set p2p-t0 up") &&
                       ns->ip("link set eth-t0 up") && ns->ip("link set awdl0 up") &&
                       ns->ip("link set eth-t1 up") && ns->ip("link set p2p-t2 up");
    if (!built) {
        GTEST_SKIP() << "skipped: links cannot be added inside a network namespace here";
    }
    const auto [found, expected] = ns->runInside([] {
        std::vector<std::uint32_t> expected{::if_nametoindex("p2p-t0"), ::if_nametoindex("awdl0")};
        std::sort(expected.begin(), expected.end());
        // The kernel raises a veth's carrier a moment after both ends are up, later on a loaded
        // machine: read until the links that will run do, for a while.
        auto found = InterfaceTable().peerToPeerInterfaceIndexes();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (found != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the kernel's own state
            found = InterfaceTable().peerToPeerInterfaceIndexes();
        }
        return std::make_pair(found, expected);
    });
    EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace platform
