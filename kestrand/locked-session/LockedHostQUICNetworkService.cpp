/*
 * Runs the locked host's network side over QUIC and holds at most one client session at a time.
 * start turns on an optional Wi-Fi path monitor and brings up a QUIC service; after a failure that
 * service is rebuilt with a growing delay. Two counters, quicServiceGeneration_ and
 * sessionGeneration_, let late callbacks from a replaced service or session recognise that they
 * are stale and do nothing. The QUIC service reports authenticated connections, controls and
 * closes, which are routed to the session only when they name the active connection. The session
 * reports its state changes back, and authentication starts activation through the controller's
 * onAuthenticated handler. authenticationActivationGeneration_ and sessionCleanupGeneration_
 * decide whether activation or the disconnected report frees the slot.
 */
#include "kestrand/locked-session/LockedHostQUICNetworkService.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "kestrand/quic-service/PeerToPeerOnlyInterfaceRestriction.hpp"
#include "kestrand/quic-session/QUICApplicationTransportError.hpp"
#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "platform/async/ExceptionText.hpp"
#include "shared/LockedHostAccessError.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {
namespace {

using State = LockedHostClientSession::State;
using StateCase = State::Case;
using Service = LockedHostQUICNetworkService;
using Weak = std::weak_ptr<Service>;

bool isAuthenticated(const std::optional<State>& state) {
    // An empty state counts as not authenticated.
    return state && state->is(StateCase::authenticated);
}

[[noreturn]] void refuse() {
    // Every admission refusal surfaces to the QUIC side as a cancelled connection.
    throw QUICInteractiveConnectionError(QUICInteractiveConnectionError::Code::cancelled);
}

// The bodies of the handlers given to the QUIC service and the session: each holds the network
// service weakly, and takes what it needs as parameters so its coroutine frame owns it.
asio::awaitable<void> acceptBody(Weak weak, olvista::UUID identifier,
                                 AuthenticatedQUICSessionTransport transport) {
    auto service = weak.lock();
    // When the network service is gone, the accept fails as a cancellation.
    if (!service) {
        throw olvista::cancellationError();
    }
    auto op = service->acceptAuthenticatedQUICSession(identifier, std::move(transport));
    co_await std::move(op);
}
asio::awaitable<void> controlBody(Weak weak, olvista::UUID identifier, olvista::QUICControlMessage message) {
    auto service = weak.lock();
    // When the network service is gone, a control fails the same way as a control for a connection
    // that is not current.
    if (!service) {
        throw QUICApplicationTransportError(QUICApplicationTransportError::Code::staleGeneration);
    }
    auto op = service->routeControl(identifier, std::move(message));
    co_await std::move(op);
}
asio::awaitable<void> closeBody(Weak weak, olvista::UUID identifier) {
    // A close that arrives after the network service is gone is ignored.
    if (auto service = weak.lock()) {
        auto op = service->routeClose(identifier);
        co_await std::move(op);
    }
}

}  // namespace

LockedHostQUICNetworkService::LockedHostQUICNetworkService(Configuration configuration,
                                                           Dependencies dependencies)
    : configuration_(std::move(configuration)), dependencies_(std::move(dependencies)) {}

std::shared_ptr<LockedHostQUICNetworkService> LockedHostQUICNetworkService::make(Configuration configuration,
                                                                                 Dependencies dependencies) {
    // The service is always owned by a shared_ptr, which its methods need because they call
    // shared_from_this.
    return std::shared_ptr<LockedHostQUICNetworkService>(
        new LockedHostQUICNetworkService(std::move(configuration), std::move(dependencies)));
}

bool LockedHostQUICNetworkService::hasAuthenticatedSession() const {
    return session_ && isAuthenticated(sessionState_);
}

bool LockedHostQUICNetworkService::isListening() const {
    return quicService_ && quicService_->directPort().has_value();
}

bool LockedHostQUICNetworkService::hasControlReservation() const {
    return dependencies_.controlGate && dependencies_.controlGate->hasReservation();
}

std::chrono::nanoseconds LockedHostQUICNetworkService::recoveryDelay(int attempt) {
    const auto halfSecond = std::chrono::nanoseconds(500'000'000);
    // Delay is 0.5 s times 2 to the clamped attempt. Attempt 0 gives 0.5 s, 1 gives 1 s, 3 gives 4
    // s, and 4 or more gives 8 s; a negative attempt gives 0.5 s.
    const int exponent = std::clamp(attempt, 0, 4);
    return halfSecond * (1 << exponent);
}

// ---- start, the QUIC service and its back-off ----

asio::awaitable<void> LockedHostQUICNetworkService::start() {
    auto self = shared_from_this();
    // A second start while running does nothing.
    if (isRunning_) {
        co_return;
    }
    isRunning_ = true;
    // The Wi-Fi watch runs only for peer-to-peer-only provisions, and only when a path-monitor
    // dependency exists.
    if (configuration_.provision.peerToPeerOnly && dependencies_.startPathMonitor) {
        Weak weak = self;
        auto executor = dependencies_.executor;
        cancelInterfaceMonitor_ = dependencies_.startPathMonitor(
            interfaceMonitorLabel, [weak, executor](std::set<std::string> names) {
                // Each report is posted onto the executor before it touches the service's state,
                // and it is dropped if the service is already gone.
                asio::post(executor, [weak, names = std::move(names)]() mutable {
                    if (auto service = weak.lock()) {
                        service->updateLatestWiFiInterfaceNames(std::move(names));
                    }
                });
            });
    }
    auto op = startQUICService();
    co_await std::move(op);
}

// Every callback holds the service weakly. onFailure also carries the generation it was built for,
// so a failure from a replaced QUIC service is ignored.
LockedHostQUICServing::Callbacks LockedHostQUICNetworkService::quicCallbacks(std::uint64_t generation) {
    Weak weak = shared_from_this();
    LockedHostQUICServing::Callbacks callbacks;
    callbacks.onAuthenticated = [weak](olvista::UUID identifier,
                                       AuthenticatedQUICSessionTransport transport) {
        return acceptBody(weak, identifier, std::move(transport));
    };
    callbacks.onControl = [weak](olvista::UUID identifier, olvista::QUICControlMessage message) {
        return controlBody(weak, identifier, std::move(message));
    };
    callbacks.onClose = [weak](olvista::UUID identifier) { return closeBody(weak, identifier); };
    callbacks.onPeerToPeerViolation = [weak](olvista::UUID identifier) {
        if (auto service = weak.lock()) {
            service->routePeerToPeerViolation(identifier);
        }
    };
    callbacks.onPeerToPeerOnlySnapshot = [weak](std::vector<std::string> names) {
        if (auto service = weak.lock()) {
            service->recordPeerToPeerOnlySnapshot(names);
        }
    };
    callbacks.onFailure = [weak, generation](std::string message) {
        if (auto service = weak.lock()) {
            service->handleQUICServiceFailure(std::move(message), generation);
        }
    };
    return callbacks;
}

asio::awaitable<void> LockedHostQUICNetworkService::startQUICService() {
    auto self = shared_from_this();
    // Nothing is built when the service is stopped, QUIC is disabled, a QUIC service already
    // exists (even one still starting), or there is no factory.
    if (!isRunning_ || !configuration_.provision.quicTransportIsEnabled || quicService_ ||
        !dependencies_.makeQUICService) {
        co_return;
    }
    // The generation is bumped, and quicService_ is set before start awaits, so a concurrent call
    // sees a service and returns.
    const std::uint64_t generation = ++quicServiceGeneration_;
    auto service = dependencies_.makeQUICService(quicCallbacks(generation));
    quicService_ = service;
    // Advertising stays off while a session is authenticated.
    service->setAdvertisesService(!isAuthenticated(sessionState_));
    service->updateAdvertisement();
    std::exception_ptr failure;
    try {
        auto op = service->start();
        co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (quicServiceGeneration_ == generation && quicService_ == service) {
            // Only a start that is still current resets the back-off.
            quicRecoveryAttempt_ = 0;
        } else {
            // A stop (or a failure) moved on while this start ran: nothing may keep listening or
            // advertising on its behalf.
            auto op = service->stop();
            co_await std::move(op);
        }
        co_return;
    }
    {
        // A failed start is stopped before the failure is reported, so it is not left half-running
        // while recovery waits.
        auto op = service->stop();
        co_await std::move(op);
    }
    handleQUICServiceFailure(platform::exceptionText(failure), generation);
}

void LockedHostQUICNetworkService::handleQUICServiceFailure(std::string message, std::uint64_t generation) {
    // Ignored after a stop, for a failure from another generation, or when no QUIC service is
    // current.
    if (!isRunning_ || generation != quicServiceGeneration_ || !quicService_) {
        return;
    }
    // Clearing quicService_ is what lets the later startQUICService build a new one.
    auto failed = std::exchange(quicService_, nullptr);
    if (configuration_.handlers.onFailure) {
        configuration_.handlers.onFailure(message);
    }
    // Any earlier recovery task is cancelled, leaving at most one.
    std::exchange(quicRecoveryTask_, {}).cancel();
    // The delay uses the attempt count from before the increment, and the count is capped, so
    // successive failures wait 0.5, 1, 2, 4, then 8 s each time.
    const int attempt = quicRecoveryAttempt_;
    quicRecoveryAttempt_ = std::min(attempt + 1, maximumRecoveryAttempt);
    Weak weak = shared_from_this();
    quicRecoveryTask_ = platform::Task<void>::startWithToken(
        dependencies_.executor,
        [weak, failed, clock = dependencies_.clock, delay = recoveryDelay(attempt)](
            platform::CancellationToken token) { return recoveryBody(weak, failed, clock, delay, token); });
}

asio::awaitable<void> LockedHostQUICNetworkService::recoveryBody(
    Weak weak, std::shared_ptr<LockedHostQUICServing> failed, olvista::ProtocolClock clock,
    std::chrono::nanoseconds delay, platform::CancellationToken token) {
    try {
        // The failed service is stopped before the delay; an error from that stop is ignored.
        auto stopping = failed->stop();
        co_await std::move(stopping);
    } catch (...) {
    }
    try {
        co_await clock.sleep(delay);
    } catch (...) {
        co_return;
    }
    if (token.isCancelled()) {
        co_return;
    }
    auto service = weak.lock();
    // A stop during the delay leaves the service down.
    if (!service || !service->isRunning_) {
        co_return;
    }
    auto op = service->startQUICService();
    co_await std::move(op);
}

// ---- the peer-to-peer-only watch ----

void LockedHostQUICNetworkService::updateLatestWiFiInterfaceNames(std::set<std::string> names) {
    // Reports that arrive after a stop are ignored.
    if (!isRunning_) {
        return;
    }
    latestWiFiInterfaceNames_ = std::move(names);
    evaluatePeerToPeerRestriction();
}

void LockedHostQUICNetworkService::recordPeerToPeerOnlySnapshot(
    const std::vector<std::string>& interfaceNames) {
    if (!isRunning_) {
        return;
    }
    // Each snapshot is intersected with the earlier ones, so the restricted set only shrinks until
    // it is reset. For example, {en0, en1} followed by {en1, en2} leaves {en1}.
    const std::set<std::string> names(interfaceNames.begin(), interfaceNames.end());
    if (restrictedInterfaceNames_) {
        std::set<std::string> both;
        std::set_intersection(restrictedInterfaceNames_->begin(), restrictedInterfaceNames_->end(),
                              names.begin(), names.end(), std::inserter(both, both.end()));
        restrictedInterfaceNames_ = std::move(both);
    } else {
        restrictedInterfaceNames_ = names;
    }
    evaluatePeerToPeerRestriction();
}

void LockedHostQUICNetworkService::evaluatePeerToPeerRestriction() {
    // Nothing is judged until both a snapshot and a Wi-Fi report exist.
    if (!isRunning_ || !restrictedInterfaceNames_ || !latestWiFiInterfaceNames_) {
        return;
    }
    // The restriction is stale when the Wi-Fi list holds an infrastructure interface that the
    // restricted set lacks. For example, restricted {en1} with Wi-Fi {en1, en0} is stale if en0
    // counts as infrastructure.
    const bool uncovered =
        std::any_of(latestWiFiInterfaceNames_->begin(), latestWiFiInterfaceNames_->end(),
                    [this](const std::string& name) {
                        return PeerToPeerOnlyInterfaceRestriction::isInfrastructureInterfaceName(name) &&
                               !restrictedInterfaceNames_->contains(name);
                    });
    if (!uncovered) {
        return;
    }
    // Dropping the set makes the next snapshot start over and reports staleness once for this set.
    restrictedInterfaceNames_.reset();
    if (configuration_.handlers.onPeerToPeerRestrictionStale) {
        configuration_.handlers.onPeerToPeerRestrictionStale();
    }
}

// ---- stop, revocation and the agent's media ----

asio::awaitable<void> LockedHostQUICNetworkService::stop(bool allowsRetry,
                                                         std::optional<olvista::Termination> termination) {
    auto self = shared_from_this();
    // Stopping twice, or stopping with nothing running, does nothing.
    if (!isRunning_ && !session_) {
        co_return;
    }
    isRunning_ = false;
    if (auto cancel = std::exchange(cancelInterfaceMonitor_, nullptr)) {
        cancel();
    }
    restrictedInterfaceNames_.reset();
    latestWiFiInterfaceNames_.reset();
    // Cancelling recovery and bumping the generation makes any start or failure still in flight
    // ignore itself.
    std::exchange(quicRecoveryTask_, {}).cancel();
    ++quicServiceGeneration_;
    // The controller is told to reset input before the session goes, but only if there was a
    // session.
    if (session_ && configuration_.handlers.onInputReset) {
        configuration_.handlers.onInputReset();
    }
    // From here on, callbacks from the current session carry an old generation and are ignored.
    ++sessionGeneration_;
    auto service = std::exchange(quicService_, nullptr);
    auto session = session_;
    const bool hadConnection = activeQUICConnection_.has_value();
    sessionState_.reset();
    authenticationActivationGeneration_.reset();
    sessionCleanupGeneration_.reset();
    // A given termination means a peer-to-peer violation: the session ends for good. Otherwise it
    // is suspended, with retry allowed only when allowsRetry is set.
    const bool violation = termination.has_value();
    olvista::Termination effective =
        violation ? *termination
                  : olvista::Termination{olvista::TerminationCode::suspended,
                                         allowsRetry ? olvista::RetryDisposition::retry
                                                     : olvista::RetryDisposition::doNotRetry,
                                         std::nullopt, std::string(serviceStoppedText)};
    const auto intent = violation ? olvista::CloseIntent::endSession : olvista::CloseIntent::suspend;
    const std::string reason = violation ? notPeerToPeerReason : serviceStoppedText;
    // The close handshake runs only when a QUIC connection was active.
    if (hadConnection && session) {
        auto op = session->closeAndWait(std::move(effective), intent, reason);
        co_await std::move(op);
    }
    if (service) {
        auto op = service->stop();
        co_await std::move(op);
    }
    session_.reset();
    activeQUICConnection_.reset();
    // Admission compares the transport's generation with the gate's, so invalidating the gate
    // concerns transports admitted before this stop.
    if (dependencies_.controlGate) {
        dependencies_.controlGate->invalidateAll();
    }
    if (configuration_.handlers.onSessionEnded) {
        // The controller is told the session ended whenever a stop does work, even without a
        // session.
        auto op = configuration_.handlers.onSessionEnded();
        co_await std::move(op);
    }
}

asio::awaitable<void> LockedHostQUICNetworkService::revokeClients(std::set<std::string> clientIdentifiers) {
    auto self = shared_from_this();
    // An empty set revokes nothing.
    if (clientIdentifiers.empty()) {
        co_return;
    }
    auto session = session_;
    // The current session ends only if its authenticated client is among those revoked.
    const bool endsSession = session && session->authenticatedClientIdentifier() &&
                             clientIdentifiers.contains(*session->authenticatedClientIdentifier());
    if (endsSession) {
        // Before the secret goes: whatever the client sends meanwhile must not end its connection
        // before the close below has told it to pair again.
        session->beginRevocation();
    }
    // The cache is rewritten without the revoked clients' secrets, so later admissions and
    // activations find no credential for them.
    auto secrets = configuration_.credentialCache->secretsSnapshot();
    std::erase_if(secrets, [&](const auto& entry) { return clientIdentifiers.contains(entry.first); });
    configuration_.credentialCache->replaceSecrets(secrets);
    const olvista::Termination termination{olvista::TerminationCode::pairingRequired,
                                           olvista::RetryDisposition::rePair, std::nullopt, std::nullopt};
    if (endsSession) {
        auto op = session->closeAndWait(termination, olvista::CloseIntent::endSession, pairingRevokedText);
        co_await std::move(op);
    }
    // The QUIC service's own session service is then asked to revoke the same clients with the
    // same termination.
    if (auto service = quicService_; service && service->hasSessionService()) {
        auto op = service->revoke(clientIdentifiers, termination);
        co_await std::move(op);
    }
}

asio::awaitable<void> LockedHostQUICNetworkService::submitStreamConfiguration(
    std::vector<std::uint8_t> json) {
    auto self = shared_from_this();
    auto session = session_;
    // Media and configuration are accepted only while a session is authenticated; otherwise the
    // daemon reports itself unavailable.
    if (!session || !isAuthenticated(sessionState_)) {
        throw LockedHostAccessError(LockedHostAccessError::Code::daemonUnavailable);
    }
    // Decoding errors propagate to the caller, and nothing is sent.
    auto configuration = olvista::decodeJson<olvista::control_message::StreamConfig>(
        std::span<const std::uint8_t>(json.data(), json.size()));
    auto op = session->send(
        olvista::WireMessage(olvista::ControlMessage::make<olvista::ControlMessageKind::streamConfiguration>(
            std::move(configuration))));
    co_await std::move(op);
}

asio::awaitable<void> LockedHostQUICNetworkService::submitVideoFrame(std::vector<std::uint8_t> frame,
                                                                     std::uint64_t presentationTimestamp,
                                                                     bool isKeyframe) {
    auto self = shared_from_this();
    auto session = session_;
    if (!session || !isAuthenticated(sessionState_)) {
        throw LockedHostAccessError(LockedHostAccessError::Code::daemonUnavailable);
    }
    olvista::VideoFramePayload payload;
    payload.presentationTimestamp = presentationTimestamp;
    // The keyframe flag decides whether the frame is sent as replaceable video.
    payload.isKeyframe = isKeyframe;
    payload.encodedData = std::move(frame);
    auto op = session->send(olvista::WireMessage(std::move(payload)));
    co_await std::move(op);
}

asio::awaitable<void> LockedHostQUICNetworkService::endSession(std::string diagnostic,
                                                               olvista::TerminationCode code,
                                                               olvista::RetryDisposition retryDisposition) {
    auto self = shared_from_this();
    auto session = session_;
    if (!session) {
        co_return;
    }
    olvista::Termination termination{code, retryDisposition, std::nullopt, diagnostic};
    auto op = endSessionWith(session, std::move(termination), std::move(diagnostic));
    co_await std::move(op);
}

asio::awaitable<void> LockedHostQUICNetworkService::endSessionWith(
    std::shared_ptr<LockedHostClientSession> session, olvista::Termination termination, std::string reason) {
    // A connecting session is disconnected at once and an authenticated one goes through the close
    // handshake. A session already closing or disconnected is left alone.
    if (session->state().is(StateCase::connecting)) {
        auto op = session->disconnect(std::move(reason));
        co_await std::move(op);
    } else if (session->state().is(StateCase::authenticated)) {
        auto op =
            session->beginClose(std::move(termination), olvista::CloseIntent::endSession, std::move(reason));
        co_await std::move(op);
    }
}

// ---- admission and the session's state ----

bool LockedHostQUICNetworkService::hasCredential(const std::string& clientIdentifier) const {
    // Needs a cache that currently holds a secret for the client.
    return configuration_.credentialCache &&
           configuration_.credentialCache->secret(clientIdentifier).has_value();
}

asio::awaitable<void> LockedHostQUICNetworkService::acceptAuthenticatedQUICSession(
    olvista::UUID identifier, AuthenticatedQUICSessionTransport transport) {
    auto self = shared_from_this();
    // A second connection is refused while a session holds the slot or the service is stopped.
    if (!isRunning_ || session_) {
        refuse();
    }
    // The connection must name this host and a client with a stored secret, and it must come from
    // the gate's current generation.
    if (transport.capabilities.hostIdentifier() != configuration_.provision.hostIdentifier) {
        refuse();
    }
    if (!hasCredential(transport.capabilities.clientIdentifier())) {
        refuse();
    }
    if (!dependencies_.controlGate || dependencies_.controlGate->generation() != transport.generation) {
        refuse();
    }
    // Checked after the awaits above: a connection whose authority lapsed or whose task was
    // cancelled is stale.
    const bool cancelled = co_await currentTaskIsCancelled();
    if (!transport.authorityIsCurrent() || cancelled) {
        throw QUICApplicationTransportError(QUICApplicationTransportError::Code::staleGeneration);
    }
    // Every callback carries this generation, so reports from an older session are ignored.
    const std::uint64_t generation = ++sessionGeneration_;
    Weak weak = self;
    auto executor = dependencies_.executor;
    LockedHostClientSession::Callbacks callbacks;
    // State changes are awaited by the session instead of posted, so they reach the service in
    // order.
    callbacks.onStateChange = [weak, generation](State state) -> asio::awaitable<void> {
        return [](Weak weak, State state, std::uint64_t generation) -> asio::awaitable<void> {
            if (auto service = weak.lock()) {
                auto op = service->handleSessionStateChange(std::move(state), generation);
                co_await std::move(op);
            }
        }(weak, std::move(state), generation);
    };
    callbacks.onInputEvent = [weak, executor, generation](olvista::InputEvent event) {
        // Input is posted and delivered only while this session is current and authenticated.
        asio::post(executor, [weak, generation, event = std::move(event)] {
            auto service = weak.lock();
            if (service && generation == service->sessionGeneration_ &&
                isAuthenticated(service->sessionState_) && service->configuration_.handlers.onInput) {
                service->configuration_.handlers.onInput(event);
            }
        });
    };
    callbacks.onInputReset = [weak, executor, generation] {
        // Resets are not gated on authentication, so a reset sent as the session leaves
        // authenticated still reaches the controller.
        asio::post(executor, [weak, generation] {
            auto service = weak.lock();
            if (service && generation == service->sessionGeneration_ &&
                service->configuration_.handlers.onInputReset) {
                service->configuration_.handlers.onInputReset();
            }
        });
    };
    callbacks.onRequestKeyframe = [weak, executor, generation] {
        asio::post(executor, [weak, generation] {
            auto service = weak.lock();
            if (service && generation == service->sessionGeneration_ &&
                isAuthenticated(service->sessionState_) &&
                service->configuration_.handlers.onRequestKeyframe) {
                service->configuration_.handlers.onRequestKeyframe();
            }
        });
    };
    const std::uint64_t transportGeneration = transport.generation;
    auto session = LockedHostClientSession::make(executor, std::move(transport), dependencies_.clock,
                                                 std::move(callbacks));
    session_ = session;
    // The slot is claimed before startQUIC awaits, so a concurrent accept is refused.
    sessionState_ = State::connecting();
    activeQUICConnection_ = ActiveConnection{identifier, transportGeneration};
    std::exception_ptr failure;
    try {
        auto op = session->startQUIC();
        co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (session_ == session && session->state().is(StateCase::closing)) {
            // The activation has begun the session's close (capture could not start, no codec, the
            // pairing revoked, a stop): refusing the QUIC session now would end its connection before
            // that close reaches the client. The close handshake, bounded by its deadline, ends it.
            co_return;
        }
        // For any other failure the session is closed and the error is rethrown, so the QUIC side
        // refuses the connection.
        auto op = session->close(activationFailedReason);
        co_await std::move(op);
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> LockedHostQUICNetworkService::routeControl(olvista::UUID identifier,
                                                                 olvista::QUICControlMessage message) {
    auto self = shared_from_this();
    auto session = session_;
    // A control for no connection or another connection is reported as stale.
    if (!activeQUICConnection_ || !(activeQUICConnection_->identifier == identifier) || !session) {
        throw QUICApplicationTransportError(QUICApplicationTransportError::Code::staleGeneration);
    }
    auto op = session->receiveAuthenticatedQUICControl(std::move(message), activeQUICConnection_->generation);
    co_await std::move(op);
}

asio::awaitable<void> LockedHostQUICNetworkService::routeClose(olvista::UUID identifier) {
    auto self = shared_from_this();
    auto session = session_;
    if (!activeQUICConnection_ || !(activeQUICConnection_->identifier == identifier) || !session) {
        co_return;
    }
    // The session is disconnected only if it is still on the connection that closed.
    if (session->connectionGeneration() == activeQUICConnection_->generation) {
        auto op = session->disconnect(quicClosedReason);
        co_await std::move(op);
    }
}

void LockedHostQUICNetworkService::routePeerToPeerViolation(olvista::UUID identifier) {
    if (!isRunning_ || !activeQUICConnection_ || !(activeQUICConnection_->identifier == identifier) ||
        !session_) {
        return;
    }
    if (configuration_.handlers.onPeerToPeerViolation) {
        // The session is not ended here; the controller receives a termination to end it with.
        configuration_.handlers.onPeerToPeerViolation(
            olvista::Termination{olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry,
                                 std::nullopt, std::string(peerToPeerViolationDiagnostic)});
    }
}

void LockedHostQUICNetworkService::updateAdvertisement(bool authenticated) {
    if (quicService_) {
        // Advertising is off exactly while authenticated.
        quicService_->setAdvertisesService(!authenticated);
        quicService_->updateAdvertisement();
    }
}

void LockedHostQUICNetworkService::freeSlot() {
    // Clears the session and connection, then lets the QUIC service renew its identity while no
    // session holds it.
    session_.reset();
    activeQUICConnection_.reset();
    if (quicService_) {
        quicService_->renewIdentityIfNeeded();
    }
}

asio::awaitable<void> LockedHostQUICNetworkService::handleSessionStateChange(State state,
                                                                             std::uint64_t generation) {
    auto self = shared_from_this();
    // Reports from a session that was replaced or stopped are dropped.
    if (generation != sessionGeneration_) {
        co_return;
    }
    sessionState_ = state;
    updateAdvertisement(state.is(StateCase::authenticated));
    switch (state.kind) {
        case StateCase::connecting:
        case StateCase::closing:
            break;
        case StateCase::disconnected: {
            // Marks cleanup as under way, so a cancelled activation does not also free the slot.
            sessionCleanupGeneration_ = generation;
            {
                auto op = tellSessionEnded();
                co_await std::move(op);
            }
            // The mark is cleared only if no newer report replaced it.
            if (sessionCleanupGeneration_ == generation) {
                sessionCleanupGeneration_.reset();
            }
            // The slot is left to a pending activation for this generation (freed through
            // releaseEndedSession), or to a newer session.
            if (authenticationActivationGeneration_ != generation && generation == sessionGeneration_) {
                freeSlot();
            }
            break;
        }
        case StateCase::authenticated: {
            auto op = activate(generation);
            co_await std::move(op);
            break;
        }
    }
}

bool LockedHostQUICNetworkService::isCurrentSession(const std::shared_ptr<LockedHostClientSession>& session,
                                                    std::uint64_t generation) const {
    return generation == sessionGeneration_ && session_ == session && isAuthenticated(sessionState_);
}

asio::awaitable<void> LockedHostQUICNetworkService::activate(std::uint64_t generation) {
    auto session = session_;
    if (!session) {
        co_return;
    }
    // While set, this mark keeps the disconnected report from freeing the slot underneath the
    // activation.
    authenticationActivationGeneration_ = generation;
    const auto codec = session->selectedVideoCodec();
    const auto client = session->authenticatedClientIdentifier();
    // When the session is no longer current, a session still closing will free the slot through
    // its own disconnected report; otherwise the slot is released here.
    if (!isCurrentSession(session, generation)) {
        if (stillClosing(session, generation)) {
            authenticationActivationGeneration_.reset();
        } else {
            releaseEndedSession(session, generation);
        }
        co_return;
    }
    // Without an agreed codec or a client identity the session ends with noCommonCodec, and retry
    // is not allowed.
    if (!codec || !client) {
        authenticationActivationGeneration_.reset();
        auto op =
            endSessionWith(session,
                           {olvista::TerminationCode::noCommonCodec, olvista::RetryDisposition::doNotRetry,
                            std::nullopt, std::string(noCodecText)},
                           noCodecText);
        co_await std::move(op);
        co_return;
    }
    // The client's secret may have been revoked since admission; in that case the client must pair
    // again.
    if (!hasCredential(*client)) {
        authenticationActivationGeneration_.reset();
        auto op =
            endSessionWith(session,
                           {olvista::TerminationCode::pairingRequired, olvista::RetryDisposition::rePair,
                            std::nullopt, std::string(pairingRevokedText)},
                           pairingRevokedText);
        co_await std::move(op);
        co_return;
    }
    std::exception_ptr failure;
    try {
        auto op = configuration_.handlers.onAuthenticated(*codec, *client);
        co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
    }
    // The activation runs in the task that delivered the client's authentication; when the QUIC
    // session ends underneath (the client went away while capture started), that task is cancelled
    // and the controller's call fails with the cancellation. That is the session ending, not a
    // failure to show: its own end tells the controller and frees the slot, unless that end has
    // already been reported, while this call ran, and left the slot to this activation.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    const bool taskIsCancelled = cancellation.cancelled() != asio::cancellation_type::none;
    // A cancellation caused by the session ending is not shown as a failure.
    if (failure && isCancellationError(failure) &&
        (taskIsCancelled || !session->transport().authorityIsCurrent())) {
        // Only the activation that still holds the mark acts. It frees the slot only if the
        // disconnected report already ran and its cleanup has finished.
        if (authenticationActivationGeneration_ == generation) {
            authenticationActivationGeneration_.reset();
            if (session_ == session && generation == sessionGeneration_ && sessionState_ &&
                sessionState_->is(StateCase::disconnected) && sessionCleanupGeneration_ != generation) {
                freeSlot();
            }
        }
        co_return;
    }
    // If the session is still current, a successful activation sends the secure focused input
    // context; a failure is reported and ends the session with captureUnavailable.
    if (isCurrentSession(session, generation)) {
        authenticationActivationGeneration_.reset();
        if (failure) {
            if (configuration_.handlers.onFailure) {
                configuration_.handlers.onFailure(platform::exceptionText(failure));
            }
            auto op =
                endSessionWith(session,
                               {olvista::TerminationCode::internalError, olvista::RetryDisposition::retry,
                                std::nullopt, std::string(captureUnavailableText)},
                               captureUnavailableText);
            co_await std::move(op);
        } else {
            auto op = session->sendSecureFocusedInputContext();
            co_await std::move(op);
        }
        co_return;
    }
    if (stillClosing(session, generation)) {
        // The session is ending but has not ended: its own disconnected report tells the
        // controller and frees the slot. Dropping it now would leave its close unfinished and
        // its QUIC session open.
        authenticationActivationGeneration_.reset();
        co_return;
    }
    // The disconnected report ran while this activation held the slot, so the controller is told
    // here.
    if (authenticationActivationGeneration_ == generation) {
        // This task may have been cancelled meanwhile; Asio would throw at the await below.
        const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
        // Throwing is turned off so the report runs even if this task was cancelled; the earlier
        // setting is then restored.
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await tellSessionEnded();
        co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
    }
    // Frees the slot if this activation still holds the mark and the session has not moved on.
    releaseEndedSession(session, generation);
}

asio::awaitable<void> LockedHostQUICNetworkService::tellSessionEnded() {
    // The handler is copied, so the running task keeps its own copy even if the configuration's
    // handler later changes.
    auto handler = configuration_.handlers.onSessionEnded;
    if (!handler) {
        co_return;
    }
    // The controller's steps (capture stopped, the access record closed) run in a task of their
    // own and to their end, whatever happens to the task that reports the end; a failure of theirs
    // is the controller's and does not keep the slot.
    auto told = platform::Task<void>::start(
        dependencies_.executor, [](std::function<asio::awaitable<void>()> handler) -> asio::awaitable<void> {
            auto op = handler();
            co_await std::move(op);
        }(std::move(handler)));
    co_await told.finished();
}

bool LockedHostQUICNetworkService::stillClosing(const std::shared_ptr<LockedHostClientSession>& session,
                                                std::uint64_t generation) const {
    // Current, same session and in closing.
    return generation == sessionGeneration_ && session_ == session && sessionState_ &&
           sessionState_->is(StateCase::closing);
}

void LockedHostQUICNetworkService::releaseEndedSession(
    const std::shared_ptr<LockedHostClientSession>& session, std::uint64_t generation) {
    // Only the activation holding the mark releases, and it clears the mark either way. The slot
    // is not freed if a newer session holds it, the session is authenticated again, or cleanup is
    // under way.
    if (authenticationActivationGeneration_ != generation) {
        return;
    }
    authenticationActivationGeneration_.reset();
    if (session_ != session || isAuthenticated(sessionState_) || sessionCleanupGeneration_ == generation) {
        return;
    }
    freeSlot();
}

}  // namespace kestrand
