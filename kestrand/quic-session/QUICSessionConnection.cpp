#include "kestrand/quic-session/QUICSessionConnection.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {

namespace {

using Code = QUICInteractiveConnectionError::Code;

QUICInteractiveConnectionError errorOf(Code code) {
    return QUICInteractiveConnectionError(code);
}

bool contains(const std::vector<std::string>& features, std::string_view feature) {
    return std::find(features.begin(), features.end(), feature) != features.end();
}

template <class T>
asio::awaitable<void> trackedBody(std::function<asio::awaitable<T>()> operation,
                                  std::shared_ptr<platform::Waiter<T>> waiter) {
    try {
        co_await throwIfCurrentTaskCancelled();
        if constexpr (std::is_void_v<T>) {
            co_await operation();
            waiter->resume();
        } else {
            T value = co_await operation();
            waiter->resume(std::move(value));
        }
    } catch (...) {
        waiter->fail(std::current_exception());
    }
}

asio::awaitable<void> closeChannel(std::function<asio::awaitable<void>()> close) {
    co_await close();
}

asio::awaitable<void> observeRun(std::shared_ptr<QUICInteractiveConnection> connection,
                                 std::shared_ptr<platform::Waiter<void>> waiter) {
    try {
        co_await connection->run();
        waiter->resume();
    } catch (...) {
        waiter->fail(std::current_exception());
    }
}

asio::awaitable<bool> forwardAdmission(std::weak_ptr<QUICSessionConnection> weak,
                                       olvista::QUICClientHello hello) {
    auto session = weak.lock();
    if (!session) {
        co_return false;
    }
    co_return co_await session->handleHostAdmission(std::move(hello));
}

asio::awaitable<void> forwardAuthenticated(std::weak_ptr<QUICSessionConnection> weak) {
    if (auto session = weak.lock()) {
        co_await session->handleAuthenticated();
    }
}

asio::awaitable<void> forwardControl(std::weak_ptr<QUICSessionConnection> weak,
                                     olvista::QUICControlMessage message) {
    if (auto session = weak.lock()) {
        co_await session->handleControl(std::move(message));
    }
}

asio::awaitable<void> forwardLaneFailure(std::weak_ptr<QUICSessionConnection> weak,
                                         olvista::QUICStreamKind kind, std::exception_ptr error) {
    if (auto session = weak.lock()) {
        session->laneDidFail(kind, std::move(error));
    }
    co_return;
}

asio::awaitable<void> forwardMediaFailure(std::weak_ptr<QUICSessionConnection> weak,
                                          std::exception_ptr error) {
    if (auto session = weak.lock()) {
        session->mediaDidFail(std::move(error));
    }
    co_return;
}

asio::awaitable<void> sendOne(std::weak_ptr<QUICSessionConnection> weak,
                              olvista::QUICControlMessage message) {
    auto session = weak.lock();
    if (!session) {
        throw errorOf(Code::closed);
    }
    std::vector<olvista::QUICControlMessage> messages;
    messages.push_back(std::move(message));
    co_await session->send(std::move(messages));
}

}  // namespace

std::shared_ptr<QUICSessionConnection> QUICSessionConnection::make(asio::any_io_executor executor,
                                                                   Configuration configuration,
                                                                   Handlers handlers) {
    return std::shared_ptr<QUICSessionConnection>(
        new QUICSessionConnection(std::move(executor), std::move(configuration), std::move(handlers)));
}

QUICSessionConnection::QUICSessionConnection(asio::any_io_executor executor, Configuration configuration,
                                             Handlers handlers)
    : executor_(std::move(executor)),
      transport_(std::move(configuration.transport)),
      generation_(configuration.generation),
      clock_(std::move(configuration.clock)),
      authorityIsCurrent_(std::move(configuration.authorityIsCurrent)),
      credentialIsCurrent_([closing = isClosing_, credential = std::move(configuration.credentialIsCurrent)] {
          return closing->load() || credential();
      }),
      pathPolicy_(std::move(configuration.pathPolicy)),
      authorizeSessionChannels_(std::move(configuration.authorizeSessionChannels)),
      cancelParent_(std::move(configuration.cancelParent)),
      transportFailure_(std::move(configuration.transportFailure)),
      onSendPressureChange_(std::move(configuration.onSendPressureChange)),
      openTransferStream_(std::move(configuration.openTransferStream)),
      openMediaStream_(std::move(configuration.openMediaStream)),
      openPriorityStream_(std::move(configuration.openPriorityStream)),
      mediaDatagramTransport_(std::move(configuration.mediaDatagramTransport)),
      makeTransferChannel_(std::move(configuration.makeTransferChannel)),
      makeMediaChannel_(std::move(configuration.makeMediaChannel)),
      handshake_(std::move(configuration.handshake)),
      handlers_(std::move(handlers)) {}

std::optional<QUICInteractiveConnectionError> QUICSessionConnection::terminalError() const {
    std::lock_guard lock(terminalMutex_);
    return terminalState_;
}

// -- Life

asio::awaitable<void> QUICSessionConnection::run() {
    if (didRun_) {
        throw errorOf(Code::invalidConfiguration);
    }
    didRun_ = true;
    auto self = shared_from_this();
    std::exception_ptr bodyError;
    try {
        ensureAuthorized(false);
        if (!handshake_ || generation_ == 0 || handshake_->generation() != generation_) {
            throw errorOf(Code::invalidConfiguration);
        }
        std::weak_ptr<QUICSessionConnection> weak = self;
        QUICInteractiveConnection::Configuration configuration;
        configuration.transport = transport_;
        configuration.handshake = std::move(handshake_);
        configuration.generation = generation_;
        configuration.clock = clock_;
        configuration.isCurrent = [lifetime = lifetime_, authority = authorityIsCurrent_] {
            return lifetime->isCurrent() && authority();
        };
        configuration.credentialIsCurrent = credentialIsCurrent_;
        configuration.pathPolicy = pathPolicy_;
        configuration.onSendPressureChange = onSendPressureChange_;
        configuration.onTerminalFailure = [weak](const QUICInteractiveConnectionError& error) {
            if (auto session = weak.lock()) {
                session->recordTermination(error);
            }
        };
        auto connection = QUICInteractiveConnection::make(executor_, std::move(configuration));
        QUICInteractiveConnection::Callbacks callbacks;
        callbacks.onHostAdmission = [weak](olvista::QUICClientHello hello) {
            return forwardAdmission(weak, std::move(hello));
        };
        callbacks.onAuthenticated = [weak](olvista::QUICHostHello) { return forwardAuthenticated(weak); };
        callbacks.onControl = [weak](olvista::QUICControlMessage message) {
            return forwardControl(weak, std::move(message));
        };
        connection->setCallbacks(std::move(callbacks));
        handshake_.reset();
        connection_ = connection;

        auto finished = platform::Waiter<void>::make();
        auto runTask = platform::Task<void>::start(executor_, observeRun(connection, finished));
        auto executor = executor_;
        std::function<void()> onCancel = [weak, executor] {
            auto session = weak.lock();
            if (!session) {
                return;
            }
            const auto effective = session->recordTermination(errorOf(Code::cancelled));
            asio::post(executor, [weak, effective] {
                if (auto s = weak.lock()) {
                    s->terminate(effective);
                }
            });
        };
        std::exception_ptr runError;
        try {
            co_await finished->wait(std::move(onCancel));
        } catch (...) {
            runError = std::current_exception();
        }
        if (runError && isCancellationError(runError) && !runTask.isFinished()) {
            // Cancelled: teardown runs now and the interactive connection's own end follows.
            co_await asio::this_coro::reset_cancellation_state();
            terminate(recordTermination(errorOf(Code::cancelled)));
            co_await runTask.result();
            std::rethrow_exception(runError);
        }
        if (runError) {
            std::rethrow_exception(runError);
        }
        throw errorOf(Code::closed);
    } catch (...) {
        bodyError = std::current_exception();
    }
    // The teardown runs in a task of its own and is waited for whatever happens to the caller.
    auto closeError = std::make_shared<std::optional<QUICInteractiveConnectionError>>();
    auto teardown = platform::Task<void>::start(executor_, finishRun(self, bodyError, closeError));
    for (;;) {
        try {
            co_await asio::this_coro::reset_cancellation_state();
            co_await teardown.result();
            break;
        } catch (const std::system_error& error) {
            if (!olvista::isCancellation(error)) {
                throw;
            }
        }
    }
    throw closeError->value_or(errorOf(Code::closed));
}

asio::awaitable<void> QUICSessionConnection::finishRun(
    std::shared_ptr<QUICSessionConnection> self, std::exception_ptr bodyError,
    std::shared_ptr<std::optional<QUICInteractiveConnectionError>> out) {
    self->terminate(QUICInteractiveConnectionError::from(bodyError));
    for (auto* task : {&self->transferCloseTask_, &self->mediaCloseTask_, &self->priorityCloseTask_,
                       &self->bulkCloseTask_}) {
        if (*task) {
            auto handle = **task;
            try {
                co_await handle.result();
            } catch (...) {
            }
            task->reset();
        }
    }
    if (self->channelIdentities_) {
        self->channelIdentities_->close();
        self->channelIdentities_.reset();
    }
    std::vector<platform::Task<void>> tracked;
    for (const auto& [identifier, task] : self->callbacks_) {
        tracked.push_back(task);
    }
    for (auto& task : tracked) {
        try {
            co_await task.result();
        } catch (...) {
        }
    }
    const QUICInteractiveConnectionError closeError = self->terminalError().value_or(errorOf(Code::closed));
    *out = closeError;
    auto onClose = std::move(self->handlers_.onClose);
    self->handlers_.onClose = nullptr;
    if (onClose) {
        try {
            co_await onClose(closeError);
        } catch (...) {
        }
    }
}

QUICInteractiveConnectionError QUICSessionConnection::recordTermination(
    const QUICInteractiveConnectionError& error) {
    QUICInteractiveConnectionError candidate = error;
    if (transportFailure_) {
        if (auto failure = transportFailure_()) {
            candidate = *failure;
        }
    }
    bool first = false;
    QUICInteractiveConnectionError stored = candidate;
    {
        std::lock_guard lock(terminalMutex_);
        if (!terminalState_) {
            terminalState_ = candidate;
            first = true;
        }
        stored = *terminalState_;
    }
    lifetime_->end();
    if (first && cancelParent_) {
        cancelParent_();
    }
    return stored;
}

void QUICSessionConnection::terminate(const QUICInteractiveConnectionError& error) {
    if (isFinished_) {
        return;
    }
    const QUICInteractiveConnectionError terminal = recordTermination(error);
    isFinished_ = true;
    if (handshake_) {
        handshake_->cancel();
        handshake_.reset();
    }
    capabilities_.reset();
    isAuthorizing_ = false;
    deliversPriorityControl_ = false;
    resumePriorityDeliveryWaiters(terminal);
    if (auto transfer = std::exchange(transferConnection_, nullptr)) {
        transferCloseTask_ =
            platform::Task<void>::start(executor_, closeChannel([transfer] { return transfer->close(); }));
    }
    // The media connection joins here, closed after the transfer connection.
    if (auto media = std::exchange(mediaConnection_, nullptr)) {
        mediaCloseTask_ =
            platform::Task<void>::start(executor_, closeChannel([media] { return media->close(); }));
    }
    if (auto lane = std::exchange(priorityConnection_, nullptr)) {
        priorityCloseTask_ =
            platform::Task<void>::start(executor_, closeChannel([lane] { return lane->close(); }));
    }
    if (auto lane = std::exchange(bulkConnection_, nullptr)) {
        bulkCloseTask_ =
            platform::Task<void>::start(executor_, closeChannel([lane] { return lane->close(); }));
    }
    if (auto connection = std::exchange(connection_, nullptr)) {
        connection->lifetime()->end();
        asio::post(executor_, [connection] { connection->finish(errorOf(Code::cancelled)); });
    } else {
        transport_->cancel();
    }
    for (auto& [identifier, task] : callbacks_) {
        task.cancel();
    }
    handlers_.onHostAdmission = nullptr;
    handlers_.onAuthenticated = nullptr;
    handlers_.onControl = nullptr;
}

void QUICSessionConnection::terminateWith(std::exception_ptr error) {
    terminate(QUICInteractiveConnectionError::from(error));
}

void QUICSessionConnection::terminateAndThrow(const QUICInteractiveConnectionError& error) {
    terminate(error);
    throw terminalError().value_or(error);
}

void QUICSessionConnection::ensureAuthorized(bool checkingPath) {
    if (auto terminal = terminalError()) {
        throw *terminal;
    }
    if (!lifetime_->isCurrent() || !authorityIsCurrent_()) {
        terminateAndThrow(errorOf(Code::cancelled));
    }
    if (!credentialIsCurrent_()) {
        terminateAndThrow(errorOf(Code::authenticationFailed));
    }
    if (checkingPath) {
        const auto path = transport_->currentPath();
        if (!pathPolicy_(path)) {
            terminateAndThrow(
                errorOf(isLocalNetworkDenied(path) ? Code::permissionDenied : Code::pathUnavailable));
        }
    }
}

// Closing messages: only the lifetime and the authority are required.
void QUICSessionConnection::ensureCurrentForClosing() {
    if (auto terminal = terminalError()) {
        throw *terminal;
    }
    if (!lifetime_->isCurrent() || !authorityIsCurrent_()) {
        terminateAndThrow(errorOf(Code::cancelled));
    }
}

bool QUICSessionConnection::sessionIsCurrent() const {
    return lifetime_->isCurrent() && authorityIsCurrent_() && credentialIsCurrent_() &&
           pathPolicy_(transport_->currentPath());
}

// -- Tracked callbacks

asio::awaitable<void> QUICSessionConnection::runTrackedCallback(
    std::function<asio::awaitable<void>()> operation) {
    ensureAuthorized(true);
    auto self = shared_from_this();
    const std::uint64_t identifier = ++nextIdentifier_;
    auto waiter = platform::Waiter<void>::make();
    auto task = platform::Task<void>::start(executor_, trackedBody<void>(std::move(operation), waiter));
    callbacks_.emplace(identifier, task);
    std::exception_ptr failure;
    try {
        // A named action: GCC 12 destroys temporaries inside a co_await expression twice.
        std::function<void()> onCancel = [task] { task.cancel(); };
        co_await waiter->wait(std::move(onCancel));
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled caller stops waiting for the callback's result at once, but the callback (the
    // owner's handler, which may be winding the session down) goes on until it ends; its entry stays
    // until then, so that `run` waits for it before the close handler. Asio would throw at the
    // await of a cancelled coroutine.
    if (!task.isFinished()) {
        const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await task.finished();
        co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
    }
    callbacks_.erase(identifier);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<bool> QUICSessionConnection::runTrackedCallbackBool(
    std::function<asio::awaitable<bool>()> operation) {
    ensureAuthorized(true);
    auto self = shared_from_this();
    const std::uint64_t identifier = ++nextIdentifier_;
    auto waiter = platform::Waiter<bool>::make();
    auto task = platform::Task<void>::start(executor_, trackedBody<bool>(std::move(operation), waiter));
    callbacks_.emplace(identifier, task);
    std::exception_ptr failure;
    bool result = false;
    try {
        std::function<void()> onCancel = [task] { task.cancel(); };
        result = co_await waiter->wait(std::move(onCancel));
    } catch (...) {
        failure = std::current_exception();
    }
    // As in runTrackedCallback: the entry stays until the callback has ended.
    if (!task.isFinished()) {
        const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await task.finished();
        co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
    }
    callbacks_.erase(identifier);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

// -- The interactive connection's callbacks

asio::awaitable<bool> QUICSessionConnection::handleHostAdmission(olvista::QUICClientHello hello) {
    auto self = shared_from_this();
    try {
        ensureAuthorized(true);
        if (hello.purpose() != olvista::QUICHandshakePurpose::normalSession || !handlers_.onHostAdmission) {
            terminate(errorOf(Code::admissionRejected));
            co_return false;
        }
        auto handler = handlers_.onHostAdmission;
        std::function<asio::awaitable<bool>()> operation = [handler, hello]() { return handler(hello); };
        const bool answer = co_await runTrackedCallbackBool(std::move(operation));
        ensureAuthorized(true);
        co_return answer;
    } catch (...) {
        terminateWith(std::current_exception());
    }
    co_return false;
}

asio::awaitable<void> QUICSessionConnection::handleAuthenticated() {
    auto self = shared_from_this();
    try {
        co_await authenticate();
    } catch (...) {
        terminateWith(std::current_exception());
    }
}

asio::awaitable<void> QUICSessionConnection::authenticate() {
    ensureAuthorized(true);
    if (isAuthorizing_ || capabilities_ || !connection_) {
        throw errorOf(Code::invalidConfiguration);
    }
    isAuthorizing_ = true;
    auto capabilities = connection_->capabilities();
    ensureAuthorized(true);
    co_await makePriorityConnection(capabilities);
    co_await makeBulkConnection();
    if (authorizeSessionChannels_) {
        auto authorize = authorizeSessionChannels_;
        std::function<asio::awaitable<void>()> operation = [authorize] { return authorize(); };
        co_await runTrackedCallback(std::move(operation));
    }
    ensureAuthorized(true);
    if (!connection_) {
        throw errorOf(Code::closed);
    }
    (void)connection_->capabilities();
    ensureAuthorized(true);
    capabilities_ = capabilities;
    isAuthorizing_ = false;
    if (priorityConnection_) {
        priorityConnection_->startOpening();
    }
    if (bulkConnection_ && bulkConnection_->localRole() == olvista::QUICStreamOpener::host) {
        bulkConnection_->startOpening();
    }
    auto onAuthenticated = std::move(handlers_.onAuthenticated);
    handlers_.onAuthenticated = nullptr;
    handlers_.onHostAdmission = nullptr;
    if (onAuthenticated) {
        auto self = shared_from_this();
        std::function<asio::awaitable<void>()> operation = [onAuthenticated, self, capabilities] {
            return onAuthenticated(self, capabilities);
        };
        co_await runTrackedCallback(std::move(operation));
    }
    ensureAuthorized(true);
    deliversPriorityControl_ = true;
    resumePriorityDeliveryWaiters(std::nullopt);
}

asio::awaitable<void> QUICSessionConnection::handleControl(olvista::QUICControlMessage message) {
    auto self = shared_from_this();
    try {
        ensureAuthorized(true);
        if (!capabilities_) {
            throw errorOf(Code::notAuthenticated);
        }
        if (handlers_.onControl) {
            auto handler = handlers_.onControl;
            std::function<asio::awaitable<void>()> operation = [handler, message] {
                return handler(message);
            };
            co_await runTrackedCallback(std::move(operation));
        }
        ensureAuthorized(true);
    } catch (...) {
        terminateWith(std::current_exception());
    }
}

// -- Channels

std::shared_ptr<QUICChannelIdentityRegistry> QUICSessionConnection::identityRegistry(
    const olvista::UUID& sessionIdentifier, std::uint64_t generation, olvista::QUICStreamOpener localRole,
    bool sourceIsUsable) {
    if (channelIdentities_) {
        if (sessionIdentifier != channelIdentitySession_ || generation != generation_ ||
            localRole != channelIdentityRole_) {
            throw errorOf(Code::invalidConfiguration);
        }
        return channelIdentities_;
    }
    if (generation == 0 || !sourceIsUsable || !sessionIsCurrent()) {
        throw olvista::QUICReliableStreamError(
            olvista::QUICReliableStreamError::Code::authenticationRequired);
    }
    std::weak_ptr<QUICSessionConnection> weak = weak_from_this();
    channelIdentitySession_ = sessionIdentifier;
    channelIdentityRole_ = localRole;
    channelIdentities_ =
        std::make_shared<QUICChannelIdentityRegistry>(sessionIdentifier, generation, localRole, [weak] {
            auto session = weak.lock();
            return session && session->sessionIsCurrent();
        });
    return channelIdentities_;
}

asio::awaitable<std::shared_ptr<QUICSessionTransferChannel>> QUICSessionConnection::makeTransferConnection(
    olvista::QUICStreamOpener localRole) {
    auto self = shared_from_this();
    ensureAuthorized(true);
    if (!capabilities_) {
        throw errorOf(Code::notAuthenticated);
    }
    if (!openTransferStream_ || !makeTransferChannel_) {
        co_return nullptr;
    }
    if (transferConnection_ || isCreatingTransferConnection_ || !connection_) {
        throw errorOf(Code::invalidConfiguration);
    }
    isCreatingTransferConnection_ = true;
    try {
        auto registry = connection_->makeTransferRegistry(localRole);
        ensureAuthorized(true);
        auto identities = identityRegistry(registry.sessionIdentifier(), registry.generation(), localRole,
                                           registry.isAuthenticated() && !registry.isClosed());
        olvista::QUICTransferAuthorizationState authorization(registry.sessionIdentifier(),
                                                              registry.generation(), localRole,
                                                              capabilities_->selectedFeatures());
        std::weak_ptr<QUICSessionConnection> weak = self;
        QUICSessionTransferChannel::Parameters parameters{
            .executor = executor_,
            .generation = registry.generation(),
            .localRole = localRole,
            .registry = std::move(registry),
            .channelIdentities = identities,
            .authorization = std::move(authorization),
            .selectedFeatures = capabilities_->selectedFeatures(),
            .isCurrent =
                [weak] {
                    auto session = weak.lock();
                    return session && session->sessionIsCurrent();
                },
            .sendControl =
                [weak](olvista::QUICControlMessage message) { return sendOne(weak, std::move(message)); },
            .openStream = openTransferStream_,
        };
        transferConnection_ = makeTransferChannel_(std::move(parameters));
    } catch (...) {
        isCreatingTransferConnection_ = false;
        throw;
    }
    isCreatingTransferConnection_ = false;
    co_return transferConnection_;
}

asio::awaitable<std::shared_ptr<QUICSessionMediaChannel>> QUICSessionConnection::makeMediaConnection(
    olvista::QUICStreamOpener localRole) {
    auto self = shared_from_this();
    ensureAuthorized(true);
    if (!capabilities_) {
        throw errorOf(Code::notAuthenticated);
    }
    const auto& features = capabilities_->selectedFeatures();
    const bool usesVideoDatagrams = contains(features, olvista::ProtocolFeature::quicVideoDatagrams);
    const bool usesAudioDatagrams = capabilities_->selectedAudioCodec().has_value() &&
                                    contains(features, olvista::ProtocolFeature::quicAudioDatagrams);
    const bool usesDatagrams = usesVideoDatagrams || usesAudioDatagrams;
    if (usesDatagrams && !mediaDatagramTransport_) {
        terminateAndThrow(errorOf(Code::invalidConfiguration));
    }
    if (!openMediaStream_ || !makeMediaChannel_) {
        co_return nullptr;
    }
    if (mediaConnection_ || isCreatingMediaConnection_ || !connection_) {
        throw errorOf(Code::invalidConfiguration);
    }
    isCreatingMediaConnection_ = true;
    if (usesDatagrams) {
        std::exception_ptr failure;
        try {
            auto prepare = mediaDatagramTransport_->prepare;
            co_await prepare();
            ensureAuthorized(true);
            if (localRole == olvista::QUICStreamOpener::host) {
                auto maximum = mediaDatagramTransport_->maximumDatagramByteCount;
                (void)co_await maximum();
                ensureAuthorized(true);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            isCreatingMediaConnection_ = false;
            terminateWith(failure);
            throw terminalError().value_or(errorOf(Code::invalidConfiguration));
        }
    }
    try {
        if (!connection_) {
            throw errorOf(Code::closed);
        }
        auto registry = connection_->makeMediaRegistry(localRole);
        ensureAuthorized(true);
        auto identities = identityRegistry(registry.sessionIdentifier(), registry.generation(), localRole,
                                           registry.isAuthenticated() && !registry.isClosed());
        std::weak_ptr<QUICSessionConnection> weak = self;
        QUICSessionMediaChannel::Parameters parameters{
            .executor = executor_,
            .generation = registry.generation(),
            .localRole = localRole,
            .registry = std::move(registry),
            .channelIdentities = identities,
            .capabilities = *capabilities_,
            .usesVideoDatagrams = usesVideoDatagrams,
            .usesAudioDatagrams = usesAudioDatagrams,
            .datagramTransport = usesDatagrams ? mediaDatagramTransport_ : std::nullopt,
            .clock = clock_,
            .isCurrent =
                [weak] {
                    auto session = weak.lock();
                    return session && session->sessionIsCurrent();
                },
            .sendControl =
                [weak](olvista::QUICControlMessage message) { return sendOne(weak, std::move(message)); },
            .onFailure =
                [weak](std::exception_ptr error) { return forwardMediaFailure(weak, std::move(error)); },
            .openStream = openMediaStream_,
        };
        mediaConnection_ = makeMediaChannel_(std::move(parameters));
    } catch (...) {
        isCreatingMediaConnection_ = false;
        throw;
    }
    isCreatingMediaConnection_ = false;
    co_return mediaConnection_;
}

asio::awaitable<void> QUICSessionConnection::makePriorityConnection(
    const olvista::AuthenticatedSessionCapabilities& capabilities) {
    if (!openPriorityStream_ ||
        !contains(capabilities.selectedFeatures(), olvista::ProtocolFeature::quicPriorityControl)) {
        co_return;
    }
    if (priorityConnection_ || !connection_) {
        throw errorOf(Code::invalidConfiguration);
    }
    auto channel = connection_->makePriorityChannel();
    ensureAuthorized(true);
    priorityConnection_ = makeLane(std::move(channel));
}

asio::awaitable<void> QUICSessionConnection::makeBulkConnection() {
    if (!openPriorityStream_) {
        co_return;
    }
    if (bulkConnection_ || !connection_) {
        throw errorOf(Code::invalidConfiguration);
    }
    auto channel = connection_->makeBulkChannel();
    ensureAuthorized(true);
    bulkConnection_ = makeLane(std::move(channel));
}

std::shared_ptr<QUICPriorityConnection> QUICSessionConnection::makeLane(
    olvista::QUICPriorityChannel channel) {
    const auto localRole = channel.sender();
    auto identities =
        identityRegistry(channel.sessionIdentifier(), channel.generation(), localRole, !channel.isClosed());
    if (channel.isClosed() || channel.isSending() || channel.isReceiving()) {
        throw errorOf(Code::invalidConfiguration);
    }
    std::weak_ptr<QUICSessionConnection> weak = weak_from_this();
    const auto kind = channel.kind();
    QUICPriorityConnection::Configuration configuration;
    configuration.channelIdentities = identities;
    configuration.isCurrent = [weak] {
        auto session = weak.lock();
        return session && session->sessionIsCurrent();
    };
    configuration.openStream = openPriorityStream_;
    configuration.onControl = [weak](olvista::QUICControlMessage message) {
        return forwardControl(weak, std::move(message));
    };
    configuration.onFailure = [weak, kind](std::exception_ptr error) {
        return forwardLaneFailure(weak, kind, std::move(error));
    };
    return QUICPriorityConnection::make(executor_, std::move(channel), std::move(configuration));
}

std::shared_ptr<QUICPriorityConnection> QUICSessionConnection::laneConnection(
    const std::vector<olvista::QUICControlMessage>& messages) const {
    if (messages.empty()) {
        return nullptr;
    }
    const auto lane = olvista::QUICPriorityChannel::lane(messages.front());
    for (const auto& message : messages) {
        if (olvista::QUICPriorityChannel::lane(message) != lane) {
            return nullptr;
        }
    }
    if (lane == olvista::QUICStreamKind::priority) {
        return priorityConnection_;
    }
    if (lane == olvista::QUICStreamKind::bulk && bulkConnection_ &&
        bulkConnection_->localRole() == olvista::QUICStreamOpener::host) {
        return bulkConnection_;
    }
    return nullptr;
}

asio::awaitable<void> QUICSessionConnection::send(std::vector<olvista::QUICControlMessage> messages) {
    co_await deliver(std::move(messages), true);
}

asio::awaitable<void> QUICSessionConnection::enqueue(std::vector<olvista::QUICControlMessage> messages) {
    co_await deliver(std::move(messages), false);
}

asio::awaitable<void> QUICSessionConnection::deliver(std::vector<olvista::QUICControlMessage> messages,
                                                     bool waits) {
    auto self = shared_from_this();
    co_await throwIfCurrentTaskCancelled();
    const bool closing = isClosingControl(messages);
    if (closing) {
        ensureCurrentForClosing();
    } else {
        ensureAuthorized(true);
    }
    if (!capabilities_) {
        throw errorOf(Code::notAuthenticated);
    }
    if (!connection_) {
        throw errorOf(Code::closed);
    }
    std::exception_ptr failure;
    try {
        if (auto lane = laneConnection(messages)) {
            co_await lane->send(std::move(messages), waits);
        } else {
            auto connection = connection_;
            co_await connection->submit(std::move(messages), waits);
        }
        co_await throwIfCurrentTaskCancelled();
        if (closing) {
            ensureCurrentForClosing();
        } else {
            ensureAuthorized(true);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    if (isCancellationError(failure)) {
        throw olvista::cancellationError();
    }
    terminateWith(failure);
    throw terminalError().value_or(errorOf(Code::closed));
}

asio::awaitable<void> QUICSessionConnection::waitUntilPriorityControlIsDelivered() {
    ensureAuthorized(true);
    if (deliversPriorityControl_) {
        co_return;
    }
    auto self = shared_from_this();
    const std::uint64_t identifier = ++nextIdentifier_;
    auto waiter = platform::Waiter<void>::make();
    const bool cancelled = co_await currentTaskIsCancelled();
    if (cancelled) {
        waiter->fail(platform::cancellationErrorPtr());
    } else if (auto terminal = terminalError()) {
        waiter->fail(std::make_exception_ptr(*terminal));
    } else if (deliversPriorityControl_) {
        waiter->resume();
    } else {
        priorityDeliveryWaiters_.emplace(identifier, waiter);
    }
    std::weak_ptr<QUICSessionConnection> weak = self;
    auto executor = executor_;
    std::function<void()> onCancel = [weak, executor, identifier] {
        asio::post(executor, [weak, identifier] {
            if (auto session = weak.lock()) {
                session->priorityDeliveryWaiters_.erase(identifier);
            }
        });
    };
    co_await waiter->wait(std::move(onCancel));
    ensureAuthorized(true);
}

void QUICSessionConnection::resumePriorityDeliveryWaiters(
    std::optional<QUICInteractiveConnectionError> error) {
    auto waiters = std::move(priorityDeliveryWaiters_);
    priorityDeliveryWaiters_.clear();
    for (auto& [identifier, waiter] : waiters) {
        if (error) {
            waiter->fail(std::make_exception_ptr(*error));
        } else {
            waiter->resume();
        }
    }
}

asio::awaitable<void> QUICSessionConnection::acceptPriorityStream(olvista::QUICStreamHeader header,
                                                                  QUICTransferStream stream) {
    auto self = shared_from_this();
    try {
        co_await waitUntilPriorityControlIsDelivered();
        auto lane = header.kind() == olvista::QUICStreamKind::bulk ? bulkConnection_ : priorityConnection_;
        if (!lane) {
            throw errorOf(Code::protocolViolation);
        }
        std::function<asio::awaitable<void>()> operation = [lane, header, stream] {
            return lane->acceptInboundStream(header, stream);
        };
        co_await runTrackedCallback(std::move(operation));
        ensureAuthorized(true);
    } catch (...) {
        const auto failure = std::current_exception();
        terminateWith(failure);
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICSessionConnection::acceptMediaStream(olvista::QUICStreamHeader header,
                                                               QUICTransferStream stream) {
    auto self = shared_from_this();
    try {
        ensureAuthorized(true);
        if (!capabilities_ || !mediaConnection_) {
            throw errorOf(Code::notAuthenticated);
        }
        auto media = mediaConnection_;
        std::function<asio::awaitable<void>()> operation = [media, header, stream] {
            return media->acceptStream(header, stream);
        };
        co_await runTrackedCallback(std::move(operation));
        ensureAuthorized(true);
    } catch (...) {
        const auto failure = std::current_exception();
        stream.cancel();
        terminateWith(failure);
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICSessionConnection::acceptTransferStream(olvista::QUICStreamHeader header,
                                                                  QUICTransferStream stream) {
    auto self = shared_from_this();
    ensureAuthorized(true);
    if (!capabilities_ || !transferConnection_) {
        throw errorOf(Code::notAuthenticated);
    }
    auto transfer = transferConnection_;
    std::function<asio::awaitable<void>()> operation = [transfer, header, stream] {
        return transfer->acceptInboundStream(stream, header);
    };
    co_await runTrackedCallback(std::move(operation));
    ensureAuthorized(true);
}

void QUICSessionConnection::laneDidFail(olvista::QUICStreamKind, std::exception_ptr error) {
    terminateWith(std::move(error));
}

void QUICSessionConnection::mediaDidFail(std::exception_ptr error) {
    terminateWith(std::move(error));
}

}  // namespace kestrand
