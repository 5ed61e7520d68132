/*
 * Runs the host side of QUIC session admission: a restartable direct listener hands each
 * connection to handleDirectConnection, which answers its admission request with a refusal, an
 * identity or a grant. Each grant sits in grants_ under a fresh session identifier, pairing the
 * client's record with a one-time HostQUICSessionAdmission, an expiry task and its attached peers,
 * closes and links. The granted connection reaches runSession, whose peer session consumes the
 * admission through admitClientHello. finishGrant, finish, revoke and advanceListenerGeneration
 * tear grants down; run is awaited once and always ends by throwing the terminal code.
 */
#include "kestrand/quic-service/HostQUICSessionService.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "olvista/framed/Challenge.hpp"
#include "olvista/quic-session/QUICDirectAdmissionRequest.hpp"
#include "olvista/quic-session/QUICDirectAdmissionResponse.hpp"
#include "olvista/quic-session/QUICSessionEstablishmentLimits.hpp"
#include "platform/async/ExceptionText.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/crypto/SecureRandom.hpp"

namespace kestrand {
namespace {

using Code = QUICInteractiveConnectionError::Code;

// Sixteen random bytes with the version nibble forced to 4 and the variant bits to binary 10, the
// layout of a random UUID, so clients cannot predict session identifiers.
olvista::UUID randomSessionIdentifier() {
    std::array<std::uint8_t, olvista::UUID::byteCount> bytes{};
    platform::SecureRandom::fillBytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return olvista::UUID::fromBytes(bytes);
}

}  // namespace

// The service is only handed out in a shared_ptr because its coroutines and callbacks take
// shared_from_this and weak_from_this.
std::shared_ptr<HostQUICSessionService> HostQUICSessionService::make(Dependencies dependencies) {
    return std::shared_ptr<HostQUICSessionService>(new HostQUICSessionService(std::move(dependencies)));
}

// binding_ starts as the dependency's binding; advanceListenerGeneration later replaces it with
// one carrying a larger listener generation.
HostQUICSessionService::HostQUICSessionService(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), binding_(dependencies_.binding) {}

// The expiry task holds the service only weakly, so a pending timer neither keeps it alive nor
// touches it after destruction; a sleep that throws or a cancelled token ends the task without
// expiring anything.
platform::Task<void> HostQUICSessionService::startExpiry(const olvista::UUID& sessionIdentifier) {
    std::weak_ptr<HostQUICSessionService> weak = weak_from_this();
    auto clock = dependencies_.clock;
    return platform::Task<void>::startWithToken(
        dependencies_.executor, [weak, clock, sessionIdentifier](platform::CancellationToken token) {
            // The coroutine is an immediately invoked lambda that takes its state as parameters:
            // parameters are copied into the coroutine frame, while a capturing lambda's captures
            // would dangle once the outer lambda returned.
            return [](std::weak_ptr<HostQUICSessionService> weak, olvista::ProtocolClock clock,
                      olvista::UUID session, platform::CancellationToken token) -> asio::awaitable<void> {
                try {
                    co_await clock.sleep(olvista::QUICSessionEstablishmentLimits::admissionTimeout);
                } catch (...) {
                    co_return;
                }
                if (token.isCancelled())
                    co_return;
                if (auto service = weak.lock())
                    service->expireAdmission(session);
            }(weak, clock, sessionIdentifier, token);
        });
}

// Every refusal throws before anything is stored: host policy, the client's permission, a full
// table, another live grant of the same client, or generation overflow. Only a fully verified
// configuration and a successfully constructed admission reach grants_.
olvista::QUICSessionGrant HostQUICSessionService::issueAdmission(const olvista::QUICSessionRequest& request,
                                                                 const std::string& clientIdentifier,
                                                                 std::uint16_t port,
                                                                 PeerIdentity directPeer) {
    if (const auto refusal = dependencies_.admissionRefusal(clientIdentifier)) {
        dependencies_.diagnostic(
            "fresh admission refused by host policy request=" + request.identifier().toString() +
            " code=" + std::to_string(refusal->code.rawValue) +
            " retry=" + std::to_string(refusal->retryDisposition.rawValue));
        throw QUICInteractiveConnectionError::refusedWith(*refusal);
    }
    if (!dependencies_.permitsNewAdmission(clientIdentifier))
        throw QUICInteractiveConnectionError(Code::authenticationFailed);
    // Keys are copied first because finishGrant erases entries and a peer's cancel may change the
    // table, which would break a live iteration.
    std::vector<olvista::UUID> sessions;
    for (const auto& [session, grant] : grants_)
        sessions.push_back(session);
    for (const auto& session : sessions) {
        const auto found = grants_.find(session);
        // Only grants whose admission is no longer current are candidates; a live grant is never
        // swept here.
        if (found == grants_.end() || found->second.admission->isCurrent())
            continue;
        // An authenticated session whose client was just unpaired still stands apart from the
        // credential while its close tells the client to pair again; that close (bounded by its
        // deadline) ends it. Cancelling its connection here could cut the close off.
        const bool closing =
            !found->second.terminations.empty() && found->second.admission->isCurrentApartFromCredential();
        if (!closing)
            finishGrant(session);
    }
    // Equivalent to size >= maximumOutstandingGrants: the table must have room for the one grant
    // about to be added.
    if (grants_.size() > maximumOutstandingGrants - 1)
        throw QUICInteractiveConnectionError(Code::resourceLimitExceeded);
    // One outstanding grant per client: any grant of this client that is still valid, or that a
    // session consumed, refuses a new one; only a grant invalidated before use is ignored.
    for (const auto& [session, grant] : grants_) {
        if (grant.record.clientIdentifier() != clientIdentifier)
            continue;
        if (!grant.admission->isInvalidated() || grant.admission->wasConsumed())
            throw QUICInteractiveConnectionError(Code::resourceLimitExceeded);
    }
    // Checked before the increment so ++ can never wrap to 0, and each generation issued is larger
    // than every earlier one.
    if (nextGeneration_ == UINT64_MAX)
        throw QUICInteractiveConnectionError(Code::resourceLimitExceeded);
    const auto sessionIdentifier = randomSessionIdentifier();
    const std::uint64_t generation = ++nextGeneration_;
    // The factory's result is compared field by field below rather than assumed to echo its
    // inputs.
    auto configuration =
        dependencies_
            .configurationFactory(sessionIdentifier, clientIdentifier, request.policy(), generation, binding_)
            .requiringDirectAdmission();
    // The grant must describe exactly this session on this listener: the whole binding, not only
    // the host, since the client's handshake is bound to every part of it.
    if (configuration.sessionIdentifier() != sessionIdentifier ||
        configuration.expectedClientIdentifier() != clientIdentifier ||
        !(configuration.policy() == request.policy()) || !(configuration.binding() == binding_) ||
        configuration.generation() != generation) {
        throw QUICInteractiveConnectionError(Code::invalidConfiguration);
    }
    // The admission constructor throws when the service is no longer current or the client's
    // secret is unavailable; nothing has been stored yet, so such a throw leaves the table
    // unchanged.
    auto admission = std::make_shared<HostQUICSessionAdmission>(
        std::move(configuration), dependencies_.controlGate, lifetime_, dependencies_.authorityIsCurrent);
    olvista::QUICSessionGrant record(request.identifier(), sessionIdentifier, clientIdentifier,
                                     binding_.listenerGeneration(), port, request.policy());
    // A new grant has no peers, close callbacks or peer-to-peer links; directPeer names the
    // connection that asked for it, the only one holdPeerToPeerLink will later accept.
    Grant grant{record, std::move(admission), startExpiry(sessionIdentifier), {}, {}, {}, directPeer};
    grants_.emplace(sessionIdentifier, std::move(grant));
    dependencies_.diagnostic("fresh admission issued session=" + sessionIdentifier.toString() + " port=" +
                             std::to_string(port) + " outstanding=" + std::to_string(grants_.size()));
    return record;
}

// Null unless both the service and the grant's admission are current, so callers never act on a
// dead ticket.
std::shared_ptr<HostQUICSessionAdmission> HostQUICSessionService::currentAdmission(
    const olvista::UUID& sessionIdentifier) {
    if (!isCurrent())
        return nullptr;
    const auto found = grants_.find(sessionIdentifier);
    if (found == grants_.end() || !found->second.admission->isCurrent())
        return nullptr;
    return found->second.admission;
}

// Grants of the named clients, with copies of their close callbacks, are collected before the
// first suspension: the table may change while a close is awaited, and finishGrant copes with an
// entry already gone. self keeps the service alive across those awaits.
asio::awaitable<void> HostQUICSessionService::revoke(std::set<std::string> clientIdentifiers,
                                                     olvista::Termination termination) {
    auto self = shared_from_this();
    std::vector<std::pair<olvista::UUID, std::vector<CloseSession>>> matching;
    for (const auto& [session, grant] : grants_) {
        if (!clientIdentifiers.contains(grant.record.clientIdentifier()))
            continue;
        std::vector<CloseSession> closes;
        for (const auto& [peer, close] : grant.terminations)
            closes.push_back(close);
        matching.emplace_back(session, std::move(closes));
    }
    for (auto& [session, closes] : matching) {
        for (auto& close : closes) {
            // Each delivery is bounded: a peer that never takes the close cannot hold the
            // revocation, and the grant is finished either way.
            try {
                // closeDeliveryLimit is converted to the protocol clock's duration for
                // withTimeout; a timeout or a failed delivery is only logged.
                const auto limit =
                    std::chrono::duration_cast<olvista::ProtocolClock::Duration>(closeDeliveryLimit);
                auto delivery = platform::withTimeout(dependencies_.clock, limit, close(termination));
                co_await std::move(delivery);
            } catch (...) {
                dependencies_.diagnostic("revoked session close not delivered session=" + session.toString() +
                                         " error=" + platform::exceptionText(std::current_exception()));
            }
        }
        finishGrant(session);
    }
    // Advancing the listener generation afterwards finishes every unconsumed grant, whichever
    // client it belongs to, so no ticket issued before the revocation can still be used.
    advanceListenerGeneration();
}

// A close is accepted only from a peer already attached to the grant and only while its admission
// is current; revoke delivers exactly these callbacks, one per peer.
bool HostQUICSessionService::registerTermination(const olvista::UUID& sessionIdentifier, PeerIdentity peer,
                                                 CloseSession close) {
    if (terminalError_)
        return false;
    const auto found = grants_.find(sessionIdentifier);
    if (found == grants_.end() || !found->second.peers.contains(peer))
        return false;
    if (!found->second.admission->isCurrent())
        return false;
    found->second.terminations[peer] = std::move(close);
    return true;
}

// The dependency must hand out a strictly larger generation: with a current generation of 7, an
// answer of 7 ends the whole service with invalidConfiguration instead of reusing it.
void HostQUICSessionService::advanceListenerGeneration() {
    if (terminalError_)
        return;
    const std::uint64_t next = dependencies_.nextListenerGeneration();
    if (next <= binding_.listenerGeneration()) {
        finish(Code::invalidConfiguration);
        return;
    }
    try {
        // Only the listener generation changes; the binding's constructor may reject the
        // combination, which also ends the service.
        binding_ = olvista::QUICTransportBinding(
            binding_.hostIdentifier(), binding_.hostPublicKey(), binding_.transportPublicKeySHA256(),
            binding_.transportKeyGeneration(), next, binding_.endpointRole());
    } catch (...) {
        finish(Code::invalidConfiguration);
        return;
    }
    std::vector<olvista::UUID> sessions;
    for (const auto& [session, grant] : grants_)
        sessions.push_back(session);
    for (const auto& session : sessions) {
        const auto found = grants_.find(session);
        // Consumed grants survive because their sessions are running; only fresh unconsumed
        // tickets are invalidated and finished.
        if (found != grants_.end() && found->second.admission->invalidateIfUnconsumed())
            finishGrant(session);
    }
    dependencies_.diagnostic("listener generation advanced outstanding=" + std::to_string(grants_.size()));
}

// Three outcomes. A fresh unconsumed admission is invalidated here and finished. A consumed one
// whose session is still current is kept. One already invalid, or consumed but no longer current,
// is finished as well.
void HostQUICSessionService::expireAdmission(const olvista::UUID& sessionIdentifier) {
    const auto found = grants_.find(sessionIdentifier);
    if (found == grants_.end())
        return;
    if (!found->second.admission->invalidateIfUnconsumed() && found->second.admission->isCurrent())
        return;
    dependencies_.diagnostic("fresh admission expired unconsumed session=" + sessionIdentifier.toString());
    finishGrant(sessionIdentifier);
}

// The admission is marked invalid and the deadline cancelled first, so any code reached through a
// peer's cancel already sees the grant dead. The entry is erased only once no peer remains; with
// peers attached it stays until each peer's releasePeerToPeerLink calls back here.
void HostQUICSessionService::finishGrant(const olvista::UUID& sessionIdentifier) {
    const auto found = grants_.find(sessionIdentifier);
    if (found == grants_.end())
        return;
    auto& grant = found->second;
    grant.admission->markInvalidated();
    grant.deadline.cancel();
    grant.deadline = {};
    // A copy, because cancelling a connection may detach its peer from this very map.
    const auto peers = grant.peers;
    for (const auto& [peer, cancel] : peers)
        cancel();
    const auto again = grants_.find(sessionIdentifier);  // a cancel may have changed the table
    if (again == grants_.end())
        return;
    if (again->second.peers.empty()) {
        // The admission is kept alive past the erase so invalidate() can still release its gate
        // reservation.
        auto admission = again->second.admission;
        grants_.erase(again);
        admission->invalidate();
    }
}

// Only the first terminal code is recorded. Ending the lifetime makes every admission's authority
// check fail at once, before the grants are finished one by one and the listener task is
// cancelled.
void HostQUICSessionService::finish(Code error) {
    if (terminalError_)
        return;
    terminalError_ = error;
    lifetime_->end();
    std::vector<olvista::UUID> sessions;
    for (const auto& [session, grant] : grants_)
        sessions.push_back(session);
    for (const auto& session : sessions)
        finishGrant(session);
    if (directListenerTask_)
        directListenerTask_.cancel();
}

bool HostQUICSessionService::isAuthorised() const {
    return !terminalError_ && lifetime_->isCurrent() && dependencies_.authorityIsCurrent();
}

// Attempt 0 gives 500 ms, 1 gives 1 s, 2 gives 2 s, 3 gives 4 s, and 4 or more gives 8 s; a
// negative attempt clamps to 500 ms.
olvista::ProtocolClock::Duration HostQUICSessionService::quicRetryDelay(int attempt) {
    const int shift = std::clamp(attempt, 0, 4);
    return std::chrono::duration_cast<olvista::ProtocolClock::Duration>(
        std::chrono::milliseconds(500 << shift));
}

// May run only once. Whether the listener ends, throws or the caller is cancelled, the service is
// finished first; then the listener is awaited until it stops, and every grant is invalidated and
// its links released. run then throws the terminal code, closed by default.
asio::awaitable<void> HostQUICSessionService::run() {
    auto self = shared_from_this();
    if (didRun_)
        throw QUICInteractiveConnectionError(Code::invalidConfiguration);
    didRun_ = true;
    try {
        if (!isCurrent())
            throw QUICInteractiveConnectionError(Code::cancelled);
        runDirectListener();
        if (directListenerTask_)
            co_await directListenerTask_.result();
        // A listener that ended on its own ends the service as closed; finish keeps any earlier
        // terminal code.
        finish(Code::closed);
    } catch (...) {
        // Cancellation of the caller lands here too: it ends the service as `cancelled`.
        lifetime_->end();
        finish(QUICInteractiveConnectionError::from(std::current_exception()).code);
    }
    // The clean-up runs to its end even when the caller was cancelled: the listener is awaited until
    // it has really stopped.
    co_await asio::this_coro::reset_cancellation_state();
    if (directListenerTask_) {
        directListenerTask_.cancel();
        try {
            co_await directListenerTask_.result();
        } catch (...) {
        }
        directListenerTask_ = {};
    }
    // Unlike finishGrant, this does not wait for peers to detach: every admission's reservation is
    // released and every link let go before the table is cleared.
    for (auto& [session, grant] : grants_) {
        grant.deadline.cancel();
        grant.admission->invalidate();
        for (auto& [peer, release] : grant.peerToPeerLinks)
            release();
    }
    grants_.clear();
    throw QUICInteractiveConnectionError(terminalError_.value_or(Code::closed));
}

// Does nothing while a task exists; the loop holds only a weak pointer, so it never keeps the
// service alive.
void HostQUICSessionService::runDirectListener() {
    if (directListenerTask_)
        return;
    std::weak_ptr<HostQUICSessionService> weak = weak_from_this();
    directListenerTask_ = platform::Task<void>::startWithToken(
        dependencies_.executor,
        [weak](platform::CancellationToken token) { return listenerLoop(weak, token); });
}

// Each round builds fresh callbacks, runs the listener closure until it ends, then lets
// restartDirectListener decide whether to start another and after how long. The service is locked
// only between suspensions and never across the listener itself, so the service can go away while
// the listener runs; the loop then stops at its next lock.
asio::awaitable<void> HostQUICSessionService::listenerLoop(std::weak_ptr<HostQUICSessionService> weak,
                                                           platform::CancellationToken token) {
    for (;;) {
        ListenerCallbacks callbacks;
        const auto executor = co_await asio::this_coro::executor;
        callbacks.port = [weak, executor](std::optional<std::uint16_t> port) {
            // Each report reaches the service by a task of its own; the report returns at once.
            asio::co_spawn(executor, reportPort(weak, port), asio::detached);
        };
        callbacks.handler = [weak](Connection connection) {
            return serveConnection(weak, std::move(connection));
        };
        callbacks.connectionEnded = [weak](Connection connection) {
            return endConnection(weak, std::move(connection));
        };
        // A source the limiter refuses gets no handshake; once the service is gone, none does.
        callbacks.sourceAllowed = [weak](const std::string& source) {
            auto service = weak.lock();
            return service && service->dependencies_.attemptLimiter->allowsAttempt(
                                  source, service->dependencies_.uptime());
        };
        ListenerClosure closure;
        // Replaced by the service's clock below; keeping a copy lets the back-off sleep run
        // without holding the service.
        olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
        {
            auto service = weak.lock();
            if (!service)
                co_return;
            closure = service->dependencies_.runDirectListener;
            clock = service->dependencies_.clock;
        }
        try {
            // Listener failures are logged rather than propagated, so a failing listener is
            // restarted like one that ended.
            co_await closure(std::move(callbacks));
        } catch (...) {
            if (auto service = weak.lock()) {
                service->dependencies_.diagnostic("direct listener ended error=" +
                                                  platform::exceptionText(std::current_exception()));
            }
        }
        RestartDecision decision;
        {
            auto service = weak.lock();
            if (!service)
                co_return;
            decision = co_await service->restartDirectListener(token.isCancelled());
        }
        if (decision.stop)
            co_return;
        try {
            // A sleep that throws ends the loop instead of restarting the listener.
            co_await clock.sleep(decision.delay);
        } catch (...) {
            co_return;
        }
        if (token.isCancelled())
            co_return;
    }
}

asio::awaitable<void> HostQUICSessionService::reportPort(std::weak_ptr<HostQUICSessionService> weak,
                                                         std::optional<std::uint16_t> port) {
    if (auto service = weak.lock())
        co_await service->directListenerPortChanged(port);
}

// With the service gone, the connection is cancelled rather than left open and unanswered.
asio::awaitable<void> HostQUICSessionService::serveConnection(std::weak_ptr<HostQUICSessionService> weak,
                                                              Connection connection) {
    auto service = weak.lock();
    if (!service) {
        connection->state()->cancel();
        co_return;
    }
    co_await service->handleDirectConnection(std::move(connection));
}

asio::awaitable<void> HostQUICSessionService::endConnection(std::weak_ptr<HostQUICSessionService> weak,
                                                            Connection connection) {
    if (auto service = weak.lock())
        co_await service->directPeerEnded(std::move(connection));
}

// The ended listener's port is reported gone first. The listener stops for a cancelled task or an
// unauthorised service. Otherwise the attempt counter, capped at 5 and reset when a port is
// reported, picks the delay: the third restart in a row waits 2 s, the fifth and later 8 s.
asio::awaitable<HostQUICSessionService::RestartDecision> HostQUICSessionService::restartDirectListener(
    bool taskCancelled) {
    auto self = shared_from_this();
    co_await directListenerPortChanged(std::nullopt);
    if (taskCancelled || (directListenerTask_ && directListenerTask_.isCancelled()))
        co_return RestartDecision{{}, true};
    if (terminalError_ || !lifetime_->isCurrent() || !dependencies_.authorityIsCurrent()) {
        co_return RestartDecision{{}, true};
    }
    const int attempt = directListenerRestartAttempt_;
    directListenerRestartAttempt_ = std::min(attempt + 1, 5);
    dependencies_.diagnostic("direct listener restarting attempt=" + std::to_string(attempt));
    co_return RestartDecision{quicRetryDelay(attempt), false};
}

// A new port is recorded and announced only while the service is authorised. An unauthorised
// service, or a report of no port, withdraws a previously announced port once and otherwise does
// nothing. A newly ready port also resets the restart back-off.
asio::awaitable<void> HostQUICSessionService::directListenerPortChanged(std::optional<std::uint16_t> port) {
    auto self = shared_from_this();
    if (isAuthorised() && port) {
        if (directPort_ != port) {
            directPort_ = port;
            directListenerRestartAttempt_ = 0;
            dependencies_.diagnostic("direct listener ready");
            if (dependencies_.directAdmission.onPortChange)
                co_await dependencies_.directAdmission.onPortChange(port);
        }
        co_return;
    }
    if (!directPort_)
        co_return;
    directPort_.reset();
    dependencies_.diagnostic("direct listener unavailable");
    if (dependencies_.directAdmission.onPortChange)
        co_await dependencies_.directAdmission.onPortChange(std::nullopt);
}

// The peer is identified by the connection's address, as in handleDirectConnection; the terminate
// callback reaches the connection only weakly, so a stored grant never keeps it alive.
asio::awaitable<std::optional<QUICDirectAdmissionReply>> HostQUICSessionService::answerOn(
    std::weak_ptr<HostQUICSessionService> weak, std::weak_ptr<QUICNativeConnection> connection,
    QUICDirectAdmissionPrefix prefix, platform::SecureBytes exporter, std::string source) {
    auto service = weak.lock();
    if (!service)
        co_return std::nullopt;
    const PeerIdentity peer = connection.lock().get();
    co_return service->answerDirectAdmission(prefix, exporter.view(), peer, source, [connection] {
        if (auto c = connection.lock())
            c->state()->cancel();
    });
}

// A runSession supplied in the dependencies replaces the service's own.
asio::awaitable<void> HostQUICSessionService::sessionOn(std::weak_ptr<HostQUICSessionService> weak,
                                                        std::weak_ptr<QUICNativeConnection> connection,
                                                        olvista::UUID session,
                                                        std::shared_ptr<SessionByteTransport> transport) {
    auto service = weak.lock();
    auto c = connection.lock();
    if (!c)
        co_return;
    if (!service) {
        c->state()->cancel();
        co_return;
    }
    if (service->dependencies_.runSession) {
        co_await service->dependencies_.runSession(service, c, session, std::move(transport));
    } else {
        co_await service->runSession(c, session, std::move(transport));
    }
}

// At most one connection per source address may wait for its admission answer. Refused
// connections, and connections that end without any answer, count as failures for the attempt
// limiter.
asio::awaitable<void> HostQUICSessionService::handleDirectConnection(Connection connection) {
    auto self = shared_from_this();
    const std::string source = connection->remoteHost().value_or("unknown");
    const PeerIdentity peer = connection.get();
    const bool accepted = isAuthorised() && !directAdmissionSources_.contains(source) &&
                          dependencies_.attemptLimiter->allowsAttempt(source, dependencies_.uptime());
    if (!accepted) {
        dependencies_.diagnostic("direct connection refused before admission source=" + source);
        dependencies_.attemptLimiter->recordFailure(source, dependencies_.uptime());
        connection->state()->cancel();
        co_return;
    }
    // Claims the source slot; answerDirectAdmission frees it once the request is answered, which
    // lets the source's next connection in.
    directAdmissionSources_[source] = peer;
    std::weak_ptr<HostQUICSessionService> weak = weak_from_this();
    std::weak_ptr<QUICNativeConnection> weakConnection = connection;
    QUICNativeConnection::AdmissionAnswer answer = [weak, weakConnection, source](
                                                       QUICDirectAdmissionPrefix prefix,
                                                       const platform::SecureBytes& exporter) {
        return answerOn(weak, weakConnection, std::move(prefix), exporter.copy(), source);
    };
    QUICNativeConnection::InteractiveHandler onInteractive =
        [weak, weakConnection](olvista::UUID session, std::shared_ptr<SessionByteTransport> transport) {
            return sessionOn(weak, weakConnection, session, std::move(transport));
        };
    try {
        co_await connection->waitForFirstStream(std::move(answer), std::move(onInteractive));
    } catch (...) {
        dependencies_.diagnostic("direct connection ended error=" +
                                 platform::exceptionText(std::current_exception()));
    }
    // The slot is freed only if this connection still holds it, since another connection from the
    // same source may hold it by now.
    if (const auto found = directAdmissionSources_.find(source);
        found != directAdmissionSources_.end() && found->second == peer) {
        directAdmissionSources_.erase(found);
    }
    // answerDirectAdmission marks the peer in directAnsweredPeers_; a connection that never got
    // that far is recorded as a failed attempt, and the erase keeps the set from growing.
    if (directAnsweredPeers_.erase(peer) == 0) {
        dependencies_.attemptLimiter->recordFailure(source, dependencies_.uptime());
    }
}

// The grant this connection requested is found by directPeer; releasing its peer attachment and
// link can finish the grant.
asio::awaitable<void> HostQUICSessionService::directPeerEnded(Connection connection) {
    auto self = shared_from_this();
    const PeerIdentity peer = connection.get();
    std::optional<olvista::UUID> session;
    for (const auto& [identifier, grant] : grants_) {
        if (grant.directPeer == peer) {
            session = identifier;
            break;
        }
    }
    if (session)
        co_await releasePeerToPeerLink(peer, *session);
}

// Every call first records the peer as answered and frees its source slot, so
// handleDirectConnection neither counts a second failure nor keeps the source blocked.
std::optional<QUICDirectAdmissionReply> HostQUICSessionService::answerDirectAdmission(
    const QUICDirectAdmissionPrefix& prefix, std::span<const std::uint8_t> exporter, PeerIdentity peer,
    const std::string& source, std::function<void()> terminate) {
    directAnsweredPeers_.insert(peer);
    if (const auto found = directAdmissionSources_.find(source);
        found != directAdmissionSources_.end() && found->second == peer) {
        directAdmissionSources_.erase(found);
    }
    // No reply at all while the service is ending or unauthorised.
    if (terminalError_ || !lifetime_->isCurrent() || !dependencies_.authorityIsCurrent())
        return std::nullopt;

    std::optional<olvista::QUICDirectAdmissionHostExchange> exchange;
    try {
        // Decoding and building the exchange throw for a malformed request; that counts as a
        // failed attempt from this source.
        auto request = olvista::QUICDirectAdmissionRequest::decode(prefix.header, prefix.body);
        exchange.emplace(std::move(request), binding_.hostIdentifier(), binding_.endpointRole(), exporter,
                         dependencies_.directAdmission.credentials());
    } catch (const std::exception& error) {
        dependencies_.attemptLimiter->recordFailure(source, dependencies_.uptime());
        dependencies_.diagnostic(std::string("direct admission rejected error=") + error.what());
        return std::nullopt;
    }
    const auto notGranted = [&](const std::string& description) -> std::optional<QUICDirectAdmissionReply> {
        dependencies_.diagnostic("direct admission not granted error=" + description);
        return std::nullopt;
    };
    const auto& signer = dependencies_.directAdmission.identitySigner;

    // A client the host policy refuses is sent a signed refusal that carries no session, and the
    // source's attempt count is reset.
    if (const auto refusal = dependencies_.admissionRefusal(exchange->clientIdentifier())) {
        dependencies_.attemptLimiter->reset(source);
        dependencies_.diagnostic(
            "direct admission refused by host policy code=" + std::to_string(refusal->code.rawValue) +
            " retry=" + std::to_string(refusal->retryDisposition.rawValue));
        try {
            return QUICDirectAdmissionReply{exchange->refusal(*refusal, signer), std::nullopt, true};
        } catch (...) {
            return notGranted(platform::exceptionText(std::current_exception()));
        }
    }

    // The identity reply carries the transport key's hash, its generation, the endpoint role and a
    // fresh nonce, and grants nothing.
    if (exchange->request().kind() == olvista::QUICDirectAdmissionKind::identity) {
        // Every identity request counts against its source, answered or not.
        dependencies_.attemptLimiter->recordFailure(source, dependencies_.uptime());
        try {
            olvista::QUICDirectAdmissionIdentity identity(
                binding_.transportPublicKeySHA256(), binding_.transportKeyGeneration(),
                binding_.endpointRole(), olvista::Challenge::generate().nonce);
            return QUICDirectAdmissionReply{exchange->identity(identity, signer), std::nullopt};
        } catch (...) {
            return notGranted(platform::exceptionText(std::current_exception()));
        }
    }

    // The service conditions are checked again and a reported direct port is required, because the
    // grant record carries that port.
    const std::string clientIdentifier = exchange->clientIdentifier();
    std::optional<olvista::QUICSessionGrant> grant;
    try {
        olvista::QUICSessionRequest request(exchange->request().requestIdentifier(),
                                            exchange->request().policy());
        if (!lifetime_->isCurrent() || !dependencies_.authorityIsCurrent() || terminalError_ ||
            !directPort_) {
            throw QUICInteractiveConnectionError(Code::cancelled);
        }
        grant = issueAdmission(request, clientIdentifier, *directPort_, peer);
    } catch (...) {
        return notGranted(platform::exceptionText(std::current_exception()));
    }
    const auto session = grant->sessionIdentifier();
    // Attaching the terminate callback as a peer means finishGrant will cancel this connection and
    // will not erase the grant until the peer detaches.
    if (auto found = grants_.find(session); found != grants_.end())
        found->second.peers[peer] = std::move(terminate);
    std::vector<std::uint8_t> bytes;
    try {
        olvista::QUICDirectAdmissionGrant answer(
            session, binding_.listenerGeneration(), binding_.transportPublicKeySHA256(),
            binding_.transportKeyGeneration(), binding_.endpointRole(), exchange->request().policy(),
            olvista::Challenge::generate().nonce);
        bytes = exchange->grant(answer, signer);
    } catch (...) {
        const auto description = platform::exceptionText(std::current_exception());
        // The peer is detached before finishing, so the grant, which the client never received, is
        // erased at once.
        if (auto found = grants_.find(session); found != grants_.end())
            found->second.peers.erase(peer);
        finishGrant(session);
        return notGranted(description);
    }
    // Only a granted request clears the source's attempt count.
    dependencies_.attemptLimiter->reset(source);
    dependencies_.diagnostic("direct admission granted session=" + session.toString());
    return QUICDirectAdmissionReply{std::move(bytes), session};
}

// Host policy is consulted before the table, so a refused client is turned away even with a valid
// ticket. A successful admit cancels the expiry task, and currency is asked once more before
// answering.
bool HostQUICSessionService::admitClientHello(const olvista::QUICClientHello& hello,
                                              const olvista::UUID& owner,
                                              std::span<const std::uint8_t> exporter) {
    const auto& session = hello.sessionIdentifier();
    if (const auto refusal = dependencies_.admissionRefusal(hello.clientIdentifier())) {
        dependencies_.diagnostic("admission refused by host policy session=" + session.toString() +
                                 " code=" + std::to_string(refusal->code.rawValue) +
                                 " retry=" + std::to_string(refusal->retryDisposition.rawValue));
        return false;
    }
    if (dependencies_.permitsNewAdmission(hello.clientIdentifier())) {
        if (const auto admission = currentAdmission(session);
            admission && admission->admit(hello, owner, exporter)) {
            if (auto found = grants_.find(session); found != grants_.end()) {
                found->second.deadline.cancel();
                found->second.deadline = {};
            }
            return admission->isCurrent();
        }
    }
    // The refusal log re-evaluates the permission and looks the grant up again, for diagnosis
    // only.
    const auto found = grants_.find(session);
    dependencies_.diagnostic(
        "admission refused session=" + session.toString() +
        " permitsNew=" + (dependencies_.permitsNewAdmission(hello.clientIdentifier()) ? "true" : "false") +
        " known=" + (found != grants_.end() ? "true" : "false") +
        " current=" + (found != grants_.end() && found->second.admission->isCurrent() ? "true" : "false"));
    return false;
}

// Only the connection that requested the grant may attach to it. Its cancel replaces the terminate
// callback stored when the grant was answered. A peer-to-peer link is activated at most once per
// peer, and an activation that yields nothing leaves no link to release.
std::shared_ptr<HostQUICSessionAdmission> HostQUICSessionService::holdPeerToPeerLink(
    PeerIdentity peer, const olvista::UUID& sessionIdentifier,
    const std::optional<platform::NetInterface>& interface, std::function<void()> cancel) {
    if (terminalError_)
        return nullptr;
    auto admission = currentAdmission(sessionIdentifier);
    if (!admission)
        return nullptr;
    auto found = grants_.find(sessionIdentifier);
    if (found == grants_.end() || found->second.directPeer != peer)
        return nullptr;
    found->second.peers[peer] = std::move(cancel);
    if (found->second.peerToPeerLinks.contains(peer))
        return admission;
    if (auto release = dependencies_.activatePeerToPeerLink(interface)) {
        found->second.peerToPeerLinks[peer] = std::move(release);
        dependencies_.diagnostic("TEMPORARY peer-to-peer link held session=" + sessionIdentifier.toString() +
                                 " interface=" + (interface ? interface->name : std::string("none")));
    }
    return admission;
}

// Detaching the peer drops its close callback and releases its link first. The admission is then
// marked invalid so finishGrant ends the grant, and onAdmissionReleased runs only when the entry
// is really gone, that is, when no other peer still holds it.
asio::awaitable<void> HostQUICSessionService::releasePeerToPeerLink(PeerIdentity peer,
                                                                    olvista::UUID sessionIdentifier) {
    auto self = shared_from_this();
    auto found = grants_.find(sessionIdentifier);
    if (found == grants_.end() || !found->second.peers.contains(peer))
        co_return;
    found->second.peers.erase(peer);
    found->second.terminations.erase(peer);
    if (auto link = found->second.peerToPeerLinks.find(peer); link != found->second.peerToPeerLinks.end()) {
        auto release = std::move(link->second);
        found->second.peerToPeerLinks.erase(link);
        release();
        dependencies_.diagnostic("TEMPORARY peer-to-peer link released session=" +
                                 sessionIdentifier.toString());
    }
    found->second.admission->markInvalidated();
    if (!found->second.admission->isCurrent()) {
        finishGrant(sessionIdentifier);
        if (!grants_.contains(sessionIdentifier))
            co_await dependencies_.onAdmissionReleased();
    }
}

}  // namespace kestrand

namespace kestrand {
namespace {

QUICInteractiveConnectionError cancelledError() {
    return QUICInteractiveConnectionError(Code::cancelled);
}

// Same random-UUID layout as the session identifier; a fresh owner per connection ties the
// admission's single consumption to this connection alone.
olvista::UUID randomOwner() {
    std::array<std::uint8_t, olvista::UUID::byteCount> bytes{};
    platform::SecureRandom::fillBytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return olvista::UUID::fromBytes(bytes);
}

}  // namespace

// Serves one granted connection. It attaches the connection to the grant, copies its exporter
// once, and builds a peer session whose callbacks route hello admission, authentication, control
// and close back through the service. The connection is cancelled whenever the session ends or
// fails, and the grant is finished afterwards only if this connection consumed it.
asio::awaitable<void> HostQUICSessionService::runSession(Connection connection,
                                                         olvista::UUID sessionIdentifier,
                                                         std::shared_ptr<SessionByteTransport> interactive) {
    auto self = shared_from_this();
    {
        const auto found = grants_.find(sessionIdentifier);
        dependencies_.diagnostic(
            "peer arrived session=" + sessionIdentifier.toString() +
            " known=" + (found != grants_.end() ? "true" : "false") + " current=" +
            (found != grants_.end() && found->second.admission->isCurrent() ? "true" : "false") +
            " terminal=" + (terminalError_ ? QUICInteractiveConnectionError::name(*terminalError_) : "none"));
    }
    const PeerIdentity peer = connection.get();
    std::optional<platform::NetInterface> interface;
    // The first available interface of the current path, if any, is the one the peer-to-peer link
    // is activated on.
    if (const auto path = connection->state()->currentPath(); path && !path->availableInterfaces.empty()) {
        interface = path->availableInterfaces.front();
    }
    std::weak_ptr<QUICNativeConnection> weakConnection = connection;
    auto admission = holdPeerToPeerLink(peer, sessionIdentifier, interface, [weakConnection] {
        if (auto c = weakConnection.lock())
            c->state()->cancel();
    });
    if (!admission) {
        dependencies_.diagnostic("peer refused session=" + sessionIdentifier.toString() +
                                 " no current admission");
        connection->state()->cancel();
        co_return;
    }
    const auto owner = randomOwner();
    // The exporter is a session secret: one wiped copy, shared by the callbacks that compare it.
    std::shared_ptr<const platform::SecureBytes> exporter;
    try {
        connection->ensureUsable();
        if (!connection->exporterBytes())
            throw QUICNativeTransportError(QUICNativeTransportError::Code::notReady);
        exporter = std::make_shared<const platform::SecureBytes>(connection->exporterBytes()->copy());
    } catch (const std::exception& error) {
        dependencies_.diagnostic("peer refused session=" + sessionIdentifier.toString() +
                                 " exporter error=" + error.what());
        connection->state()->cancel();
        co_return;
    }
    std::weak_ptr<HostQUICSessionService> weak = weak_from_this();
    try {
        // Rechecked after the call-outs above, since the connection may have failed or the
        // admission lapsed after the link was held.
        if (!admission->isCurrent() || connection->state()->terminalError())
            throw cancelledError();
        // A connection whose session identifier differs from the grant's is refused outright.
        if (connection->sessionIdentifier() != admission->configuration().sessionIdentifier()) {
            throw QUICInteractiveConnectionError(Code::invalidConfiguration);
        }
        connection->ensureUsable();
        if (!connection->exporterBytes())
            throw QUICNativeTransportError(QUICNativeTransportError::Code::notReady);
        if (!dependencies_.makePeerSession)
            throw QUICInteractiveConnectionError(Code::invalidConfiguration);

        HostPeerSessionSetup setup;
        setup.sessionIdentifier = sessionIdentifier;
        setup.generation = admission->configuration().generation();
        setup.interactive = interactive;
        setup.exporter = exporter;
        setup.connection = connection;
        setup.configuration = admission->configuration();
        setup.clock = dependencies_.clock;
        // The session's liveness ignores the credential, so a session whose client was just
        // unpaired can still deliver its close.
        setup.admissionIsCurrent = [admission] { return admission->isCurrentApartFromCredential(); };
        // An absent path never satisfies the policy.
        setup.pathPolicy = [policy = dependencies_.pathPolicy](const std::optional<platform::NetPath>& path) {
            return path && policy(*path);
        };
        // Admission is tied to this connection's random owner and exporter, so only a hello
        // arriving on this connection can consume the ticket.
        setup.onHostAdmission = [weak, owner,
                                 exporter](olvista::QUICClientHello hello) -> asio::awaitable<bool> {
            auto service = weak.lock();
            co_return service && service->admitClientHello(hello, owner, exporter->view());
        };
        // A refused client is sent the policy's close before the refusal is thrown. Otherwise the
        // connection, the permission and the admission are rechecked, and admittedGeneration must
        // confirm that this owner and exporter were the ones admitted; the session's close is then
        // registered so revoke can reach it.
        setup.onAuthenticated = [weak, weakConnection, admission, owner, exporter, sessionIdentifier, peer](
                                    std::shared_ptr<HostPeerSession> session,
                                    HostPeerAuthentication authentication) -> asio::awaitable<void> {
            auto service = weak.lock();
            if (!service)
                throw cancelledError();
            const auto& d = service->dependencies_;
            if (const auto refusal = d.admissionRefusal(authentication.clientIdentifier)) {
                d.diagnostic("peer refused by host policy session=" + sessionIdentifier.toString() +
                             " code=" + std::to_string(refusal->code.rawValue) +
                             " retry=" + std::to_string(refusal->retryDisposition.rawValue));
                co_await session->sendClose(*refusal);
                throw QUICInteractiveConnectionError::refusedWith(*refusal);
            }
            const auto c = weakConnection.lock();
            if (!c || c->state()->terminalError() ||
                !d.permitsNewAdmission(authentication.clientIdentifier) || !admission->isCurrent()) {
                throw cancelledError();
            }
            const auto generation = admission->admittedGeneration(owner, exporter->view());
            if (!generation)
                throw cancelledError();
            std::weak_ptr<HostPeerSession> weakSession = session;
            const bool registered = service->registerTermination(
                sessionIdentifier, peer,
                [weakSession](olvista::Termination termination) -> asio::awaitable<void> {
                    if (auto s = weakSession.lock())
                        co_await s->sendClose(std::move(termination));
                });
            if (!registered)
                throw cancelledError();
            if (d.onAuthenticated)
                co_await d.onAuthenticated(sessionIdentifier, session, authentication, *generation);
        };
        setup.onControl = [weak, weakConnection, admission, owner, exporter,
                           sessionIdentifier](olvista::QUICControlMessage message) -> asio::awaitable<void> {
            auto service = weak.lock();
            const auto c = weakConnection.lock();
            // The session connection tests the credential before it hands a message on, and stops
            // requiring it once the session's close has begun: an unpaired client's messages that
            // cross that close must not end the connection before the close reaches the client.
            if (!service || !c || !admission->isCurrentApartFromCredential() || c->state()->terminalError() ||
                !admission->isConsumed(owner, exporter->view())) {
                throw cancelledError();
            }
            if (service->dependencies_.onControl)
                co_await service->dependencies_.onControl(sessionIdentifier, message);
        };
        // Only the connection that consumed the admission acts: it invalidates the admission,
        // reports a peer-to-peer violation when the host requires peer-to-peer and the
        // connection's current path fails the path policy, then passes the close on.
        setup.onClose = [weak, weakConnection, admission, owner, exporter,
                         sessionIdentifier](QUICInteractiveConnectionError::Code) -> asio::awaitable<void> {
            if (!admission->isConsumed(owner, exporter->view()))
                co_return;
            admission->markInvalidated();
            auto service = weak.lock();
            if (!service)
                co_return;
            const auto& d = service->dependencies_;
            if (d.requiresPeerToPeer) {
                const auto c = weakConnection.lock();
                const auto path = c ? c->state()->currentPath() : std::nullopt;
                if (path && !d.pathPolicy(*path) && d.onPeerToPeerViolation) {
                    co_await d.onPeerToPeerViolation(sessionIdentifier);
                }
            }
            if (d.onClose)
                co_await d.onClose(sessionIdentifier);
        };
        // The connection is cancelled when the session returns as well as when it throws, so no
        // connection outlives its session.
        auto session = dependencies_.makePeerSession(std::move(setup));
        co_await session->run();
        connection->state()->cancel();
    } catch (...) {
        connection->state()->cancel();
        dependencies_.diagnostic("peer session ended session=" + sessionIdentifier.toString() +
                                 " error=" + platform::exceptionText(std::current_exception()));
    }
    // A connection that never consumed the admission leaves the grant to the connection that did,
    // or to its expiry.
    if (admission->isConsumed(owner, exporter->view()))
        finishGrant(sessionIdentifier);
}

}  // namespace kestrand
