/*
 * Drives one interactive session around a `QUICInteractiveConnection`. `run`, which may be called
 * only once, builds the connection from the stored handshake and forwards its admission,
 * authentication and control callbacks through weak pointers. It then waits for the connection to
 * end and leaves teardown to `finishRun`. `authenticate` builds the priority and bulk lanes, runs
 * the authorization callback, stores the capabilities and opens the lanes. Owner handlers run
 * through `runTracked`, so `terminate` can cancel them and teardown waits for them before
 * `onClose`. The first error stored by `recordTermination` stays the session's error, and
 * `terminate` tears down once.
 */
#include "kestrand/quic-session/QUICSessionConnection.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <type_traits>
#include <variant>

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

// Calls the operation and hands its value or exception to the waiter. The early cancellation check
// means a task cancelled before it starts never calls the handler.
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

// Wraps the close function in a coroutine so it can be started as a task.
asio::awaitable<void> closeChannel(std::function<asio::awaitable<void>()> close) {
    co_await close();
}

// Starts the channel's close in a task of its own, which the end of `run` waits for.
template <class Channel>
void startClosing(const asio::any_io_executor& executor, std::shared_ptr<Channel>& channel,
                  std::optional<platform::Task<void>>& closeTask) {
    // `std::exchange` empties the member first, so a channel is closed at most once and nothing
    // later reaches it through the session.
    if (auto closing = std::exchange(channel, nullptr)) {
        closeTask =
            platform::Task<void>::start(executor, closeChannel([closing] { return closing->close(); }));
    }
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

// Holds the session weakly so the interactive connection's callbacks do not keep it alive. A
// session that is gone answers `false` to admission.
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

}  // namespace

// The constructor is private, so `make` creates the object inside a shared pointer, which
// `shared_from_this` needs.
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
          // The credential check also passes once `isClosing_` holds true, so an expired
          // credential does not refuse the work done while closing.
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
    // Locked because the cancel action in `run` calls `recordTermination` directly rather than
    // posting it to the executor.
    std::lock_guard lock(terminalMutex_);
    return terminalState_;
}

// -- Life

asio::awaitable<void> QUICSessionConnection::run() {
    // A second call fails with `invalidConfiguration`.
    if (didRun_) {
        throw errorOf(Code::invalidConfiguration);
    }
    didRun_ = true;
    auto self = shared_from_this();
    std::exception_ptr bodyError;
    try {
        // The path is not checked at the start of the session.
        ensureAuthorized(false, co_await asio::this_coro::cancellation_state);
        // A handshake is required, and its generation must equal this session's generation, which
        // must not be zero.
        if (!handshake_ || generation_ == 0 || handshake_->generation() != generation_) {
            throw errorOf(Code::invalidConfiguration);
        }
        std::weak_ptr<QUICSessionConnection> weak = self;
        QUICInteractiveConnection::Configuration configuration;
        configuration.transport = transport_;
        configuration.handshake = std::move(handshake_);
        configuration.generation = generation_;
        configuration.clock = clock_;
        // The interactive connection stops being current when the session's lifetime ends or the
        // authority lapses.
        configuration.isCurrent = [lifetime = lifetime_, authority = authorityIsCurrent_] {
            return lifetime->isCurrent() && authority();
        };
        configuration.credentialIsCurrent = credentialIsCurrent_;
        configuration.pathPolicy = pathPolicy_;
        configuration.onSendPressureChange = onSendPressureChange_;
        // The connection's terminal failure becomes the session's error if no error was stored
        // before it.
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
        callbacks.onControl = controlForwarder();
        connection->setCallbacks(std::move(callbacks));
        handshake_.reset();
        connection_ = connection;

        auto finished = platform::Waiter<void>::make();
        // The connection runs in its own task. The caller's cancellation reaches it only through
        // `onCancel`, which records `cancelled` at once and posts `terminate`.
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
        // The caller was cancelled while the connection still runs: teardown starts now, the run
        // task is awaited until the posted `finish` ends it, and the rethrow lands in the catch
        // below.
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
        // A connection that ends normally still ends the session as `closed`.
        throw errorOf(Code::closed);
    } catch (...) {
        bodyError = std::current_exception();
    }
    // The teardown runs in a task of its own and is waited for whatever happens to the caller.
    auto closeError = std::make_shared<std::optional<QUICInteractiveConnectionError>>();
    // The task writes the final error into `closeError` for the throw below.
    auto teardown = platform::Task<void>::start(executor_, finishRun(self, bodyError, closeError));
    // Only cancellation errors are swallowed and the wait is retried, so `run` never returns
    // before the teardown ends.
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
    // `run` always ends by throwing: the error `finishRun` stored, or `closed`.
    throw closeError->value_or(errorOf(Code::closed));
}

asio::awaitable<void> QUICSessionConnection::finishRun(
    std::shared_ptr<QUICSessionConnection> self, std::exception_ptr bodyError,
    std::shared_ptr<std::optional<QUICInteractiveConnectionError>> out) {
    // If the session is already finished, `terminate` returns at once.
    self->terminate(QUICInteractiveConnectionError::from(bodyError));
    // Waits for each lane's close in the order transfer, media, priority, bulk, ignoring their
    // errors.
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
    // The identity registry is closed only after every lane has closed.
    if (self->channelIdentities_) {
        self->channelIdentities_->close();
        self->channelIdentities_.reset();
    }
    // A snapshot is taken because `runTracked` erases its entry from `callbacks_` while these
    // tasks are awaited.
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
    // `onClose` is cleared before the call, so it runs at most once.
    auto onClose = std::move(self->handlers_.onClose);
    self->handlers_.onClose = nullptr;
    if (onClose) {
        try {
            co_await onClose(closeError);
        } catch (...) {
        }
    }
}

// An error reported by `transportFailure_` replaces the given one. Only the first error is stored,
// and later calls get it back: if `cancelled` was stored, a later `authenticationFailed` still
// returns `cancelled`. The lifetime ends on each call, but `cancelParent_` runs only on the first.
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
    // `isFinished_` makes the teardown below run once.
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
    // Callers waiting for priority delivery are released with the terminal error.
    resumePriorityDeliveryWaiters(terminal);
    startClosing(executor_, transferConnection_, transferCloseTask_);
    // The media connection joins here, closed after the transfer connection.
    startClosing(executor_, mediaConnection_, mediaCloseTask_);
    startClosing(executor_, priorityConnection_, priorityCloseTask_);
    startClosing(executor_, bulkConnection_, bulkCloseTask_);
    // The connection's `finish` is posted, so it runs after `terminate` returns. Before a
    // connection exists, the transport is cancelled directly.
    if (auto connection = std::exchange(connection_, nullptr)) {
        connection->lifetime()->end();
        asio::post(executor_, [connection] { connection->finish(errorOf(Code::cancelled)); });
    } else {
        transport_->cancel();
    }
    // Tracked callbacks are cancelled but stay in `callbacks_`, so `finishRun` still waits for
    // them.
    for (auto& [identifier, task] : callbacks_) {
        task.cancel();
    }
    // Handlers are cleared so none is called after teardown; `onClose` is kept for `finishRun`.
    handlers_.onHostAdmission = nullptr;
    handlers_.onAuthenticated = nullptr;
    handlers_.onControl = nullptr;
}

void QUICSessionConnection::terminateWith(std::exception_ptr error) {
    terminate(QUICInteractiveConnectionError::from(error));
}

void QUICSessionConnection::terminateAndThrow(const QUICInteractiveConnectionError& error) {
    terminate(error);
    // Throws the stored error, which may differ from `error` when another one was recorded first.
    throw terminalError().value_or(error);
}

// Checks in order: a stored error, lifetime and authority, the caller's cancellation, the
// credential, then the path if asked. A denied path gives `permissionDenied` when
// `isLocalNetworkDenied` holds, otherwise `pathUnavailable`.
void QUICSessionConnection::ensureAuthorized(bool checkingPath, const asio::cancellation_state& caller) {
    if (auto terminal = terminalError()) {
        throw *terminal;
    }
    if (!lifetime_->isCurrent() || !authorityIsCurrent_()) {
        terminateAndThrow(errorOf(Code::cancelled));
    }
    // The caller's cancellation ends the caller's work, not the session.
    if (caller.cancelled() != asio::cancellation_type::none) {
        throw olvista::cancellationError();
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

void QUICSessionConnection::ensureAuthenticated(const asio::cancellation_state& caller) {
    ensureAuthorized(true, caller);
    // `capabilities_` is set only near the end of `authenticate`, so control arriving before that
    // is refused.
    if (!capabilities_) {
        throw errorOf(Code::notAuthenticated);
    }
}

// All four conditions must hold, and the path is checked on every call.
bool QUICSessionConnection::sessionIsCurrent() const {
    return lifetime_->isCurrent() && authorityIsCurrent_() && credentialIsCurrent_() &&
           pathPolicy_(transport_->currentPath());
}

std::function<bool()> QUICSessionConnection::currentnessCheck() {
    // Captures a weak pointer, so a holder does not keep the session alive and gets `false` once
    // it is gone.
    return [weak = weak_from_this()] {
        auto session = weak.lock();
        return session && session->sessionIsCurrent();
    };
}

std::function<asio::awaitable<void>(olvista::QUICControlMessage)> QUICSessionConnection::controlForwarder() {
    return [weak = weak_from_this()](olvista::QUICControlMessage message) {
        return forwardControl(weak, std::move(message));
    };
}

// -- Tracked callbacks

template <class T>
asio::awaitable<T> QUICSessionConnection::runTracked(std::function<asio::awaitable<T>()> operation) {
    // Checked before registering, so no task is started for a session that has already ended.
    ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
    auto self = shared_from_this();
    const std::uint64_t identifier = ++nextIdentifier_;
    auto waiter = platform::Waiter<T>::make();
    auto task = platform::Task<void>::start(executor_, trackedBody<T>(std::move(operation), waiter));
    // Registered so that `terminate` can cancel it and `finishRun` waits for it.
    callbacks_.emplace(identifier, task);
    std::exception_ptr failure;
    // `std::monostate` stands in for the result when `T` is `void`.
    std::conditional_t<std::is_void_v<T>, std::monostate, T> result{};
    try {
        // A named action: GCC 12 destroys temporaries inside a co_await expression twice.
        std::function<void()> onCancel = [task] { task.cancel(); };
        if constexpr (std::is_void_v<T>) {
            co_await waiter->wait(std::move(onCancel));
        } else {
            result = co_await waiter->wait(std::move(onCancel));
        }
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
    // The entry is erased only once the task has finished.
    callbacks_.erase(identifier);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return result;
    }
}

asio::awaitable<void> QUICSessionConnection::runTrackedCallback(
    std::function<asio::awaitable<void>()> operation) {
    return runTracked<void>(std::move(operation));
}

asio::awaitable<bool> QUICSessionConnection::runTrackedCallbackBool(
    std::function<asio::awaitable<bool>()> operation) {
    return runTracked<bool>(std::move(operation));
}

// -- The interactive connection's callbacks

asio::awaitable<bool> QUICSessionConnection::handleHostAdmission(olvista::QUICClientHello hello) {
    auto self = shared_from_this();
    try {
        ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
        // Only a `normalSession` purpose with an admission handler is admitted. Any other case
        // ends the whole session and answers `false`.
        if (hello.purpose() != olvista::QUICHandshakePurpose::normalSession || !handlers_.onHostAdmission) {
            terminate(errorOf(Code::admissionRejected));
            co_return false;
        }
        auto handler = handlers_.onHostAdmission;
        std::function<asio::awaitable<bool>()> operation = [handler, hello]() { return handler(hello); };
        const bool answer = co_await runTrackedCallbackBool(std::move(operation));
        // Rechecked after the handler, which may have wound the session down.
        ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
        co_return answer;
    } catch (...) {
        // Any failure ends the session, and admission answers `false`.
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
    ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
    // Authentication runs once, and only after `run` has created the connection.
    if (isAuthorizing_ || capabilities_ || !connection_) {
        throw errorOf(Code::invalidConfiguration);
    }
    isAuthorizing_ = true;
    auto capabilities = connection_->capabilities();
    ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
    // The lanes are built before the owner's authorization callback runs.
    co_await makePriorityConnection(capabilities);
    co_await makeBulkConnection();
    if (authorizeSessionChannels_) {
        auto authorize = authorizeSessionChannels_;
        std::function<asio::awaitable<void>()> operation = [authorize] { return authorize(); };
        co_await runTrackedCallback(std::move(operation));
    }
    ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
    if (!connection_) {
        throw errorOf(Code::closed);
    }
    (void)connection_->capabilities();
    ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
    // Capabilities are stored only after every check, which is what `ensureAuthenticated`
    // requires.
    capabilities_ = capabilities;
    isAuthorizing_ = false;
    if (priorityConnection_) {
        priorityConnection_->startOpening();
    }
    // The priority lane always opens its sending stream; the bulk lane does so only on the host
    // side.
    if (bulkConnection_ && bulkConnection_->localRole() == olvista::QUICStreamOpener::host) {
        bulkConnection_->startOpening();
    }
    // Both handlers are cleared so each runs at most once.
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
    ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
    // Priority control is delivered only after the owner's `onAuthenticated` handler has
    // completed.
    deliversPriorityControl_ = true;
    resumePriorityDeliveryWaiters(std::nullopt);
}

asio::awaitable<void> QUICSessionConnection::handleControl(olvista::QUICControlMessage message) {
    auto self = shared_from_this();
    try {
        // Control that arrives before authentication, or after the session has stopped being
        // current, ends the session through the catch below.
        ensureAuthenticated(co_await asio::this_coro::cancellation_state);
        if (handlers_.onControl) {
            auto handler = handlers_.onControl;
            std::function<asio::awaitable<void>()> operation = [handler, message] {
                return handler(message);
            };
            co_await runTrackedCallback(std::move(operation));
        }
        // Rechecked after the handler, which may have ended the session.
        ensureAuthorized(true, co_await asio::this_coro::cancellation_state);
    } catch (...) {
        terminateWith(std::current_exception());
    }
}

}  // namespace kestrand
