/*
 * Runs the locked host's QUIC listener. start loads the identity, builds a transport binding and a
 * session service wired with callbacks for admission, authentication and hand-off, runs that
 * service in a supervised task and schedules certificate renewal. generation_ moves on at each
 * start, stop and failure, and callbacks that can outlive a run compare the generation they were
 * made under and give up once it differs or isRunning is false. Renewal withdraws authority under
 * the control gate, tears the run down and starts again. Failures go through handleServiceFailure,
 * which stops at once and tears down in the background.
 */
#include "kestrand/quic-service/LockedHostQUICService.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "kestrand/quic-media/QUICMediaChannel.hpp"
#include "kestrand/quic-service/HostQUICPeerSession.hpp"
#include "kestrand/quic-service/LockedHostCodecOffer.hpp"
#include "kestrand/quic-service/PeerToPeerOnlyInterfaceRestriction.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/quic-session/HostQUICServiceRecord.hpp"
#include "platform/async/ExceptionText.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// the start coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {
namespace {

using Code = QUICInteractiveConnectionError::Code;

QUICInteractiveConnectionError cancellation() {
    return QUICInteractiveConnectionError(Code::cancelled);
}

}  // namespace

const std::vector<std::string>& lockedHostSupportedFeatures() {
    namespace Feature = olvista::ProtocolFeature;
    // Built once and canonicalized, so every session gets the same feature list in canonical
    // order.
    static const std::vector<std::string> features = Feature::canonicalized(std::vector<std::string>{
        std::string(Feature::compactControlEncoding), std::string(Feature::focusedInputContext)});
    return features;
}

std::shared_ptr<LockedHostQUICService> LockedHostQUICService::make(Dependencies dependencies) {
    std::shared_ptr<LockedHostQUICService> service(new LockedHostQUICService(std::move(dependencies)));
    std::weak_ptr<LockedHostQUICService> weak = service;
    // The callback holds a weak pointer, so the advertisement the service owns does not keep the
    // service alive.
    service->directAdvertisement_->onRegistrationChange = [weak](bool succeeded) {
        if (auto self = weak.lock())
            self->advertisementRegistrationChanged(succeeded);
    };
    return service;
}

LockedHostQUICService::LockedHostQUICService(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      directAdvertisement_(std::make_unique<HostQUICServiceAdvertisement>(dependencies_.dnssd)) {}

asio::awaitable<void> LockedHostQUICService::start() {
    auto self = shared_from_this();
    // Claims a new generation before the first suspension. A stop or another start while the
    // identity loads changes generation_, and stillCurrent then throws a cancellation.
    const std::uint64_t startGeneration = ++generation_;
    const double now = dependencies_.wallClock();
    auto material = co_await dependencies_.loadIdentity(now);
    // Checked after each co_await, because isRunning and generation_ may change while the
    // coroutine is suspended.
    const auto stillCurrent = [&] {
        if (!isRunning || generation_ != startGeneration)
            throw cancellation();
    };
    stillCurrent();
    const auto& provision = *dependencies_.provision;
    std::vector<platform::NetInterface> prohibited;
    // In peer-to-peer-only mode the current interfaces are snapshotted and handed to the listener
    // as prohibited; a missing snapshot aborts start.
    if (provision.peerToPeerOnly) {
        auto snapshot = co_await dependencies_.peerToPeerSnapshot();
        if (!snapshot)
            throw PeerToPeerOnlyInterfaceSnapshotError();
        stillCurrent();
        prohibited = std::move(*snapshot);
        dependencies_.onPeerToPeerOnlySnapshot(prohibited);
    } else {
        stillCurrent();
    }
    const bool allowsPeerToPeer = provision.allowsPeerToPeerTransport;
    const bool peerToPeerOnly = provision.peerToPeerOnly;
    // Peer-to-peer is included when it is allowed or required.
    const bool peerToPeerIncluded = allowsPeerToPeer || peerToPeerOnly;
    auto lifetime = QUICProbeSessionLifetime::make();
    lifetime_ = lifetime;
    material_ = material;
    const std::uint64_t listenerGeneration = nextListenerGeneration();
    // Ties the host's identity key to this material's key hash and generation, under a fresh
    // listener generation.
    olvista::QUICTransportBinding binding(
        provision.hostIdentifier, provision.hostIdentityKey.publicKey,
        std::vector<std::uint8_t>(material.publicKeySHA256.begin(), material.publicKeySHA256.end()),
        material.transportKeyGeneration, listenerGeneration, olvista::QUICEndpointRole::lockedAccess);
    // The binding must keep the hash and generation it was given; a mismatch ends start with
    // invalidConfiguration.
    if (!std::equal(binding.transportPublicKeySHA256().begin(), binding.transportPublicKeySHA256().end(),
                    material.publicKeySHA256.begin(), material.publicKeySHA256.end()) ||
        binding.transportKeyGeneration() != material.transportKeyGeneration) {
        throw QUICInteractiveConnectionError(Code::invalidConfiguration);
    }

    std::weak_ptr<LockedHostQUICService> weak = self;
    const auto wallClock = dependencies_.wallClock;
    const auto expiresAt = material.expiresAt;
    HostQUICSessionService::Dependencies d(dependencies_.executor, binding);
    // Increments the shared counter in place, so each later listener gets the next value.
    d.nextListenerGeneration = [counter = listenerGenerations_] { return ++*counter; };
    d.controlGate = dependencies_.controlGate;
    // No displays to choose, no audio; the codecs in the order this machine encodes best (the host's
    // preference decides).
    olvista::HostCapabilities capabilities;
    capabilities.supportedCodecs = LockedHostCodecOffer::videoCodecs();
    // Captures only values and never the service. The negated comparison refuses a session once
    // the identity has expired, and also when the clock reads NaN. For example, wallClock() equal
    // to expiresAt already fails.
    d.configurationFactory = [wallClock, expiresAt, resolver = dependencies_.credentialResolver, capabilities,
                              signer = dependencies_.identitySigner](
                                 const olvista::UUID& session, const std::string& client,
                                 olvista::QUICSessionPolicy policy, std::uint64_t generation,
                                 const olvista::QUICTransportBinding& b) {
        if (!(wallClock() < static_cast<double>(expiresAt))) {
            throw QUICInteractiveConnectionError(Code::authenticationFailed);
        }
        // The resolver reads the cache at each call: a client unpaired since the grant no
        // longer resolves.
        return QUICNativeHostSessionConfiguration(session, generation, b, client, capabilities,
                                                  lockedHostSupportedFeatures(), policy, resolver, signer,
                                                  QUICNativeHostSessionConfiguration::makeHostNonce);
    };
    d.clock = dependencies_.clock;
    d.authorityIsCurrent = [lifetime] { return lifetime->isCurrent(); };
    // New admissions stop at expiry, even if renewal has not run yet.
    d.permitsNewAdmission = [wallClock, expiresAt](const std::string&) {
        return wallClock() < static_cast<double>(expiresAt);
    };
    // Never supplies a termination reason of its own.
    d.admissionRefusal = [](const std::string&) { return std::optional<olvista::Termination>(); };
    d.requiresPeerToPeer = peerToPeerOnly;
    // Each released admission posts a renewal check, so a renewal skipped while a QUIC reservation
    // existed gets another chance once a session ends.
    d.onAdmissionReleased = [weak]() -> asio::awaitable<void> {
        if (auto service = weak.lock())
            asio::post(service->dependencies_.executor, [weak] {
                if (auto s = weak.lock())
                    s->renewIdentityIfNeeded();
            });
        co_return;
    };
    // Returns an empty function: this host takes no step of its own to bring up a peer-to-peer
    // link.
    d.activatePeerToPeerLink = [](const std::optional<platform::NetInterface>&) {
        return std::function<void()>();
    };
    d.directAdmission.credentials = dependencies_.credentials;
    d.directAdmission.identitySigner = dependencies_.identitySigner;
    d.directAdmission.onPortChange =
        [weak, startGeneration](std::optional<std::uint16_t> port) -> asio::awaitable<void> {
        if (auto service = weak.lock())
            service->portChanged(port, startGeneration);
        co_return;
    };
    d.attemptLimiter = dependencies_.makeAttemptLimiter();
    d.uptime = dependencies_.uptime;
    const auto identity = material.securityIdentity;
    const auto clock = dependencies_.clock;
    const auto runListener = dependencies_.runListener;
    // Copies by value everything the listener needs, so running it does not touch the service.
    d.runDirectListener = [=](HostQUICSessionService::ListenerCallbacks callbacks) {
        QUICNativeListenerParameters parameters;
        parameters.port = std::move(callbacks.port);
        parameters.handler = std::move(callbacks.handler);
        parameters.connectionEnded = std::move(callbacks.connectionEnded);
        parameters.sourceAllowed = std::move(callbacks.sourceAllowed);
        parameters.identity = identity;
        parameters.peerToPeerIncluded = peerToPeerIncluded;
        parameters.prohibitedInterfaces = prohibited;
        parameters.wifiOnly = peerToPeerOnly;
        parameters.clock = clock;
        parameters.isCurrent = [lifetime] { return lifetime->isCurrent(); };
        parameters.pathPolicy = [allowsPeerToPeer, peerToPeerOnly](const platform::NetPath& path) {
            return PeerToPeerOnlyInterfaceRestriction::pathIsPermitted(path, allowsPeerToPeer,
                                                                       peerToPeerOnly);
        };
        return runListener(std::move(parameters));
    };
    d.makePeerSession = dependencies_.makePeerSession;
    // Without an injected factory, the default peer session offering on the same executor is used.
    if (!d.makePeerSession)
        d.makePeerSession = HostQUICPeerSession::factory(HostQUICPeerSession::Offer(dependencies_.executor));
    d.pathPolicy = [allowsPeerToPeer, peerToPeerOnly](const platform::NetPath& path) {
        return PeerToPeerOnlyInterfaceRestriction::pathIsPermitted(path, allowsPeerToPeer, peerToPeerOnly);
    };
    // The bridge to the network service: a session is handed over only while this run holds its
    // authority, the identity is unexpired and the control gate still names the session's
    // reservation.
    const auto gate = dependencies_.controlGate;
    const auto onAuthenticated = dependencies_.onAuthenticated;
    const auto onSession = dependencies_.onAuthenticatedSession;
    d.onAuthenticated = [lifetime, wallClock, expiresAt, gate, onAuthenticated, onSession,
                         hostIdentifier = binding.hostIdentifier()](
                            olvista::UUID session, std::shared_ptr<HostPeerSession> peer,
                            HostPeerAuthentication authentication,
                            std::uint64_t generation) -> asio::awaitable<void> {
        // Checked twice, before any work and again just before the hand-off, because the awaits in
        // between can outlast the run or the identity.
        const auto isCurrent = [lifetime, wallClock, expiresAt] {
            return lifetime->isCurrent() && wallClock() < static_cast<double>(expiresAt);
        };
        // The locked host streams no audio: a session that selected an audio codec is refused.
        if (!isCurrent() || authentication.hostIdentifier != hostIdentifier ||
            authentication.selectsAudioCodec || gate->currentGeneration() != generation) {
            throw QUICInteractiveConnectionError(Code::authenticationFailed);
        }
        // The optional observer runs first and may suspend; an exception from it aborts the
        // hand-off.
        if (onAuthenticated) {
            auto seeing = onAuthenticated(session, peer, authentication, generation);
            co_await std::move(seeing);
        }
        // Only a HostQUICPeerSession can be handed on. Any other peer, or a missing receiver,
        // stops here after the observer has run.
        const auto real = std::dynamic_pointer_cast<HostQUICPeerSession>(peer);
        if (!real || !onSession)
            co_return;
        const auto connection = real->connection();
        // Authorization is confirmed under this coroutine's cancellation state, and capabilities
        // must exist before any channel is opened.
        connection->ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
        if (!connection->capabilities())
            throw QUICInteractiveConnectionError(Code::notAuthenticated);
        // The transfer channel is opened before the media channel, both with the host as the
        // stream opener.
        auto makingTransfer = connection->makeTransferConnection(olvista::QUICStreamOpener::host);
        auto transferChannel = co_await std::move(makingTransfer);
        auto makingMedia = connection->makeMediaConnection(olvista::QUICStreamOpener::host);
        auto mediaChannel = co_await std::move(makingMedia);
        // A media channel that is not a QUICMediaChannel, or one without a connection, is refused
        // as invalidConfiguration.
        const auto media = std::dynamic_pointer_cast<QUICMediaChannel>(mediaChannel);
        if (!media || !media->connection())
            throw QUICInteractiveConnectionError(Code::invalidConfiguration);
        // The handed session keeps authority only while this run's lifetime is current and the
        // gate still stands at the session's generation.
        const auto authorityIsCurrent = [lifetime, gate, generation] {
            return lifetime->isCurrent() && gate->currentGeneration() == generation;
        };
        const auto transfer = std::dynamic_pointer_cast<QUICTransferConnection>(transferChannel);
        std::shared_ptr<QUICFeatureTransferAdapter> adapter;
        // A transfer channel that is not a QUICTransferConnection gets no adapter, and the
        // hand-off then carries null for both.
        if (transfer) {
            // The adapter acts under the same authority as the transport the network service
            // builds over this session: the session connection's own lifetime, then the run's.
            adapter = QUICFeatureTransferAdapter::make(
                transfer, olvista::QUICStreamOpener::host, generation,
                [sessionLifetime = connection->lifetime(), authorityIsCurrent] {
                    return sessionLifetime->isCurrent() && authorityIsCurrent();
                });
        }
        // Holds the peer weakly, so the handed session does not keep it alive; once the peer is
        // gone the path is nullopt.
        std::function<std::optional<platform::NetPath>()> currentPath =
            [weakPeer = std::weak_ptr<HostQUICPeerSession>(real)] {
                const auto peer = weakPeer.lock();
                return peer ? peer->currentPath() : std::nullopt;
            };
        AuthenticatedQUICSession handed{.sessionIdentifier = session,
                                        .connection = connection,
                                        .capabilities = *connection->capabilities(),
                                        .generation = generation,
                                        .localRole = olvista::QUICStreamOpener::host,
                                        .authorityIsCurrent = authorityIsCurrent,
                                        .transferConnection = transfer,
                                        .transferAdapter = adapter,
                                        .mediaConnection = media->connection(),
                                        .currentPath = std::move(currentPath)};
        // This final check follows every await; a run that ended meanwhile is reported as
        // cancelled, not as an authentication failure.
        if (!isCurrent())
            throw QUICInteractiveConnectionError(Code::cancelled);
        auto handing = onSession(std::move(handed));
        co_await std::move(handing);
    };
    d.onControl = dependencies_.onControl;
    d.onClose = dependencies_.onClose;
    d.onPeerToPeerViolation = [weak](olvista::UUID session) -> asio::awaitable<void> {
        if (auto service = weak.lock())
            service->dependencies_.onPeerToPeerViolation(session);
        co_return;
    };
    sessionService_ = HostQUICSessionService::make(std::move(d));
    // The session run is supervised on the executor, and the task's token lets a teardown mark its
    // end as a cancellation rather than a failure.
    sessionTask_ = platform::Task<void>::startWithToken(
        dependencies_.executor,
        [weak, run = sessionService_, startGeneration](platform::CancellationToken token) {
            return superviseSession(weak, run, startGeneration, token);
        });
    // Renewal is scheduled last, after material_ is set and the session task has started.
    scheduleRenewal();
}

asio::awaitable<void> LockedHostQUICService::superviseSession(std::weak_ptr<LockedHostQUICService> weak,
                                                              std::shared_ptr<HostQUICSessionService> service,
                                                              std::uint64_t startGeneration,
                                                              platform::CancellationToken token) {
    std::string message;
    // A normal return from run is not a failure; only an exception is reported, and only for a run
    // that is still current.
    try {
        co_await service->run();
        co_return;
    } catch (...) {
        message = platform::exceptionText(std::current_exception());
    }
    // A run its owner cancelled (a teardown, for a renewal among others) has not failed.
    if (token.isCancelled())
        co_return;
    auto self = weak.lock();
    // A failure from a superseded or stopped run is dropped.
    if (self && self->isRunning && self->generation_ == startGeneration) {
        self->handleServiceFailure(message, startGeneration);
    }
}

void LockedHostQUICService::portChanged(std::optional<std::uint16_t> port, std::uint64_t startGeneration) {
    // A port from a superseded run is ignored. Otherwise the new port is stored and the
    // advertisement registered again; a nullopt port withdraws it.
    if (!isRunning || generation_ != startGeneration)
        return;
    directPort_ = port;
    updateAdvertisement();
}

void LockedHostQUICService::finishSessionServiceLater(std::shared_ptr<HostQUICSessionService> service) {
    // Authority ends at once, while finish is posted so it runs after the caller's current step
    // rather than inside it.
    service->lifetime()->end();
    asio::post(dependencies_.executor, [service] { service->finish(Code::cancelled); });
}

asio::awaitable<void> LockedHostQUICService::stop() {
    auto self = shared_from_this();
    // The flag is cleared and the generation moved on before the first suspension, so callbacks
    // already in flight see the stop.
    isRunning = false;
    ++generation_;
    renewalTask_.cancel();
    renewalTask_ = {};
    co_await tearDown();
}

asio::awaitable<void> LockedHostQUICService::tearDown() {
    auto self = shared_from_this();
    // Authority ends before any await; then the service and task are taken out of the members, so
    // the fields are empty for a following start.
    if (lifetime_)
        lifetime_->end();
    auto service = std::exchange(sessionService_, nullptr);
    auto task = std::exchange(sessionTask_, platform::Task<void>{});
    lifetime_.reset();
    material_.reset();
    directPort_.reset();
    advertisementRetryTask_.cancel();
    advertisementRetryTask_ = {};
    // Withdraws the advertisement.
    directAdvertisement_->registerService(std::nullopt);
    if (service)
        finishSessionServiceLater(service);
    // The session task is awaited to its end even when the caller was cancelled.
    co_await asio::this_coro::reset_cancellation_state();
    if (task) {
        task.cancel();
        // The task's outcome is discarded; superviseSession has already reported any failure.
        try {
            co_await task.result();
        } catch (...) {
        }
    }
}

void LockedHostQUICService::handleServiceFailure(const std::string& message, std::uint64_t failedGeneration) {
    // Ignored for a stale or stopped run. Everything that must stop now (authority, port,
    // advertisement, session and renewal) stops synchronously, and awaiting the task is left to a
    // detached tearDown.
    if (!isRunning || generation_ != failedGeneration)
        return;
    isRunning = false;
    // Equal to ++generation_ here, since the test above proved generation_ == failedGeneration.
    generation_ = failedGeneration + 1;
    if (lifetime_)
        lifetime_->end();
    directPort_.reset();
    advertisementRetryTask_.cancel();
    advertisementRetryTask_ = {};
    directAdvertisement_->registerService(std::nullopt);
    if (sessionService_)
        finishSessionServiceLater(sessionService_);
    renewalTask_.cancel();
    renewalTask_ = {};
    // onFailure runs with the service already marked stopped, before the teardown is spawned.
    dependencies_.onFailure(message);
    std::weak_ptr<LockedHostQUICService> weak = weak_from_this();
    asio::co_spawn(
        dependencies_.executor,
        [](std::weak_ptr<LockedHostQUICService> weak) -> asio::awaitable<void> {
            if (auto service = weak.lock())
                co_await service->tearDown();
        }(weak),
        asio::detached);
}

void LockedHostQUICService::updateAdvertisement() {
    advertisementRetryTask_.cancel();
    advertisementRetryTask_ = {};
    // The peer-to-peer interfaces are looked up afresh each time: a group that came up since the
    // last failure is found by the retry.
    std::optional<std::vector<std::uint32_t>> indexes;
    if (dependencies_.peerToPeerInterfaceIndexes) {
        // An empty list of interfaces is treated the same as no list.
        if (auto up = dependencies_.peerToPeerInterfaceIndexes(); !up.empty())
            indexes = std::move(up);
    }
    std::optional<HostQUICServiceAdvertisement::Registration> registration;
    try {
        // A record that cannot be built withdraws the advertisement instead of propagating the
        // error.
        registration = makeAdvertisementRegistration(directPort_, advertisesService, indexes);
    } catch (...) {
        directAdvertisement_->registerService(std::nullopt);
        return;
    }
    // A registration that fails synchronously takes the same retry path as one that fails later.
    if (!directAdvertisement_->registerService(registration))
        advertisementRegistrationChanged(false);
}

std::optional<HostQUICServiceAdvertisement::Registration>
LockedHostQUICService::makeAdvertisementRegistration(
    std::optional<std::uint16_t> port, bool advertises,
    std::optional<std::vector<std::uint32_t>> interfaceIndexes) const {
    const auto& provision = *dependencies_.provision;
    // Advertising needs all of these: advertising enabled, a known port, listening and QUIC
    // enabled in the provision, and at least one credential. Otherwise the answer is nullopt,
    // which withdraws the advertisement.
    if (!advertises || !port || !provision.shouldListen || !provision.quicTransportIsEnabled ||
        provision.credentials.empty()) {
        return std::nullopt;
    }
    olvista::HostQUICServiceRecord record(
        provision.hostName, {1}, LockedHostCodecOffer::rawValues(LockedHostCodecOffer::videoCodecs()),
        provision.hostIdentityKey.publicKey, olvista::QUICEndpointRole::lockedAccess,
        provision.allowsPeerToPeerTransport || provision.peerToPeerOnly, provision.allowsDisplayHidden);
    // Port 0, or a missing or empty host name, throws missingValue naming the host-name key;
    // updateAdvertisement catches it.
    if (*port == 0 || !record.hostName() || record.hostName()->empty()) {
        throw olvista::ServiceTextRecordError(
            olvista::ServiceTextRecordError::Code::missingValue,
            std::string(olvista::ProtocolIdentifiers::Bonjour::Key::hostName));
    }
    HostQUICServiceAdvertisement::Registration registration;
    registration.serviceType = std::string(olvista::ProtocolIdentifiers::Bonjour::quicServiceType);
    registration.name = advertisedServiceName(*record.hostName(), record.endpointRole());
    registration.port = *port;
    registration.textRecord = record.textRecord().encoded();
    // Peer-to-peer-only mode requires peer-to-peer without also including it. For example, allowed
    // true and only false gives includes true and requires false.
    registration.includesPeerToPeer = provision.allowsPeerToPeerTransport && !provision.peerToPeerOnly;
    registration.requiresPeerToPeer = provision.peerToPeerOnly;
    // Only peer-to-peer-only mode restricts the interfaces, and then to those found up; in every
    // other mode the list is empty.
    registration.interfaceIndexes =
        provision.peerToPeerOnly ? std::move(interfaceIndexes) : std::vector<std::uint32_t>{};
    return registration;
}

void LockedHostQUICService::advertisementRegistrationChanged(bool succeeded) {
    if (!isRunning)
        return;
    // Success resets advertisementRetry_. Failure schedules a retry that does nothing if the run
    // has changed by the time it fires.
    if (succeeded) {
        advertisementRetry_.reset();
        return;
    }
    advertisementRetryTask_.cancel();
    std::weak_ptr<LockedHostQUICService> weak = weak_from_this();
    const auto scheduledGeneration = generation_;
    advertisementRetryTask_ = advertisementRetry_.schedule(
        dependencies_.executor, dependencies_.clock, [weak, scheduledGeneration]() -> asio::awaitable<void> {
            auto service = weak.lock();
            if (service && service->isRunning && service->generation_ == scheduledGeneration) {
                service->updateAdvertisement();
            }
            co_return;
        });
}

void LockedHostQUICService::scheduleRenewal() {
    if (!material_)
        return;
    // The delay is the time until the renewal window opens, never less than zero. For example,
    // expiresAt 10000, now 4000 and a window of 1000 give 5000 seconds.
    const double remaining = static_cast<double>(material_->expiresAt) - dependencies_.wallClock() -
                             static_cast<double>(renewalWindowSeconds);
    const auto delay = std::chrono::duration_cast<olvista::ProtocolClock::Duration>(
        std::chrono::duration<double>(std::max(remaining, 0.0)));
    std::weak_ptr<LockedHostQUICService> weak = weak_from_this();
    const auto clock = dependencies_.clock;
    renewalTask_ = platform::Task<void>::startWithToken(
        dependencies_.executor, [weak, clock, delay](platform::CancellationToken token) {
            return renewalTimer(weak, clock, delay, token);
        });
}

asio::awaitable<void> LockedHostQUICService::renewalTimer(std::weak_ptr<LockedHostQUICService> weak,
                                                          olvista::ProtocolClock clock,
                                                          olvista::ProtocolClock::Duration delay,
                                                          platform::CancellationToken token) {
    try {
        // A sleep that fails or is interrupted ends the timer without renewing.
        co_await clock.sleep(delay);
    } catch (...) {
        co_return;
    }
    // A cancellation that arrives after the sleep has completed is caught here.
    if (token.isCancelled())
        co_return;
    if (auto service = weak.lock())
        service->renewIdentityIfNeeded();
}

void LockedHostQUICService::renewIdentityIfNeeded() {
    // Returns early unless the service is running, is not already renewing and is inside the
    // renewal window.
    if (!isRunning || isRenewing_)
        return;
    if (!material_ || static_cast<double>(material_->expiresAt) - dependencies_.wallClock() >
                          static_cast<double>(renewalWindowSeconds)) {
        return;
    }
    if (!lifetime_)
        return;
    // No QUIC reservation may be taken between the test and the withdrawal of authority.
    auto lifetime = lifetime_;
    // If a QUIC reservation exists the renewal is skipped; onAdmissionReleased triggers another
    // try when a session's admission is released.
    if (!dependencies_.controlGate->withoutQUICReservation([&] { lifetime->end(); }))
        return;
    // isRenewing_ stays set until renew finishes, so timers and admission releases in the meantime
    // do nothing.
    isRenewing_ = true;
    renewalTask_.cancel();
    std::weak_ptr<LockedHostQUICService> weak = weak_from_this();
    // The renewal runs as renewalTask_, so the cancel in stop also cancels a renewal in progress.
    renewalTask_ = platform::Task<void>::startWithToken(
        dependencies_.executor, [weak](platform::CancellationToken token) { return renew(weak, token); });
}

asio::awaitable<void> LockedHostQUICService::renew(std::weak_ptr<LockedHostQUICService> weak,
                                                   platform::CancellationToken token) {
    auto service = weak.lock();
    if (!service)
        co_return;
    // The old run, including its session task, is torn down fully before start loads the identity
    // again.
    co_await service->tearDown();
    if (token.isCancelled()) {
        // A cancelled renewal is reported as a failure of the current generation; if stop has
        // already run, isRunning is false and the call does nothing.
        service->handleServiceFailure("The operation was cancelled.", service->generation_);
        service->isRenewing_ = false;
        co_return;
    }
    if (!service->isRunning) {
        service->isRenewing_ = false;
        co_return;
    }
    try {
        // start claims a new generation and builds a fresh run; if it throws, the service stops
        // through handleServiceFailure.
        co_await service->start();
    } catch (...) {
        service->handleServiceFailure(platform::exceptionText(std::current_exception()),
                                      service->generation_);
    }
    service->isRenewing_ = false;
}

}  // namespace kestrand
