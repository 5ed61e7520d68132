#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "kestrand/locked-session/LockedHostNetworkServiceAssembly.hpp"
#include "kestrand/locked-session/LockedHostQUICNetworkService.hpp"
#include "tests/platform/dnssd/PrivateAvahi.hpp"
#include "tests/shared/LockedHostProvisionFixture.hpp"

namespace kestrand {
namespace {

using namespace std::chrono_literals;

// The interfaces on which `avahi-browse` lists a QUIC service of a locked host.
std::set<std::string> interfacesAdvertisingTheLockedHost(const dnssdtest::PrivateAvahi& avahi) {
    std::set<std::string> interfaces;
    for (const auto& line : avahi.browseInside("_brivon._udp")) {
        // "=;<interface>;<protocol>;<name>;<type>;..."; the name's space and brackets are escaped.
        if (line.rfind("=;", 0) == 0 && line.find("\\040Zadivi\\032Doziro\\041;") != std::string::npos) {
            interfaces.insert(line.substr(2, line.find(';', 2) - 2));
        }
    }
    return interfaces;
}

struct PeerToPeerOnlyHostState {
    bool listening = false;
    std::uint64_t quicServiceGeneration = 0;
    bool recoveryPending = false;
};

// A peer-to-peer-only host in a network namespace with a Wi-Fi Direct group interface (a veth named
// p2p-*) beside a wired one, run as the program assembles it (interface snapshot, path monitor,
// QUIC listener, DNS-SD over Avahi). It is advertised on the group interface only, and its
// restriction does not go stale, so the controller has no cause to stop and restart it.
TEST(PeerToPeerOnlyHostTest, IsAdvertisedOnTheGroupInterfaceAndItsRestrictionStaysCurrent) {
    std::string whyNot;
    const auto avahi = dnssdtest::PrivateAvahi::start(
        whyNot, {{"p2p-brv0", "brvp1", "10.78.0.1/24"}, {"brve0", "brve1", "10.79.0.1/24"}});
    if (!avahi) {
        GTEST_SKIP() << "skipped: " << whyNot;
    }
    char pattern[] = "/tmp/brivon-p2p-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = pattern;
    ::setenv("STATE_DIRECTORY", directory.c_str(), 1);

    const auto key = fixtures::hostKey();
    LockedHostNetworkService::Configuration configuration;
    configuration.provision = fixtures::provision(key);
    configuration.provision.peerToPeerOnly = true;
    configuration.identitySigner =
        std::make_shared<LockedHostIdentitySigner>(configuration.provision.hostIdentityKey);
    configuration.credentialCache = std::make_shared<HostCredentialCache>(
        configuration.provision.hostIdentifier, HostCredentialCache::Secrets{});
    std::atomic<int> staleReports{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    configuration.handlers.onPeerToPeerRestrictionStale = [&] { ++staleReports; };
    configuration.handlers.onFailure = [&](std::string message) {
        std::lock_guard lock(failuresMutex);
        failures.push_back(std::move(message));
    };
    configuration.handlers.onSessionEnded = []() -> asio::awaitable<void> { co_return; };

    // The service runs on a thread inside the namespace, where its sockets and netlink live.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::shared_ptr<LockedHostNetworkService> service;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::thread network([&] {
        avahi->network().enter();
        service = LockedHostNetworkServiceAssembly::factory(io.get_executor())(std::move(configuration));
        asio::co_spawn(io, service->start(), [&](std::exception_ptr) { started = true; });
        while (!finished) {
            io.run_for(20ms);
        }
    });

    std::set<std::string> advertised;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (advertised.empty() && std::chrono::steady_clock::now() < deadline) {
        advertised = interfacesAdvertisingTheLockedHost(*avahi);
    }
    EXPECT_EQ(advertised, std::set<std::string>{"p2p-brv0"});

    // By now the restriction has been judged: the path monitor reports once as it starts and the
    // interface snapshot is taken before the listener, whose port the registration waits for.
    std::promise<PeerToPeerOnlyHostState> state;
    asio::post(io, [&] {
        const auto quic = std::dynamic_pointer_cast<LockedHostQUICNetworkService>(service);
        state.set_value({service->isListening(), quic->quicServiceGeneration(), quic->hasPendingRecovery()});
    });
    const auto seen = state.get_future().get();
    EXPECT_TRUE(started);
    EXPECT_TRUE(seen.listening);
    EXPECT_EQ(seen.quicServiceGeneration, 1u);  // started once, never restarted
    EXPECT_FALSE(seen.recoveryPending);
    EXPECT_EQ(staleReports, 0);
    {
        std::lock_guard lock(failuresMutex);
        EXPECT_EQ(failures, std::vector<std::string>{});
    }

    std::promise<void> stopped;
    asio::post(io, [&] {
        asio::co_spawn(io, service->stop(false, std::nullopt),
                       [&](std::exception_ptr) { stopped.set_value(); });
    });
    EXPECT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    std::promise<void> released;
    asio::post(io, [&] {
        service.reset();
        released.set_value();
    });
    released.get_future().wait();
    finished = true;
    network.join();
    work.reset();
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace kestrand
