/*
 * Runs a PathMonitor inside a fresh network namespace and checks that it reports once at start,
 * then again as a veth link appears and goes. A second thread makes the link changes, and the
 * atomic `phase` keeps it in step with the monitor's callback. The callback advances the phase on
 * the first report, on a satisfied path that lists "vpa", then on a path without it. The
 * io_context runs in short slices until phase 3 or a 5-second deadline.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/network/PathMonitor.hpp"
#include "tests/fakes/NetworkNamespace.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Looks for the name among the path's usable interfaces only.
bool has(const NetPath& path, const std::string& name) {
    for (const auto& interface : path.availableInterfaces) {
        if (interface.name == name) {
            return true;
        }
    }
    return false;
}

TEST(PathMonitorTest, ReportsAtOnceAndFollowsInterfacesComingAndGoing) {
    std::string whyNot;
    auto ns = fakes::NetworkNamespace::create(whyNot);
    if (!ns) {
        GTEST_SKIP() << "skipped: " << whyNot;
    }
    // Phase 3 also means "stop": the changer sets it when link setup fails, and the main thread
    // sets it after the monitor loop.
    std::atomic<int> phase{0};  // 0 first report, 1 link up, 2 link gone
    std::vector<NetPath> reports;
    std::atomic<bool> linkChangesWorked{true};
    std::thread changer([&] {
        while (phase.load() == 0) {
            std::this_thread::yield();
        }
        const bool added = ns->ip("link add vpa type veth peer name vpb") &&
                           ns->ip("addr add 169.254.90.1/24 dev vpa") && ns->ip("link set vpa up") &&
                           ns->ip("link set vpb up");
        // Jumping to 3 ends both the changer's next wait and the monitor loop at once.
        if (!added) {
            linkChangesWorked = false;
            phase = 3;
        }
        // The link is deleted only after a report has shown it.
        while (phase.load() == 1) {
            std::this_thread::yield();
        }
        // Deleting one end of a veth pair removes the other end too; the result is not checked.
        ns->ip("link del vpa");
    });
    const bool finished = ns->runInside([&] {
        asio::io_context context;
        auto monitor = PathMonitor::start(context.get_executor(), nullptr, [&](const NetPath& path) {
            reports.push_back(path);
            if (phase == 0) {
                phase = 1;
            } else if (phase == 1 && path.status == NetPath::Status::satisfied && has(path, "vpa")) {
                phase = 2;
            } else if (phase == 2 && !has(path, "vpa")) {
                phase = 3;
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // run_for returns every 20 ms so the phase and deadline are checked even when no report
        // comes.
        while (phase.load() < 3 && std::chrono::steady_clock::now() < deadline) {
            context.run_for(20ms);
        }
        // The monitor is cancelled while the io_context it runs on still exists.
        monitor->cancel();
        return phase.load() == 3;
    });
    // Releases the changer if the deadline passed mid-sequence; without this, join could wait
    // forever.
    phase = 3;
    changer.join();
    // Checked before `finished`, because a failed setup also ends the phases early.
    if (!linkChangesWorked) {
        GTEST_SKIP() << "skipped: links cannot be added inside a network namespace here";
    }
    ASSERT_TRUE(finished) << "reports seen: " << reports.size();
    // A fresh namespace has only its loopback, which is down: no usable path.
    EXPECT_EQ(reports.front().status, NetPath::Status::unsatisfied);
    const auto up =
        std::find_if(reports.begin(), reports.end(), [](const NetPath& p) { return has(p, "vpa"); });
    ASSERT_NE(up, reports.end());
    // The veth end is expected to be classified as wired Ethernet.
    for (const auto& interface : up->availableInterfaces) {
        if (interface.name == "vpa") {
            EXPECT_EQ(interface.type, InterfaceType::wiredEthernet);
        }
    }
}

}  // namespace
}  // namespace platform
