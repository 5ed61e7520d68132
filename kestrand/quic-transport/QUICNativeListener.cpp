#include "kestrand/quic-transport/QUICNativeListener.hpp"

#include <asio/this_coro.hpp>
#include <map>

#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "kestrand/quic-transport/QUICNativeListenerCapacity.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICSessionEstablishmentLimits.hpp"

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;

// A connection in one of the listener's slots.
struct SlotHolder {
    std::weak_ptr<QUICNativeConnection> connection;
    std::weak_ptr<platform::QuicConnection> transport;
    std::string sourceAddress;
    std::uint64_t reservedAtNanoseconds = 0;
};

struct ListenerRun {
    QUICNativeListenerParameters parameters;
    QUICNativeListenerCapacity capacity;
    asio::any_io_executor executor;
    std::map<std::uint64_t, SlotHolder> slots;

    std::vector<QUICNativeListenerCapacity::Holder> holders() const {
        std::vector<QUICNativeListenerCapacity::Holder> result;
        for (const auto& [reservation, slot] : slots) {
            QUICNativeListenerCapacity::Holder holder;
            holder.reservation = reservation;
            holder.sourceAddress = slot.sourceAddress;
            holder.reservedAtNanoseconds = slot.reservedAtNanoseconds;
            if (const auto transport = slot.transport.lock()) {
                const auto kind = transport->state().kind;
                holder.handshakeFinished = kind == platform::QuicConnection::State::Kind::ready ||
                                           kind == platform::QuicConnection::State::Kind::waiting;
            }
            if (const auto connection = slot.connection.lock()) {
                const auto stage = connection->directAdmissionPhase().stage().kind;
                holder.admissionAnswered = stage != QUICDirectAdmissionPhase::StageKind::awaitingAdmission &&
                                           stage != QUICDirectAdmissionPhase::StageKind::admitting;
            } else {
                holder.admissionAnswered = true;  // nothing left to take over
            }
            result.push_back(std::move(holder));
        }
        return result;
    }

    // A slot for `connection`: a free one, or, for a client whose address is proven, the one it may
    // take over (whose holder is ended at once); none when every slot is rightly held.
    std::optional<std::uint64_t> takeSlot(const std::shared_ptr<QUICNativeConnection>& connection,
                                          const std::shared_ptr<platform::QuicConnection>& transport) {
        const auto remote = transport->remoteEndpoint();
        SlotHolder holder{connection, transport,
                          remote ? remote->address().to_string() : std::string("unknown"),
                          parameters.clock.nowNanoseconds()};
        std::optional<std::uint64_t> reservation;
        if (transport->addressIsValidated()) {
            const auto current = holders();
            if (const auto taken = QUICNativeListenerCapacity::slotToTakeOver(
                    current, holder.sourceAddress, capacity.isFull(), holder.reservedAtNanoseconds)) {
                reservation = capacity.transfer(*taken);
                if (reservation) {
                    const auto previous = slots.find(*taken);
                    if (previous != slots.end()) {
                        if (auto ended = previous->second.connection.lock()) {
                            const bool sameSource = previous->second.sourceAddress == holder.sourceAddress;
                            ended->state()->terminate(sameSource ? Code::cancelled : Code::deadlineExceeded);
                        }
                        slots.erase(previous);
                    }
                }
            }
        }
        if (!reservation) {
            reservation = capacity.reserve();
        }
        if (reservation) {
            slots.emplace(*reservation, std::move(holder));
        }
        return reservation;
    }

    void releaseSlot(std::uint64_t reservation) {
        slots.erase(reservation);
        capacity.release(reservation);
    }
};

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
    const auto reservation = run->takeSlot(native, connection);
    connection.reset();
    if (!reservation) {
        co_return;  // left unstarted: the listener refuses it
    }
    auto handler = parameters.handler;
    std::weak_ptr<QUICNativeConnection> weak = native;
    QUICNativeConnection::Body body = [handler, weak]() -> asio::awaitable<void> {
        auto connection = weak.lock();
        if (!connection) {
            return []() -> asio::awaitable<void> { co_return; }();
        }
        return handler(connection);
    };
    bool threw = false;
    try {
        co_await native->start(std::move(body));
    } catch (...) {
        threw = true;
    }
    co_await asio::this_coro::reset_cancellation_state();
    if (parameters.connectionEnded) {
        auto ending = parameters.connectionEnded(native);
        co_await std::move(ending);
    }
    run->releaseSlot(*reservation);
    if (threw) {
        const bool cancelled = co_await currentTaskIsCancelled();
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
    // A slot is taken before any handshake: while one is held, a newcomer must first show that it
    // receives at its address, so forged sources cannot fill the others.
    listenerParameters.addressValidation = platform::AddressValidation::whenBusy;

    auto executor = co_await asio::this_coro::executor;
    auto listener = platform::QuicListener::make(executor, std::move(listenerParameters));
    auto run = std::make_shared<ListenerRun>(ListenerRun{std::move(parameters), {}, executor, {}});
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
    auto running = listener->run(std::move(handler));
    co_await std::move(running);
}

}  // namespace kestrand
