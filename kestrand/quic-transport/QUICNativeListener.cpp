#include "kestrand/quic-transport/QUICNativeListener.hpp"

#include <asio/this_coro.hpp>

#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "kestrand/quic-transport/QUICNativeConnectionPeer.hpp"
#include "kestrand/quic-transport/QUICNativeSlotArbiter.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICSessionEstablishmentLimits.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// the connection's serving is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;

struct ListenerRun {
    QUICNativeListenerParameters parameters;
    asio::any_io_executor executor;
    std::shared_ptr<QUICNativeSlotArbiter> arbiter;
};

// The body of an accepted connection, which its start runs once the handshake is done: the
// connection's handler, once it holds a slot.
asio::awaitable<void> serveOnceSlotted(
    std::shared_ptr<QUICNativeSlotArbiter> arbiter, std::shared_ptr<QUICNativeSlotArbiter::Ticket> ticket,
    std::function<asio::awaitable<void>(std::shared_ptr<QUICNativeConnection>)> handler,
    std::weak_ptr<QUICNativeConnection> weak) {
    if (weak.expired()) {
        co_return;
    }
    co_await arbiter->waitForSlot(ticket);
    auto connection = weak.lock();
    if (!connection) {
        co_return;
    }
    auto handling = handler(std::move(connection));
    co_await std::move(handling);
}

asio::awaitable<void> serveConnection(std::shared_ptr<ListenerRun> run,
                                      std::shared_ptr<platform::QuicConnection> connection) {
    const auto& parameters = run->parameters;
    if (!parameters.isCurrent()) {
        co_return;
    }
    QUICNativeConnection::Configuration configuration{
        parameters.clock,      olvista::QUICSessionEstablishmentLimits::directReadyTimeout,
        std::nullopt,          parameters.isCurrent,
        parameters.pathPolicy, [] { return false; },
    };
    auto native = QUICNativeConnection::make(run->executor, connection,
                                             olvista::QUICReliableStreamCodec::zeroIdentifier, configuration);
    const auto ticket = run->arbiter->admit(std::make_shared<QUICNativeConnectionPeer>(native, connection));
    if (!ticket) {
        co_return;  // left unstarted: the listener turns it away before any handshake
    }
    std::weak_ptr<QUICNativeSlotArbiter> weakArbiter = run->arbiter;
    // What its client sends that moves it on (its request arriving in full, above all) decides its
    // place in the pool and when it may have a slot.
    connection->onProgress([weakArbiter, weakTicket = std::weak_ptr(ticket)] {
        auto arbiter = weakArbiter.lock();
        auto ticket = weakTicket.lock();
        if (arbiter && ticket) {
            arbiter->progressed(ticket);
        }
    });
    connection.reset();
    native->onAdmissionProgress([weakArbiter] {
        if (auto arbiter = weakArbiter.lock()) {
            arbiter->admissionProgressed();
        }
    });
    auto arbiter = run->arbiter;
    auto handler = parameters.handler;
    std::weak_ptr<QUICNativeConnection> weak = native;
    QUICNativeConnection::Body body = [arbiter, ticket, handler, weak] {
        return serveOnceSlotted(arbiter, ticket, handler, weak);
    };
    bool threw = false;
    try {
        co_await native->start(std::move(body));
    } catch (...) {
        threw = true;
    }
    // Read before the reset, which clears it: the end of the listener's run cancels its handlers.
    const bool cancelled = co_await currentTaskIsCancelled();
    co_await asio::this_coro::reset_cancellation_state();
    if (arbiter->holdsSlot(*ticket) && parameters.connectionEnded) {
        auto ending = parameters.connectionEnded(native);
        co_await std::move(ending);
    }
    arbiter->connectionEnded(ticket, cancelled || !parameters.isCurrent());
    if (threw) {
        if (cancelled) {
            throw olvista::cancellationError();
        }
        if (!parameters.isCurrent()) {
            failWith(Code::cancelled);
        }
    }
}

}  // namespace

asio::awaitable<void> runQUICNativeListener(QUICNativeListenerParameters parameters) {
    co_await throwIfCurrentTaskCancelled();
    if (!parameters.isCurrent()) {
        failWith(Code::cancelled);
    }
    platform::ListenerParameters listenerParameters;
    listenerParameters.quic = QUICNativeConnection::makeQUICOptions();
    listenerParameters.identity = parameters.identity;
    auto& restrictions = listenerParameters.restrictions;
    if (parameters.wifiOnly) {
        restrictions.prohibitedInterfaceTypes = {
            platform::InterfaceType::wiredEthernet, platform::InterfaceType::cellular,
            platform::InterfaceType::loopback, platform::InterfaceType::other};
    } else {
        restrictions.prohibitedInterfaceTypes = {platform::InterfaceType::cellular};
    }
    restrictions.peerToPeerIncluded = parameters.peerToPeerIncluded;
    restrictions.prohibitedInterfaces = parameters.prohibitedInterfaces;
    restrictions.requiredInterface = parameters.requiredInterface;
    listenerParameters.localPort = 0;
    listenerParameters.localAddress = parameters.localAddress;
    listenerParameters.interfaces = parameters.interfaces;
    // While any connection is held, a newcomer must first show that it receives at its address: forged
    // sources then cannot crowd the handshake pool, and only a real address is charged with waste.
    listenerParameters.addressValidation = platform::AddressValidation::whenBusy;
    // A newcomer the pool turns away hears CONNECTION_REFUSED and starts a new attempt behind a new
    // Retry round trip. Turned away silently instead, its Initial sent again would compete again on
    // its probe timeout, which under a flood is no shorter than that round trip. Measured against
    // floods of stalls from networks never seen twice, the real programs admitted an owner 400 ms
    // away as soon either way, and in the admission search a silent turn-away kept it out of some
    // tries where the close kept it out of none.
    listenerParameters.turnAway = platform::TurnAway::withClose;

    auto executor = co_await asio::this_coro::executor;
    auto listener = platform::QuicListener::make(executor, std::move(listenerParameters));
    QUICNativeSlotArbiter::Limiter limiter{parameters.sourceAllowed};
    auto arbiter = QUICNativeSlotArbiter::make(executor, parameters.clock, std::move(limiter));
    auto run = std::make_shared<ListenerRun>(ListenerRun{std::move(parameters), executor, arbiter});
    std::weak_ptr<platform::QuicListener> weakListener = listener;
    listener->onStateUpdate([run, weakListener](const platform::QuicListener::State& state) {
        if (!run->parameters.isCurrent()) {
            return;
        }
        if (state.kind == platform::QuicListener::State::Kind::waiting) {
            run->parameters.port(std::nullopt);
        } else if (state.kind == platform::QuicListener::State::Kind::ready) {
            if (auto l = weakListener.lock(); l && l->port()) {
                run->parameters.port(*l->port());
            }
        }
    });
    if (run->parameters.onListener) {
        run->parameters.onListener(listener);
    }
    platform::QuicListener::Handler handler = [run](std::shared_ptr<platform::QuicConnection> connection) {
        return serveConnection(run, std::move(connection));
    };
    // However the run ends, the arbiter's timers end with it.
    struct CloseWhenDone {
        std::shared_ptr<QUICNativeSlotArbiter> arbiter;
        ~CloseWhenDone() { arbiter->close(); }
    } closeWhenDone{arbiter};
    auto running = listener->run(std::move(handler));
    co_await std::move(running);
}

}  // namespace kestrand
