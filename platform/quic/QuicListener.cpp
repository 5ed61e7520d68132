#include "platform/quic/QuicListener.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "platform/async/Task.hpp"
#include "platform/quic/TlsIdentity.hpp"

namespace platform {
namespace {

ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

ngtcp2_duration lifetimeOf(std::chrono::nanoseconds lifetime) {
    return static_cast<ngtcp2_duration>(lifetime.count());
}

}  // namespace

std::shared_ptr<QuicListener> QuicListener::make(const asio::any_io_executor& executor,
                                                 ListenerParameters parameters) {
    if (!parameters.identity) {
        throw NetError(NetError::Domain::tls, GNUTLS_E_INSUFFICIENT_CREDENTIALS,
                       "a listener needs a TLS identity");
    }
    if (!parameters.interfaces) {
        parameters.interfaces = std::make_shared<InterfaceTable>();
    }
    std::shared_ptr<QuicListener> listener(new QuicListener(executor));
    const auto address = parameters.localAddress ? asio::ip::make_address(*parameters.localAddress)
                                                 : asio::ip::address(asio::ip::address_v6::any());
    listener->endpoint_ = UdpEndpoint::open(executor, address, parameters.localPort);
    listener->parameters_ = std::move(parameters);
    std::weak_ptr<QuicListener> weak = listener;
    listener->endpoint_->onUnroutedPacket = [weak](UdpPacket& packet) {
        if (auto self = weak.lock()) {
            self->onUnrouted(packet);
        }
    };
    if (!listener->parameters_.restrictions.isUnrestricted()) {
        auto interfaces = listener->parameters_.interfaces;
        auto restrictions = listener->parameters_.restrictions;
        listener->endpoint_->admitsInterface = [interfaces, restrictions](std::uint32_t index) {
            auto arrival = interfaces->find(index);
            if (!arrival) {
                interfaces->refresh();  // a new interface since the last look
                arrival = interfaces->find(index);
            }
            return arrival && restrictions.admits(*arrival);
        };
    }
    listener->endpoint_->startReceiving();
    listener->interfacesChanged();
    return listener;
}

QuicListener::~QuicListener() {
    if (endpoint_) {
        endpoint_->onUnroutedPacket = nullptr;
    }
}

bool QuicListener::admits(std::uint32_t interfaceIndex) const {
    return !parameters_.restrictions.isUnrestricted() || interfaceIndex != 0;
}

void QuicListener::interfacesChanged() {
    if (state_.kind == State::Kind::failed || state_.kind == State::Kind::cancelled) {
        return;
    }
    bool anyAllowed = parameters_.restrictions.isUnrestricted();
    if (!anyAllowed) {
        parameters_.interfaces->refresh();
        for (const auto& entry : parameters_.interfaces->entries()) {
            anyAllowed = anyAllowed || parameters_.restrictions.admits(entry.interface);
        }
    }
    for (const auto& weak : connections_) {
        if (auto connection = weak.lock()) {
            connection->interfacesChanged();
        }
    }
    if (anyAllowed) {
        setState(State::Kind::ready);
    } else {
        setState(State::Kind::waiting,
                 NetError(NetError::Domain::posix, ENETDOWN, "no allowed interface is up"));
    }
}

void QuicListener::setState(State::Kind kind, std::optional<NetError> error) {
    if (state_.kind == kind && !error && !state_.error) {
        return;
    }
    state_ = State{kind, std::move(error)};
    if (stateHandler_) {
        asio::post(executor_, [weak = weak_from_this(), snapshot = state_] {
            if (auto self = weak.lock(); self && self->stateHandler_) {
                self->stateHandler_(snapshot);
            }
        });
    }
}

void QuicListener::onStateUpdate(std::function<void(const State&)> handler) {
    stateHandler_ = std::move(handler);
    asio::post(executor_, [weak = weak_from_this(), snapshot = state_] {
        if (auto self = weak.lock(); self && self->stateHandler_) {
            self->stateHandler_(snapshot);
        }
    });
}

std::optional<std::uint16_t> QuicListener::port() const {
    if (state_.kind != State::Kind::ready && state_.kind != State::Kind::waiting) {
        return std::nullopt;
    }
    return endpoint_->port();
}

std::size_t QuicListener::connectionCount() {
    std::erase_if(connections_, [](const std::weak_ptr<QuicConnection>& weak) {
        auto connection = weak.lock();
        return !connection || connection->isTerminal();
    });
    return connections_.size();
}

void QuicListener::onUnrouted(UdpPacket& packet) {
    if (state_.kind != State::Kind::ready) {
        return;
    }
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, packet.bytes.data(), packet.bytes.size()) != 0) {
        negotiateVersion(packet);
        return;  // not a client's first Initial: ignore
    }
    const auto* remote = reinterpret_cast<const sockaddr*>(&packet.remote);
    const ngtcp2_tstamp arrival = now();
    const auto check = addressValidator_.check(header, remote, packet.remoteLength, arrival);
    // The token is bound to the connection ID its Retry named, which the client sends its Initials to.
    const std::span<const std::uint8_t> retryId(header.dcid.data, header.dcid.datalen);
    const bool valid = check.verdict == QuicAddressValidator::Verdict::valid;
    const bool spent = valid && spentTokens_.isSpent(retryId, arrival);
    if (check.verdict == QuicAddressValidator::Verdict::invalid || spent) {
        ++(spent ? statistics_.spentTokensRefused : statistics_.invalidTokensRefused);
        if (const auto close = QuicAddressValidator::invalidTokenClose(header); !close.empty()) {
            reply(packet, close);
        }
        return;
    }
    // Counting also forgets the connections that ended, so a stream of connection attempts does not
    // grow the list without a cap when there is no capacity limit.
    const std::size_t live = connectionCount();
    if (check.verdict == QuicAddressValidator::Verdict::absent && requiresAddressValidation(live)) {
        if (const auto retry = addressValidator_.retryPacket(header, remote, packet.remoteLength, now());
            !retry.empty()) {
            ++statistics_.retriesSent;
            reply(packet, retry);
        }
        return;
    }
    if (parameters_.maximumConnections > 0 && live >= parameters_.maximumConnections) {
        refuseStatelessly(header, packet);
        return;
    }
    std::optional<QuicConnection::ValidatedAddress> validation;
    if (valid) {
        validation = QuicConnection::ValidatedAddress{
            check.originalDestination,
            std::vector<std::uint8_t>(header.token.base, header.token.base + header.token.len),
            check.sinceRetry};
    }
    auto connection = QuicConnection::accept(executor_, endpoint_, header, packet, parameters_,
                                             parameters_.interfaces, std::move(validation));
    ++statistics_.connectionsAccepted;
    if (valid) {
        // Remembered for as long as the token could still be valid: it was made before now.
        spentTokens_.spend(retryId, arrival, arrival + lifetimeOf(QuicAddressValidator::retryTokenLifetime));
        connection->listener_ = weak_from_this();
    }
    connections_.push_back(connection);
    if (!running_ || !accepted_.push(connection)) {
        connection->refuse();
    }
}

// A connection the host turned away before its handshake cost it next to nothing: its token goes
// back. Turned away with a close, its client ends the attempt and the token is never seen again;
// turned away silently, the Initial its client sends again on its probe timeout competes again (and
// still starts one handshake at most). Until then the Initials sent again reach the waiting
// connection.
void QuicListener::refusedUnstarted(const QuicConnection& connection) {
    if (connection.addressIsValidated()) {
        const auto& retryId = connection.pending_.header.dcid;
        spentTokens_.release({retryId.data, retryId.datalen});
    }
}

bool QuicListener::requiresAddressValidation(std::size_t liveConnections) const {
    switch (parameters_.addressValidation) {
        case AddressValidation::never:
            return false;
        case AddressValidation::whenBusy:
            return liveConnections > 0;
        case AddressValidation::always:
            return true;
    }
    return true;
}

void QuicListener::refuseStatelessly(const ngtcp2_pkt_hd& header, const UdpPacket& packet) {
    std::vector<std::uint8_t> buffer(1500);
    static constexpr char reason[] = "server full";
    const auto n = ngtcp2_crypto_write_connection_close(
        buffer.data(), buffer.size(), header.version, &header.scid, &header.dcid, NGTCP2_CONNECTION_REFUSED,
        reinterpret_cast<const std::uint8_t*>(reason), sizeof reason - 1);
    if (n > 0) {
        reply(packet, {buffer.data(), static_cast<std::size_t>(n)});
    }
}

void QuicListener::negotiateVersion(const UdpPacket& packet) {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, packet.bytes.data(), packet.bytes.size(), NGTCP2_MAX_CIDLEN) !=
        NGTCP2_ERR_VERSION_NEGOTIATION) {
        return;
    }
    // Only a datagram as large as a client's first one earns an answer: a smaller one could make
    // this host reflect more bytes than it was sent.
    if (packet.bytes.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
        return;
    }
    std::uint8_t unusedRandom = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unusedRandom, 1);
    const std::uint32_t supported[] = {NGTCP2_PROTO_VER_V1};
    std::vector<std::uint8_t> buffer(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    const auto n = ngtcp2_pkt_write_version_negotiation(buffer.data(), buffer.size(), unusedRandom, vc.scid,
                                                        vc.scidlen, vc.dcid, vc.dcidlen, supported, 1);
    if (n > 0) {
        reply(packet, {buffer.data(), static_cast<std::size_t>(n)});
    }
}

void QuicListener::reply(const UdpPacket& packet, std::span<const std::uint8_t> bytes) {
    endpoint_->send(reinterpret_cast<const sockaddr*>(&packet.local), packet.localLength,
                    reinterpret_cast<const sockaddr*>(&packet.remote), packet.remoteLength,
                    packet.interfaceIndex, bytes);
}

asio::awaitable<void> QuicListener::serve(std::weak_ptr<QuicListener>,
                                          std::shared_ptr<QuicConnection> connection, Handler handler) {
    try {
        co_await handler(connection);
    } catch (...) {
        // The handler's failure is its own; the connection is still settled below.
    }
    if (!connection->isStarted()) {
        connection->refuse();
    }
}

asio::awaitable<void> QuicListener::run(Handler handler) {
    auto self = shared_from_this();
    if (running_) {
        throw NetError(NetError::Domain::posix, EBUSY, "the listener is already running");
    }
    running_ = true;
    // The handlers belong to this run. A handler parked on a wait nobody completes would otherwise
    // outlive the listener with its connection and the socket, and once the executor is gone its
    // coroutine frames hold one another (and all of that) for ever.
    struct Handling {
        std::weak_ptr<QuicConnection> connection;
        Task<void> task;
    };
    std::vector<Handling> handlings;
    std::exception_ptr failure;
    try {
        for (;;) {
            auto next = co_await accepted_.pop();
            if (!next) {
                break;
            }
            std::erase_if(handlings, [](const Handling& handling) { return handling.task.isFinished(); });
            auto task = Task<void>::start(executor_, serve(weak_from_this(), *next, handler));
            handlings.push_back({*next, std::move(task)});
        }
    } catch (const std::system_error& error) {
        failure = std::current_exception();
        if (olvista::isCancellation(error)) {
            cancel();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The handlers still running are cancelled, and the run ends only once every one has returned;
    // that wait runs to its end even when the run itself is cancelled (again) meanwhile.
    co_await asio::this_coro::reset_cancellation_state();
    for (const auto& handling : handlings) {
        handling.task.cancel();
    }
    for (const auto& handling : handlings) {
        while (!handling.task.isFinished()) {
            try {
                co_await asio::this_coro::reset_cancellation_state();
                auto finished = handling.task.result();
                co_await std::move(finished);
            } catch (...) {
                // Cancelled before its handler began, or this wait was interrupted: it goes on.
            }
        }
        if (auto connection = handling.connection.lock()) {
            connection->refuse();  // nothing when its handler started it
        }
    }
    running_ = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (state_.kind == State::Kind::failed && state_.error) {
        throw *state_.error;
    }
}

void QuicListener::cancel() {
    if (state_.kind == State::Kind::cancelled) {
        return;
    }
    setState(State::Kind::cancelled);
    accepted_.finish();
    endpoint_->onUnroutedPacket = nullptr;
    // Connections waiting to be handed out are refused; the socket stays open for the others.
    while (auto pending = accepted_.tryPop()) {
        (*pending)->refuse();
    }
    if (connectionCount() == 0) {
        endpoint_->close();
    }
}

}  // namespace platform
