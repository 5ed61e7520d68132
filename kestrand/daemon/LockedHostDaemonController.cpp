/*
 * Implements the controller's work: holding the sleep assertion, starting and stopping the network
 * service, keeping access records, running the desktop application's checked operations and
 * talking to the login-window agent. Every change of state ends in reconcileNetworkService, which
 * starts or stops the service according to runRuleHolds. stopNetworkService bumps the generation
 * and sets isStoppingNetworkService_ before its first await, so a reconcile reached from one of
 * its awaited steps returns early; the sequence then reconciles once at its end. Service handlers
 * hold a weak reference and their generation, so callbacks from a stopped or replaced service do
 * nothing. Agent replies come back through continuation gates, some of which are bounded by
 * timers.
 */
#include "kestrand/daemon/LockedHostDaemonController.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "olvista/core/JsonCoding.hpp"
#include "platform/async/DeadlineTimer.hpp"
#include "shared/LockedCaptureRequest.hpp"
#include "shared/LockedHostAccessError.hpp"
#include "shared/LockedHostContinuationGate.hpp"

namespace kestrand {
namespace {

using Code = LockedHostAccessError::Code;

// Copies the characters one by one into bytes; used for the JSON payloads sent to the agent.
std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// Starts work on the controller's executor that nobody awaits; its failures end with it.
void spawn(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> work) {
    // The wrapper catches std::exception inside the task, and asio::detached ignores completion,
    // so a failed task reports nothing anywhere.
    asio::co_spawn(
        executor,
        [work = std::move(work)]() -> asio::awaitable<void> {
            try {
                co_await work();
            } catch (const std::exception&) {
            }
        },
        asio::detached);
}

// The capture start for a newly authenticated client. A coroutine of its own, so that what it
// needs lives in its frame: the service that awaits it may be stopped and released meanwhile, and
// the handler object with it.
asio::awaitable<void> authenticated(std::weak_ptr<LockedHostDaemonController> weak, std::uint64_t generation,
                                    olvista::control_message::VideoCodec codec,
                                    std::string clientIdentifier) {
    // A controller that is gone fails the awaiting service with daemonUnavailable, not a crash.
    auto self = weak.lock();
    if (!self) {
        throw LockedHostAccessError(Code::daemonUnavailable);
    }
    // A changed generation means the service that authenticated this client was stopped or
    // replaced after its handlers were made, so no record is written for it.
    if (self->networkServiceGeneration() != generation) {
        throw olvista::cancellationError();
    }
    self->recordActiveConnection(clientIdentifier);
    // Checked again after the await: startAgentCapture waits on the agent, and a stop may bump the
    // generation meanwhile; the awaiting service then gets a cancellation even though capture
    // started.
    co_await self->startAgentCapture(codec);
    if (self->networkServiceGeneration() != generation) {
        throw olvista::cancellationError();
    }
}

}  // namespace

// Built with new because the constructor is private; a shared_ptr owner is required, since
// makeHandlers and handlePeerToPeerViolation use weak_from_this.
std::shared_ptr<LockedHostDaemonController> LockedHostDaemonController::make(Dependencies dependencies) {
    return std::shared_ptr<LockedHostDaemonController>(
        new LockedHostDaemonController(std::move(dependencies)));
}

// sleepAssertion_ dereferences dependencies_.powerBackend, which must not be null; this works
// because dependencies_ is declared first and so is already moved in.
LockedHostDaemonController::LockedHostDaemonController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      sleepAssertion_(PowerAssertion::Scope::system, *dependencies_.powerBackend) {}

// MARK: sleep assertion and network service

void LockedHostDaemonController::reconcileSleepAssertion() {
    // Unlike runRuleHolds, this needs neither a signer nor an agent connection, so sleep is still
    // prevented while the service waits for the agent to register.
    if (provision_ && provision_->preventsSystemSleep && provision_->shouldListen &&
        !stoppedByPeerToPeerViolation_ && !isAquaSessionActive_ && !isShuttingDown_) {
        sleepAssertion_.acquire(sleepAssertionReason);
    } else {
        sleepAssertion_.release();
    }
}

// All of these must hold for the network service to run; any single false stops it at the next
// reconcile.
bool LockedHostDaemonController::runRuleHolds() const {
    return provision_ && provisionIdentitySigner_ && provision_->shouldListen &&
           !stoppedByPeerToPeerViolation_ && !isAquaSessionActive_ && agentConnection_ && !isShuttingDown_;
}

asio::awaitable<void> LockedHostDaemonController::reconcileNetworkService() {
    // The assertion is reconciled first, so it stays current even when a stop sequence makes the
    // rest return early.
    reconcileSleepAssertion();
    // A reconcile reached from inside a stop sequence returns here; the sequence reconciles itself
    // after clearing the flag.
    if (isStoppingNetworkService_) {
        co_return;
    }
    if (!runRuleHolds()) {
        co_await stopNetworkService(false, std::nullopt);
        co_return;
    }
    // A running service is never restarted here, so a changed configuration needs an explicit stop
    // first, as applyProvision does.
    if (networkService_) {
        co_return;
    }
    co_await startNetworkService();
}

asio::awaitable<void> LockedHostDaemonController::startNetworkService() {
    // Bumped before the handlers are made, so they carry the new value. Example: generation 3
    // becomes 4 for this service; a later stop sets 5, and from then on every handler of this
    // service fails its check.
    const std::uint64_t generation = ++networkServiceGeneration_;
    // Each start gets a copy of the provision, a new credential cache built from its secrets and a
    // new attempt limiter, so no limiter state carries over to the next service.
    LockedHostNetworkService::Configuration configuration{
        provision_->copy(),
        provisionIdentitySigner_,
        std::make_shared<HostCredentialCache>(provision_->hostIdentifier,
                                              provision_->secretsByClientIdentifier()),
        std::make_shared<LockedConnectionAttemptLimiter>(),
        makeHandlers(generation),
    };
    auto service = dependencies_.networkServiceFactory(std::move(configuration));
    // Stored before start is awaited, so a reconcile that runs during the start sees a service and
    // does not make a second one.
    networkService_ = service;
    lastError_.reset();
    co_await service->start();
}

asio::awaitable<void> LockedHostDaemonController::stopNetworkService(
    bool allowsRetry, std::optional<olvista::Termination> termination) {
    // With no service there is no generation bump, no capture stop and no final reconcile.
    if (!networkService_) {
        co_return;
    }
    // Both are set before the first await: from here the stopped service's handlers are dropped,
    // and reconciles entered meanwhile return early.
    isStoppingNetworkService_ = true;
    ++networkServiceGeneration_;
    auto service = std::move(networkService_);
    networkService_.reset();
    try {
        // A failing stop is swallowed so that the capture stop, the interaction check and the
        // record closing still run and the flag is cleared.
        co_await service->stop(allowsRetry, std::move(termination));
    } catch (const std::exception&) {
        // A stop reports nothing; the sequence goes on.
    }
    service.reset();
    // Order matters: capture stops first, then the interaction check runs while activeConnection_
    // still holds the record it prefers, and only then is the record closed into lastConnection_.
    co_await stopAgentCapture();
    co_await recordPhysicalInteractionIfDetected();
    closeActiveConnection();
    // Cleared before the last reconcile, which would otherwise return at once; that reconcile
    // starts a new service if the run rule still holds, as after a stale-restriction stop.
    isStoppingNetworkService_ = false;
    co_await reconcileNetworkService();
}

asio::awaitable<void> LockedHostDaemonController::shutDown() {
    // Set first, so runRuleHolds fails and the reconcile at the end of stopNetworkService cannot
    // start another service.
    isShuttingDown_ = true;
    co_await stopNetworkService(false, std::nullopt);
    // Needed because stopNetworkService returns without reconciling when there is no service, for
    // example while another stop is already under way.
    reconcileSleepAssertion();
}

LockedHostNetworkService::Handlers LockedHostDaemonController::makeHandlers(std::uint64_t generation) {
    // Handlers keep only weak references, so a service that outlives the controller keeps nothing
    // of it alive.
    std::weak_ptr<LockedHostDaemonController> weak = weak_from_this();
    // The controller, when it still exists and the service is still the one made for `generation`.
    auto current = [weak, generation]() -> std::shared_ptr<LockedHostDaemonController> {
        auto self = weak.lock();
        return self && self->networkServiceGeneration_ == generation ? self : nullptr;
    };
    LockedHostNetworkService::Handlers handlers;
    // Hands off to the free coroutine, whose frame holds its own copies of weak, generation, codec
    // and identifier rather than relying on this lambda's captures.
    handlers.onAuthenticated = [weak, generation](olvista::control_message::VideoCodec codec,
                                                  std::string clientIdentifier) {
        return authenticated(weak, generation, codec, std::move(clientIdentifier));
    };
    // The same steps as the end of a stop sequence, but the service keeps running and nothing is
    // reconciled.
    handlers.onSessionEnded = [current]() -> asio::awaitable<void> {
        auto self = current();
        if (!self) {
            co_return;
        }
        co_await self->stopAgentCapture();
        co_await self->recordPhysicalInteractionIfDetected();
        self->closeActiveConnection();
    };
    handlers.onInput = [current](olvista::InputEvent event) {
        if (auto self = current()) {
            self->relayInput(event);
        }
    };
    handlers.onInputReset = [current] {
        if (auto self = current(); self && self->agentConnection_) {
            self->agentConnection_->resetInputState();
        }
    };
    handlers.onRequestKeyframe = [current] {
        if (auto self = current(); self && self->agentConnection_) {
            self->agentConnection_->requestKeyframe();
        }
    };
    // Stored for status; it is cleared again when a service starts, a provision is applied or
    // cleared, or an agent registers.
    handlers.onFailure = [current](std::string message) {
        if (auto self = current()) {
            self->lastError_ = std::move(message);
        }
    };
    // The generation is passed on so that handlePeerToPeerViolation checks it again itself.
    handlers.onPeerToPeerViolation = [current, generation](olvista::Termination termination) {
        if (auto self = current()) {
            self->handlePeerToPeerViolation(std::move(termination), generation);
        }
    };
    // Stops with allowsRetry true and sets no blocking flag, so the stop's final reconcile starts
    // a fresh service when the run rule still holds.
    handlers.onPeerToPeerRestrictionStale = [weak, generation, executor = dependencies_.executor] {
        // Both checks are made inside the task, when it runs.
        spawn(executor, [weak, generation]() -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self || self->networkServiceGeneration_ != generation) {
                co_return;
            }
            co_await self->stopNetworkService(true, std::nullopt);
        });
    };
    return handlers;
}

void LockedHostDaemonController::handlePeerToPeerViolation(olvista::Termination termination,
                                                           std::uint64_t generation) {
    // A violation reported for a service that is no longer current sets no flag and stops nothing.
    if (networkServiceGeneration_ != generation) {
        return;
    }
    // Makes runRuleHolds false until setAquaSessionActive(false) or clearProvision resets it, so
    // the stop's final reconcile does not restart the service.
    stoppedByPeerToPeerViolation_ = true;
    lastError_ = peerToPeerViolationText;
    // This handler is synchronous, so the stop runs as a detached task; the termination is copied
    // into it and handed to the service's stop, with no retry.
    spawn(dependencies_.executor, [weak = weak_from_this(), termination]() -> asio::awaitable<void> {
        if (auto self = weak.lock()) {
            co_await self->stopNetworkService(false, termination);
        }
    });
}

// MARK: access records

void LockedHostDaemonController::recordActiveConnection(const std::string& clientIdentifier) {
    // Kept when there is no provision or no credential matches; otherwise the first matching
    // credential supplies the name.
    std::string clientName = LockedHostAccessRecord::unknownClientName;
    if (provision_) {
        for (const auto& credential : provision_->credentials) {
            if (credential.clientIdentifier == clientIdentifier) {
                clientName = credential.clientName;
                break;
            }
        }
    }
    // A new record replaces any active one without closing it; it starts with no disconnect time
    // and no detected physical input.
    activeConnection_ =
        LockedHostAccessRecord{clientIdentifier, clientName, dependencies_.now(), std::nullopt, false};
}

void LockedHostDaemonController::closeActiveConnection() {
    if (!activeConnection_) {
        return;
    }
    // Closing stamps the disconnect time and moves the record into lastConnection_, replacing the
    // previous one.
    auto record = std::move(*activeConnection_);
    record.disconnectedAt = dependencies_.now();
    lastConnection_ = std::move(record);
    activeConnection_.reset();
}

asio::awaitable<void> LockedHostDaemonController::recordPhysicalInteractionIfDetected() {
    // The active record is used when present, otherwise the last one; a record already marked is
    // not asked about again.
    const auto& record = activeConnection_ ? activeConnection_ : lastConnection_;
    if (!record || record->detectedPhysicalInput) {
        co_return;
    }
    if (!agentConnection_ || !agentEndpointIdentifier_) {
        co_return;
    }
    // Copied before the await, because the agent and both records may change while the agent is
    // being asked.
    const auto keptAgent = *agentEndpointIdentifier_;
    const auto keptClient = record->clientIdentifier;
    const auto keptAuthenticatedAt = record->authenticatedAt;
    bool preventsRelock = false;
    try {
        // Bounded by relockQuestionLimit (500 ms); a timeout or an agent error leaves every record
        // unmarked.
        preventsRelock = co_await physicalInteractionPreventsRelock(agentConnection_, relockQuestionLimit);
    } catch (const std::exception&) {
        co_return;
    }
    // The answer is dropped if it is negative or if a different agent registered meanwhile.
    if (!preventsRelock || agentEndpointIdentifier_ != keptAgent) {
        co_return;
    }
    // Matches by client and authentication time, so a record that moved from active to last during
    // the await is still found and marked.
    const auto matches = [&](const std::optional<LockedHostAccessRecord>& candidate) {
        return candidate && candidate->clientIdentifier == keptClient &&
               candidate->authenticatedAt == keptAuthenticatedAt;
    };
    if (matches(activeConnection_)) {
        activeConnection_->detectedPhysicalInput = true;
    } else if (matches(lastConnection_)) {
        lastConnection_->detectedPhysicalInput = true;
    }
}

// Events are dropped when no agent is connected or when encoding throws.
void LockedHostDaemonController::relayInput(const olvista::InputEvent& event) {
    if (!agentConnection_) {
        return;
    }
    std::string json;
    try {
        json = olvista::encodeJson(event);
    } catch (const std::exception&) {
        return;
    }
    agentConnection_->handleInput(bytesOf(json));
}

// MARK: the application's operations

bool LockedHostDaemonController::consoleAllowsOwner(std::uint32_t userIdentifier) const {
    // The owner passes while the console shows the login window or while the owner is the console
    // user; with no console user it fails.
    const auto user = dependencies_.consoleUsers->consoleUser();
    return user && (user->isLoginWindow() || user->userIdentifier == userIdentifier);
}

// Stricter than consoleAllowsOwner: the login window does not count.
bool LockedHostDaemonController::isConsoleUser(std::uint32_t userIdentifier) const {
    const auto user = dependencies_.consoleUsers->consoleUser();
    return user && !user->isLoginWindow() && user->userIdentifier == userIdentifier;
}

// Example: owner 501 calling at the login window passes; console user 502 passes only with
// allowsOwnerChange; when no owner is set yet, any caller who is the console user passes.
void LockedHostDaemonController::authorizeCaller(std::uint32_t userIdentifier, bool allowsOwnerChange) {
    bool passes = false;
    if (ownerUserIdentifier_ && *ownerUserIdentifier_ == userIdentifier) {
        passes = consoleAllowsOwner(userIdentifier);
    } else if (ownerUserIdentifier_) {
        passes = allowsOwnerChange && isConsoleUser(userIdentifier);
    } else {
        passes = isConsoleUser(userIdentifier);
    }
    if (!passes) {
        throw LockedHostAccessError(Code::unauthorizedPeer);
    }
}

asio::awaitable<LockedHostDaemonStatus> LockedHostDaemonController::status(
    std::uint32_t callerUserIdentifier) {
    authorizeCaller(callerUserIdentifier, false);
    // Asks the agent before building the status so that detectedPhysicalInput is current; this can
    // wait up to relockQuestionLimit.
    co_await recordPhysicalInteractionIfDetected();
    LockedHostDaemonStatus status;
    status.isProvisioned = provision_.has_value();
    status.isAquaSessionActive = isAquaSessionActive_;
    status.isLoginWindowAgentConnected = agentConnection_ != nullptr;
    // Both flags read false when no service exists.
    status.isListening = networkService_ && networkService_->isListening();
    status.hasAuthenticatedClient = networkService_ && networkService_->hasAuthenticatedSession();
    status.activeConnection = activeConnection_;
    status.lastConnection = lastConnection_;
    status.lastError = lastError_;
    status.helperExecutableModificationDate = dependencies_.helperExecutableModificationDate;
    status.stoppedByPeerToPeerViolation = stoppedByPeerToPeerViolation_;
    co_return status;
}

asio::awaitable<void> LockedHostDaemonController::applyProvision(LockedHostProvision provision,
                                                                 std::uint32_t callerUserIdentifier) {
    authorizeProvisionCaller(callerUserIdentifier);
    // The signer is kept only for an unchanged key with an existing signer; validate gets true
    // exactly when a new signer must be built from the key.
    const bool keyUnchanged = provision_ && provision_->hostIdentityKey == provision.hostIdentityKey;
    const bool keepsSigner = keyUnchanged && provisionIdentitySigner_;
    provision.validate(!keepsSigner);
    auto signer = keepsSigner ? provisionIdentitySigner_
                              : std::make_shared<const LockedHostIdentitySigner>(provision.hostIdentityKey);
    // The caller becomes the owner, including a different console user who passed through
    // allowsOwnerChange.
    ownerUserIdentifier_ = callerUserIdentifier;
    // Both values are computed before the move below; with no old provision, the new secrets are
    // compared against an empty set.
    const bool unchanged = provision_ && *provision_ == provision;
    const auto revoked = HostCredentialCache::changedClientIdentifiers(
        provision_ ? provision_->secretsByClientIdentifier() : HostCredentialCache::Secrets{},
        provision.secretsByClientIdentifier());
    provision_ = std::move(provision);
    provisionIdentitySigner_ = std::move(signer);
    lastError_.reset();
    // An identical provision only reconciles: no client is revoked and the running service is
    // kept.
    if (unchanged) {
        co_await reconcileNetworkService();
        co_return;
    }
    // Revocation reaches the running service before it is stopped; the reconcile that follows
    // starts a service with the new provision.
    if (auto service = networkService_) {
        co_await service->revokeClients(revoked);
    }
    co_await stopNetworkService(false, std::nullopt);
    co_await reconcileNetworkService();
}

void LockedHostDaemonController::authorizeProvisionCaller(std::uint32_t callerUserIdentifier) {
    // Refused while the identity is changing, because that sequence may drop the provision itself.
    if (isChangingQUICIdentity_) {
        throw LockedHostAccessError(Code::daemonUnavailable);
    }
    authorizeCaller(callerUserIdentifier, true);
}

asio::awaitable<void> LockedHostDaemonController::clearProvision(std::uint32_t callerUserIdentifier) {
    if (isChangingQUICIdentity_) {
        throw LockedHostAccessError(Code::daemonUnavailable);
    }
    authorizeCaller(callerUserIdentifier, true);
    ownerUserIdentifier_ = callerUserIdentifier;
    // Every client is collected before the provision is dropped, since afterwards nothing lists
    // them.
    std::set<std::string> clients;
    if (provision_) {
        for (const auto& credential : provision_->credentials) {
            clients.insert(credential.clientIdentifier);
        }
    }
    provision_.reset();
    provisionIdentitySigner_.reset();
    // With no provision the run rule fails anyway; the Aqua flag goes back to its initial true and
    // the violation flag is cleared.
    isAquaSessionActive_ = true;
    stoppedByPeerToPeerViolation_ = false;
    lastError_.reset();
    if (auto service = networkService_) {
        co_await service->revokeClients(clients);
    }
    co_await stopNetworkService(false, std::nullopt);
    // stopNetworkService stops capture only when a service existed; this call covers the case with
    // none.
    co_await stopAgentCapture();
    reconcileSleepAssertion();
}

asio::awaitable<void> LockedHostDaemonController::changeQUICIdentity(bool reset,
                                                                     std::uint32_t callerUserIdentifier) {
    authorizeCaller(callerUserIdentifier, false);
    // Refused while a stop sequence runs or while the service has a session or a control
    // reservation.
    if (isStoppingNetworkService_ ||
        (networkService_ && (networkService_->hasSession() || networkService_->hasControlReservation()))) {
        throw LockedHostAccessError::serviceRejected(identityChangeRefusal);
    }
    // isChangingQUICIdentity_ keeps provision calls out; the stopping flag keeps reconciles from
    // starting a service with the old identity; the generation bump drops the old handlers.
    isChangingQUICIdentity_ = true;
    isStoppingNetworkService_ = true;
    ++networkServiceGeneration_;
    auto service = std::move(networkService_);
    networkService_.reset();
    // Unlike stopNetworkService, capture is not stopped and no record is closed: the check above
    // ruled out a session.
    if (service) {
        try {
            co_await service->stop(false, std::nullopt);
        } catch (const std::exception&) {
        }
        service.reset();
    }
    std::exception_ptr failure;
    try {
        // A reset drops the provision and signer, so the final reconcile cannot start a service
        // until a new provision is applied; a rotation keeps both.
        if (reset) {
            provision_.reset();
            provisionIdentitySigner_.reset();
            co_await dependencies_.quicIdentity->reset();
        } else {
            co_await dependencies_.quicIdentity->rotate();
        }
    } catch (...) {
        // The failure is held so that the flags are cleared and the reconcile runs before it is
        // rethrown.
        failure = std::current_exception();
    }
    isStoppingNetworkService_ = false;
    co_await reconcileNetworkService();
    // Cleared only after the reconcile, so provision calls stay refused during the restart.
    isChangingQUICIdentity_ = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> LockedHostDaemonController::setAquaSessionActive(bool value,
                                                                       std::uint32_t callerUserIdentifier) {
    authorizeCaller(callerUserIdentifier, false);
    // An unchanged value still reconciles.
    if (value == isAquaSessionActive_) {
        co_await reconcileNetworkService();
        co_return;
    }
    isAquaSessionActive_ = value;
    // Becoming active stops with retry allowed, stops capture in case no service existed, then
    // reconciles; the reconcile does not start a service while the session is active.
    if (value) {
        co_await stopNetworkService(true, std::nullopt);
        co_await stopAgentCapture();
        co_await reconcileNetworkService();
        co_return;
    }
    // Becoming inactive clears the violation flag and the last connection record before the
    // service may start again.
    stoppedByPeerToPeerViolation_ = false;
    lastConnection_.reset();
    co_await reconcileNetworkService();
}

// MARK: the agent link

asio::awaitable<void> LockedHostDaemonController::registerAgent(
    std::shared_ptr<LockedHostAgentLink> connection, olvista::UUID identifier) {
    // A new agent replaces any previous one, which is invalidated unless the same object registers
    // again; the endpoint identifier is replaced in both cases.
    auto previous = agentConnection_;
    agentConnection_ = connection;
    agentEndpointIdentifier_ = identifier;
    if (previous && previous != connection) {
        previous->invalidate();
    }
    lastError_.reset();
    co_await reconcileNetworkService();
}

asio::awaitable<void> LockedHostDaemonController::agentConnectionDidEnd(olvista::UUID identifier) {
    // An older agent ending after a newer one registered is ignored, so it cannot drop the newer
    // one.
    if (agentEndpointIdentifier_ != identifier) {
        co_return;
    }
    agentConnection_.reset();
    agentEndpointIdentifier_.reset();
    // The sleep assertion is reconciled afterwards because the stop returns early when there is no
    // service.
    co_await stopNetworkService(false, std::nullopt);
    reconcileSleepAssertion();
}

asio::awaitable<void> LockedHostDaemonController::submitStreamConfiguration(std::vector<std::uint8_t> json,
                                                                            olvista::UUID agentIdentifier) {
    // Only the registered agent may submit; any other identifier gets unauthorizedPeer, and a
    // missing service gets daemonUnavailable.
    if (agentEndpointIdentifier_ != agentIdentifier) {
        throw LockedHostAccessError(Code::unauthorizedPeer);
    }
    // The local copy keeps the service alive across the await even if it is stopped meanwhile.
    auto service = networkService_;
    if (!service) {
        throw LockedHostAccessError(Code::daemonUnavailable);
    }
    co_await service->submitStreamConfiguration(std::move(json));
}

asio::awaitable<void> LockedHostDaemonController::submitVideoFrame(std::vector<std::uint8_t> frame,
                                                                   std::uint64_t presentationTimestamp,
                                                                   bool isKeyframe,
                                                                   olvista::UUID agentIdentifier) {
    if (agentEndpointIdentifier_ != agentIdentifier) {
        throw LockedHostAccessError(Code::unauthorizedPeer);
    }
    auto service = networkService_;
    if (!service) {
        throw LockedHostAccessError(Code::daemonUnavailable);
    }
    co_await service->submitVideoFrame(std::move(frame), presentationTimestamp, isKeyframe);
}

asio::awaitable<void> LockedHostDaemonController::reportCaptureFailure(std::string text,
                                                                       olvista::UUID agentIdentifier) {
    // Reports from an agent that is no longer registered are ignored without an error.
    if (agentEndpointIdentifier_ != agentIdentifier) {
        co_return;
    }
    // The stored text is the captureUnavailable error's message; the session then ends with retry
    // allowed.
    lastError_ = LockedHostAccessError::captureUnavailable(std::move(text)).what();
    if (auto service = networkService_) {
        co_await service->endSession(captureUnavailableDiagnostic, olvista::TerminationCode::internalError,
                                     olvista::RetryDisposition::retry);
    }
    co_await stopAgentCapture();
}

asio::awaitable<void> LockedHostDaemonController::startAgentCapture(
    olvista::control_message::VideoCodec codec) {
    // Both a provision and an agent are required, since the capture settings come from the
    // provision.
    if (!provision_ || !agentConnection_) {
        throw LockedHostAccessError(Code::loginWindowAgentUnavailable);
    }
    const LockedCaptureRequest request{codec,
                                       provision_->qualityPreset,
                                       provision_->bitratePreset,
                                       provision_->frameRatePreset,
                                       provision_->videoPerformancePreset,
                                       provision_->reducesMinorUpdates};
    const auto json = olvista::encodeJson(request);
    // Resumed only by the agent's callback: an error is rethrown, success returns, and a refusal
    // without an error becomes captureUnavailable with the agent's text or unknownAgentError. This
    // wait has no timeout.
    auto gate = LockedHostContinuationGate<void>::make();
    agentConnection_->startCapture(bytesOf(json), [gate](std::exception_ptr error, bool success,
                                                         std::optional<std::string> text) {
        if (error) {
            gate->resumeThrowing(error);
        } else if (success) {
            gate->resumeReturning();
        } else {
            gate->resumeThrowing(LockedHostAccessError::captureUnavailable(text.value_or(unknownAgentError)));
        }
    });
    co_await gate->wait();
}

asio::awaitable<void> LockedHostDaemonController::stopAgentCapture() {
    if (!agentConnection_) {
        co_return;
    }
    // Resumed by whichever comes first, the agent's reply or the fallback timer; a nonthrowing
    // gate, so the stop never fails.
    auto gate = LockedHostNonthrowingContinuationGate::make();
    agentConnection_->stopCapture([gate] { gate->resume(); });
    // Gone once the agent has answered: nothing of an ended stop stays waiting on the executor.
    platform::DeadlineTimer fallback;
    // Bounded by stopCaptureLimit (2 s), so a silent agent cannot hold a stop sequence open.
    fallback.arm(dependencies_.executor, dependencies_.clock, stopCaptureLimit, [gate] { gate->resume(); });
    co_await gate->wait();
}

asio::awaitable<bool> LockedHostDaemonController::physicalInteractionPreventsRelock(
    std::shared_ptr<LockedHostAgentLink> connection, Duration timeout) {
    auto gate = LockedHostContinuationGate<bool>::make();
    // Past the timeout the wait fails with loginWindowAgentUnavailable; before that, the agent's
    // callback resolves it with its answer or its error.
    gate->armExpiry(dependencies_.executor, dependencies_.clock, timeout,
                    std::make_exception_ptr(LockedHostAccessError(Code::loginWindowAgentUnavailable)));
    connection->physicalInteractionPreventsRelock([gate](std::exception_ptr error, bool preventsRelock) {
        if (error) {
            gate->resumeThrowing(error);
        } else {
            gate->resumeReturning(preventsRelock);
        }
    });
    co_return co_await gate->wait();
}

}  // namespace kestrand
