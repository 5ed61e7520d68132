#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "kestrand/daemon/LockedHostDaemonController.hpp"
#include "kestrand/daemon/LockedHostDaemonListeners.hpp"
#include "platform/ipc/PeerVerifier.hpp"
#include "platform/power/PowerBackend.hpp"
#include "platform/session/ConsoleUserSource.hpp"

namespace kestrand {

// The host service as its program assembles it on one executor: the controller and its two
// socket services, opened and resumed. The program runs it with the QUIC network service; the
// end-to-end tests run the same assembly with a network service that plays the client.
struct KestrandService {
    struct Machine {
        const platform::PeerVerifier* verifier = nullptr;
        platform::ConsoleUserSource* consoleUsers = nullptr;
        platform::PowerBackend* powerBackend = nullptr;
        LockedHostNetworkServiceFactory networkServices;
        LockedHostDaemonListeners::Paths paths = LockedHostDaemonListeners::Paths::standard();
    };

    // Throws when a socket cannot be opened.
    static std::unique_ptr<KestrandService> open(asio::any_io_executor executor, Machine machine);
    // Closes both services and removes their sockets.
    void close();
    // Stops in order: no new connection is accepted, the network service ends its client's session
    // with the close handshake and stops (listener, advertisement, path monitor), the sleep
    // assertion is released, and the connections of the application and the agent end. Afterwards
    // the service leaves nothing waiting on its executor.
    asio::awaitable<void> stop();

    std::shared_ptr<LockedHostDaemonController> controller;
    std::unique_ptr<LockedHostDaemonListeners> listeners;
    LockedHostDaemonListeners::Paths paths;
};

// Makes the network services of a program running on `executor`.
using NetworkServicesOnExecutor = std::function<LockedHostNetworkServiceFactory(asio::any_io_executor)>;

// How long the program's stop may take: a client's close handshake (2 s) and the agent's answers
// to the end of capture, with room to spare. What still runs then is abandoned.
inline constexpr std::chrono::seconds kestrandStopDeadline{5};

// The host service's program: opens the service on the main thread's executor and runs until the
// service manager stops it (SIGTERM or SIGINT); then stops the service (`KestrandService::stop`)
// and runs until its work has ended, for at most `kestrandStopDeadline`. Returns the exit status:
// 0 after a stop, 1 when a service cannot be opened. Without `networkServices` the program runs
// with a network service that reports that remote access is unavailable.
int runKestrand(const platform::PeerVerifier& verifier, platform::ConsoleUserSource& consoleUsers,
                NetworkServicesOnExecutor networkServices = {});

}  // namespace kestrand
