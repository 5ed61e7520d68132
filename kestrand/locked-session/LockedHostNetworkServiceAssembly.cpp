/*
 * Builds the factory that turns a network-service configuration into the QUIC-backed locked-host
 * network service with its production dependencies. Those dependencies are: identity material
 * loaded on a detached thread, credentials read from the configuration's cache, Avahi DNS-SD,
 * interface snapshots, and a Wi-Fi path monitor. The two shorter overloads forward to the third,
 * using the continuous clock and no listener observer. Each call of the returned factory makes a
 * fresh control gate and an immutable copy of the provision, both shared by everything built for
 * that service. The QUIC service itself is built through the makeQUICService dependency each time
 * the network service starts one.
 */
#include "kestrand/locked-session/LockedHostNetworkServiceAssembly.hpp"

#include <chrono>
#include <thread>

#include "kestrand/daemon/LockedConnectionAttemptLimiter.hpp"
#include "kestrand/locked-session/AuthenticatedQUICSessionTransportBuilder.hpp"
#include "kestrand/locked-session/LockedHostQUICNetworkService.hpp"
#include "kestrand/locked-session/LockedHostQUICServiceAdapter.hpp"
#include "kestrand/quic-service/LockedHostQUICIdentity.hpp"
#include "kestrand/quic-service/PeerToPeerOnlyInterfaceRestriction.hpp"
#include "kestrand/quic-transport/QUICNativeListener.hpp"
#include "platform/async/Waiter.hpp"
#include "platform/dnssd/AvahiDnssdService.hpp"
#include "platform/network/PathMonitor.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {
namespace {

double wallClockSeconds() {
    // Wall-clock time as fractional seconds since the system clock's epoch.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t uptimeNanoseconds() {
    // Steady-clock time in whole nanoseconds, converted to unsigned.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The identity store touches files and may sign: it runs off the executor's thread.
asio::awaitable<HostQUICIdentity::Material> loadIdentity(double now) {
    // The waiter carries the thread's result or exception back to the awaiting coroutine. The
    // detached thread owns only the waiter and the time it was given.
    auto waiter = platform::Waiter<HostQUICIdentity::Material>::make();
    std::thread([waiter, now] {
        try {
            waiter->resume(LockedHostQUICIdentity::shared().loadOrCreate(now));
        } catch (...) {
            waiter->fail(std::current_exception());
        }
    }).detach();
    co_return co_await waiter->wait();
}

asio::awaitable<std::optional<std::vector<platform::NetInterface>>> snapshot(asio::any_io_executor executor) {
    // Each snapshot uses a fresh interface table and is bounded to one second.
    co_return co_await PeerToPeerOnlyInterfaceRestriction::infrastructureInterfaces(
        executor, std::make_shared<platform::InterfaceTable>(), std::chrono::seconds(1));
}

}  // namespace

LockedHostNetworkServiceFactory LockedHostNetworkServiceAssembly::factory(asio::any_io_executor executor) {
    return factory(std::move(executor), olvista::ProtocolClock::continuous());
}

LockedHostNetworkServiceFactory LockedHostNetworkServiceAssembly::factory(
    asio::any_io_executor executor, olvista::ProtocolClock sessionClock) {
    return factory(std::move(executor), std::move(sessionClock), nullptr);
}

LockedHostNetworkServiceFactory LockedHostNetworkServiceAssembly::factory(
    asio::any_io_executor executor, olvista::ProtocolClock sessionClock,
    std::function<void(std::shared_ptr<platform::QuicListener>)> onListener) {
    // Everything is captured by value, so the factory can be called after the caller's arguments
    // are gone.
    return [executor, sessionClock, onListener](LockedHostNetworkService::Configuration configuration)
               -> std::shared_ptr<LockedHostNetworkService> {
        // The gate goes both to the transport builder's port and to the QUIC service, so the two
        // see the same gate.
        auto gate = std::make_shared<HostSessionControlGate>();
        // The provision is copied once into a const shared object, so later changes to the
        // configuration do not reach the running service.
        auto provision = std::make_shared<const LockedHostProvision>(configuration.provision.copy());
        auto signer = configuration.identitySigner;
        auto credentials = configuration.credentialCache;
        LockedHostQUICNetworkService::Dependencies dependencies{
            executor, sessionClock, AuthenticatedQUICSessionTransportBuilder::gatePort(gate),
            [executor, gate, provision, signer, credentials,
             onListener](LockedHostQUICServing::Callbacks callbacks) {
                LockedHostQUICService::Dependencies d(executor, provision);
                if (onListener) {
                    // The listener runner is replaced only when an observer was given. The
                    // replacement adds the observer to the parameters and then runs the normal
                    // listener.
                    d.runListener = [onListener](QUICNativeListenerParameters parameters) {
                        parameters.onListener = onListener;
                        return runQUICNativeListener(std::move(parameters));
                    };
                }
                if (signer) {
                    // Without a configured signer, identitySigner is left as the QUIC service's
                    // default.
                    d.identitySigner = [signer](std::span<const std::uint8_t> bytes) {
                        return signer->sign(bytes);
                    };
                }
                d.credentials = [credentials] {
                    // The cache is read on every call, so revoked or added secrets show up in the
                    // next exchange. Without a cache the result is empty.
                    olvista::QUICDirectAdmissionHostExchange::Credentials result;
                    if (credentials) {
                        for (auto& [client, secret] : credentials->secretsSnapshot()) {
                            result.emplace(client, std::move(secret));
                        }
                    }
                    return result;
                };
                d.credentialResolver = [credentials](const std::string& client) {
                    // Looks up one client at a time; without a cache every lookup finds nothing.
                    return credentials ? credentials->secret(client) : std::nullopt;
                };
                d.controlGate = gate;
                d.loadIdentity = loadIdentity;
                d.wallClock = wallClockSeconds;
                d.dnssd = std::make_shared<platform::AvahiDnssdService>(executor);
                d.peerToPeerSnapshot = [executor] { return snapshot(executor); };
                // A fresh interface table is read on every call.
                d.peerToPeerInterfaceIndexes = [] {
                    return platform::InterfaceTable().peerToPeerInterfaceIndexes();
                };
                d.uptime = uptimeNanoseconds;
                // Each call makes a new limiter, so every QUIC service built here starts with its
                // own attempt counts.
                d.makeAttemptLimiter = [] { return std::make_shared<LockedConnectionAttemptLimiter>(); };
                return LockedHostQUICServiceAdapter::make(std::move(d), std::move(callbacks));
            },
            [executor](std::string,
                       std::function<void(std::set<std::string>)> report) -> std::function<void()> {
                auto monitor = platform::PathMonitor::start(
                    executor, std::make_shared<platform::InterfaceTable>(),
                    [report](const platform::NetPath& path) {
                        report(PeerToPeerOnlyInterfaceRestriction::wiFiInterfaceNames(path));
                    });
                // The returned function holds the monitor, keeping it alive until it is cancelled.
                return [monitor] { monitor->cancel(); };
            }};
        return LockedHostQUICNetworkService::make(std::move(configuration), std::move(dependencies));
    };
}

}  // namespace kestrand
