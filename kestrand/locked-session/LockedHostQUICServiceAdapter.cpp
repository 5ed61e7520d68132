/*
 * Adapts the host's direct QUIC service to the `LockedHostQUICServing` interface by wiring the
 * given callbacks into its dependencies before creating it. Every hook shares one heap copy of the
 * callbacks. Authenticated sessions are turned into transports before they are handed over, and
 * interface snapshots are reduced to their names.
 */
#include "kestrand/locked-session/LockedHostQUICServiceAdapter.hpp"

#include "kestrand/locked-session/AuthenticatedQUICSessionTransportBuilder.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {
namespace {

using Callbacks = LockedHostQUICServing::Callbacks;

// Builds the transport from the session's connection, generation, authority check, media
// connection, transfer adapter and current path, then awaits the callback. The shared callbacks
// pointer stays alive for the whole coroutine.
asio::awaitable<void> authenticated(std::shared_ptr<Callbacks> callbacks, asio::any_io_executor executor,
                                    AuthenticatedQUICSession session) {
    auto transport = AuthenticatedQUICSessionTransportBuilder{executor,
                                                              session.connection,
                                                              session.generation,
                                                              session.authorityIsCurrent,
                                                              session.mediaConnection,
                                                              session.transferAdapter,
                                                              session.currentPath}
                         .build();
    auto op = callbacks->onAuthenticated(session.sessionIdentifier, std::move(transport));
    co_await std::move(op);
}

}  // namespace

std::shared_ptr<LockedHostQUICServiceAdapter> LockedHostQUICServiceAdapter::make(
    LockedHostQUICService::Dependencies dependencies, Callbacks callbacks) {
    // One shared copy lets every lambda below outlive this call and the adapter for as long as the
    // service keeps them.
    auto shared = std::make_shared<Callbacks>(std::move(callbacks));
    dependencies.onAuthenticatedSession =
        [shared, executor = dependencies.executor](AuthenticatedQUICSession session) {
            return authenticated(shared, executor, std::move(session));
        };
    dependencies.onControl = [shared](olvista::UUID identifier, olvista::QUICControlMessage message) {
        return shared->onControl(identifier, std::move(message));
    };
    dependencies.onClose = [shared](olvista::UUID identifier) { return shared->onClose(identifier); };
    dependencies.onPeerToPeerViolation = [shared](olvista::UUID identifier) {
        shared->onPeerToPeerViolation(identifier);
    };
    // Only the interface names are passed on, in the order the service reported them.
    dependencies.onPeerToPeerOnlySnapshot = [shared](const std::vector<platform::NetInterface>& interfaces) {
        std::vector<std::string> names;
        names.reserve(interfaces.size());
        for (const auto& interface : interfaces) {
            names.push_back(interface.name);
        }
        shared->onPeerToPeerOnlySnapshot(std::move(names));
    };
    dependencies.onFailure = [shared](const std::string& message) { shared->onFailure(message); };
    // `make_shared` cannot reach the private constructor, so the adapter is created with `new`.
    return std::shared_ptr<LockedHostQUICServiceAdapter>(
        new LockedHostQUICServiceAdapter(LockedHostQUICService::make(std::move(dependencies))));
}

asio::awaitable<void> LockedHostQUICServiceAdapter::start() {
    // A local copy keeps the service alive across the suspension even if the adapter is destroyed
    // while start is awaited.
    auto service = service_;
    // The direct QUIC service runs while its owner says so; a start it finds not running ends.
    service->isRunning = true;
    auto op = service->start();
    co_await std::move(op);
}

asio::awaitable<void> LockedHostQUICServiceAdapter::stop() {
    auto service = service_;
    auto op = service->stop();
    co_await std::move(op);
}

asio::awaitable<void> LockedHostQUICServiceAdapter::revoke(std::set<std::string> clientIdentifiers,
                                                           olvista::Termination termination) {
    auto sessions = service_->sessionService();
    // With no session service there is nothing to revoke, and the call returns without error.
    if (!sessions) {
        co_return;
    }
    auto op = sessions->revoke(std::move(clientIdentifiers), std::move(termination));
    co_await std::move(op);
}

}  // namespace kestrand
