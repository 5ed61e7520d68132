/*
 * Runs one accepted QUIC connection from start to clean-up. `start` installs the platform handlers
 * and runs `runPhase`, which starts a pump that moves accepted streams into the inbound queue,
 * waits for readiness within `readyTimeout`, and derives the session exporter when the session
 * identifier is already known. It then races the host's body against the connection's termination.
 * Once the race ends, the body and pump tasks are ended and awaited, and `start` waits for child
 * streams to be released before it drops the handlers and cancels the platform connection. The
 * outcome is recorded in the shared connection state as closed, cancelled or connectionFailed.
 */
#include "kestrand/quic-transport/QUICNativeConnection.hpp"

#include <asio/this_coro.hpp>

#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "kestrand/quic-transport/IgnoreOutcome.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"
#include "platform/async/FirstOf.hpp"

// The connection's members by concern, each concern in a file of its own:
//   this file                                 construction, start, readiness and clean-up
//   QUICNativeConnectionPlatformEvents.cpp    the platform's state and path updates
//   QUICNativeConnectionFirstStreams.cpp      direct admission, then the interactive stream
//   QUICNativeConnectionInboundStreams.cpp    later streams from the peer, routed by their header
//   QUICNativeConnectionOutboundStreams.cpp   stream handlers and the streams the host opens
//   QUICNativeConnectionStreamWrappers.cpp    the transports over one platform stream
//   QUICNativeConnectionDatagrams.cpp         datagrams
// The listener that makes the connections is QUICNativeListener.

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;
namespace Identifiers = olvista::ProtocolIdentifiers::QUIC;

// The negotiated TLS version must equal this TLS 1.3 code before any exporter output is produced.
constexpr std::uint16_t tls13 = 0x0304;
// Per-stream flow-control window in bytes. The connection-wide limit is one full window for each
// channel, so every channel can fill its 65,536 bytes at once.
constexpr std::uint64_t streamWindow = 65'536;
constexpr std::uint64_t channelCount = olvista::QUICReliableStreamLimits::maximumChannelCount;

// The outcome of the connection body, kept after its task ended.
struct BodyOutcome {
    // Set after the body returned or threw, so a reader can tell a finished body from one that was
    // cancelled before it ended.
    bool done = false;
    std::exception_ptr error;
};

// Never throws: the body's exception is stored in the outcome instead. This lets `runPhase` race
// the task's plain completion and inspect the error afterwards.
asio::awaitable<void> runBody(QUICNativeConnection::Body body, std::shared_ptr<BodyOutcome> outcome) {
    try {
        co_await body();
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

// Waits for the connection's end and hands back the terminal error instead of throwing it.
asio::awaitable<std::exception_ptr> watchTermination(std::shared_ptr<QUICNativeConnectionState> state) {
    try {
        co_await state->waitForTermination();
    } catch (...) {
        co_return std::current_exception();
    }
    // A termination that resolves without an error is reported as `closed`, so the race in
    // `runPhase` always gets an error pointer on this side.
    co_return transportErrorPointer(Code::closed);
}

asio::awaitable<void> readyDeadline(olvista::ProtocolClock clock, std::chrono::nanoseconds timeout,
                                    std::shared_ptr<QUICNativeConnectionState> state) {
    // Only reached when readiness takes longer than the timeout. The state is terminated first, so
    // other waiters also see deadlineExceeded, and then the deadline throws.
    co_await clock.sleep(timeout);
    state->terminate(Code::deadlineExceeded);
    failWith(Code::deadlineExceeded);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options, exporter, construction

platform::QuicOptions QUICNativeConnection::makeQUICOptions() {
    platform::QuicOptions options;
    options.alpn = {std::string(Identifiers::applicationProtocol)};
    options.initialMaxBidirectionalStreams = channelCount;
    options.initialMaxUnidirectionalStreams = channelCount;
    // Connection-level data limit: enough for every channel's full stream window at once.
    options.initialMaxData = channelCount * streamWindow;
    options.initialMaxStreamDataBidirectionalLocal = streamWindow;
    options.initialMaxStreamDataBidirectionalRemote = streamWindow;
    options.initialMaxStreamDataUnidirectional = streamWindow;
    options.maxDatagramFrameSize = maximumDatagramByteCount_;
    return options;
}

std::optional<platform::SecureBytes> QUICNativeConnection::exportKeyingMaterial(
    const platform::QuicConnection& connection, std::string_view label,
    std::span<const std::uint8_t> context) {
    // Exporter output from another TLS version, or from a handshake that accepted early data, is
    // refused rather than returned.
    if (connection.negotiatedTlsVersion() != tls13 || connection.earlyDataAccepted()) {
        return std::nullopt;
    }
    auto secret = connection.exportKeyingMaterial(label, context,
                                                  olvista::QUICSessionAuthentication::exporterByteCount);
    // A secret of any length other than the expected exporter size is treated like no secret.
    if (!secret || secret->size() != olvista::QUICSessionAuthentication::exporterByteCount) {
        return std::nullopt;
    }
    return secret;
}

bool QUICNativeConnection::isOrderlyClosure(const std::exception_ptr& error) {
    if (isCancellationError(error)) {
        return true;
    }
    // Rethrowing dispatches on the exception's type. Any error that is neither a transport nor an
    // interactive-session error counts as not orderly.
    try {
        std::rethrow_exception(error);
    } catch (const QUICNativeTransportError& e) {
        return e.code == Code::cancelled || e.code == Code::closed;
    } catch (const QUICInteractiveConnectionError& e) {
        return e.code == QUICInteractiveConnectionError::Code::cancelled ||
               e.code == QUICInteractiveConnectionError::Code::closed;
    } catch (...) {
        return false;
    }
}

QUICNativeConnection::QUICNativeConnection(asio::any_io_executor executor,
                                           std::shared_ptr<platform::QuicConnection> connection,
                                           olvista::UUID sessionIdentifier, Configuration configuration)
    : executor_(std::move(executor)),
      connection_(std::move(connection)),
      sessionIdentifier_(sessionIdentifier),
      configuration_(std::move(configuration)) {}

// The constructor is private, so `std::make_shared` cannot reach it. Shared ownership is still
// required, because the members call `shared_from_this`.
std::shared_ptr<QUICNativeConnection> QUICNativeConnection::make(
    asio::any_io_executor executor, std::shared_ptr<platform::QuicConnection> connection,
    olvista::UUID sessionIdentifier, Configuration configuration) {
    return std::shared_ptr<QUICNativeConnection>(new QUICNativeConnection(
        std::move(executor), std::move(connection), sessionIdentifier, std::move(configuration)));
}

QUICNativeConnection::~QUICNativeConnection() {
    // A connection dropped without a start (or before its clean-up) still closes its peer's
    // connection instead of leaving it to the idle time-out.
    if (connection_) {
        connection_->onStateUpdate(nullptr);
        connection_->onPathUpdate(nullptr);
        connection_->cancel();
    }
    // The path recovery only exists once `start` has run, so a connection that was never started
    // has none to close.
    if (pathRecovery_) {
        pathRecovery_->close();
    }
}

std::optional<std::string> QUICNativeConnection::remoteHost() const {
    // Guarded by a mutex because the platform's path handler can write the host from outside the
    // executor.
    std::lock_guard lock(remoteHost_->mutex);
    return remoteHost_->value;
}

std::optional<platform::SecureBytes> QUICNativeConnection::deriveExporter(
    std::string_view label, const olvista::UUID& identifier) const {
    if (!connection_) {
        return std::nullopt;
    }
    // Zero-filled until `exporterContext` succeeds. If that call throws, no exporter is derived at
    // all.
    std::array<std::uint8_t, 16> context{};
    try {
        context = olvista::QUICSessionAuthentication::exporterContext(identifier);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return exportKeyingMaterial(*connection_, label, context);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

asio::awaitable<void> QUICNativeConnection::start(Body body) {
    // Keeps the connection alive for the whole coroutine, including teardown.
    auto self = shared_from_this();
    // A connection runs at most once. A second start, or a start after clean-up dropped the
    // platform connection, fails as invalidConfiguration.
    if (didRun_ || !connection_) {
        failWith(Code::invalidConfiguration);
    }
    didRun_ = true;
    pathRecovery_ = QUICNativePathRecovery::make(executor_);
    installHandlers();

    std::exception_ptr failure;
    try {
        co_await runPhase(std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    // Maps how the run phase ended to a recorded code: no exception gives closed, a cancellation
    // gives cancelled, anything else gives connectionFailed.
    if (!failure) {
        record(Code::closed);
    } else if (isCancellationError(failure)) {
        record(Code::cancelled);
    } else {
        record(Code::connectionFailed);
    }
    // Teardown runs to its end even when the starting task was cancelled.
    co_await asio::this_coro::reset_cancellation_state();
    // Clean-up waits until every child stream has been released, so no stream still in use loses
    // its handlers or exporter.
    co_await state_->waitUntilChildStreamsReleased();

    pathRecovery_->close();
    record(Code::closed);
    exporterBytes_.reset();
    admissionExporterBytes_.reset();
    transferHandler_ = nullptr;
    admissionProgressHandler_ = nullptr;
    mediaHandler_ = nullptr;
    priorityHandler_ = nullptr;
    datagramFlow_ = nullptr;
    usableDatagramByteCount_.reset();
    // Moving out of `connection_` leaves the member null. The destructor then skips its own
    // cancel, and the handlers are detached before the cancel.
    auto connection = std::move(connection_);
    connection_.reset();
    connection->onStateUpdate(nullptr);
    connection->onPathUpdate(nullptr);
    connection->cancel();
    // The failure is rethrown only after clean-up is complete, so a caller catching it always sees
    // a closed connection.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICNativeConnection::pump() {
    // Local copies of the shared pointers keep the loop independent of the members, which `start`
    // clears during clean-up.
    auto connection = connection_;
    auto queue = inboundStreamQueue_;
    auto state = state_;
    try {
        for (;;) {
            auto stream = co_await connection->acceptStream();
            // A null stream means the peer will open no more streams, so the queue is finished
            // normally.
            if (!stream) {
                queue->finish();
                co_return;
            }
            // Handed over without waiting for its release: a stream held for a whole session must
            // not keep the ones behind it from arriving.
            queue->offer(std::move(stream));
        }
    } catch (...) {
        const auto terminal = state->terminalError();
        // If the connection already has a terminal error, consumers of the queue see that reason
        // rather than the accept's own exception.
        queue->finish(terminal ? transportErrorPointer(*terminal) : std::current_exception());
    }
}

asio::awaitable<void> QUICNativeConnection::runPhase(Body body) {
    if (!connection_->isStarted()) {
        connection_->start();
    }
    // The pump starts before readiness, so streams that arrive early are queued rather than left
    // unaccepted.
    auto pumpTask = platform::Task<void>::start(executor_, pump());
    platform::Task<void> bodyTask;
    std::exception_ptr failure;
    try {
        co_await waitUntilReady();
        ensureUsable();
        // A zero identifier means the session is learned later from the interactive stream's
        // header (see `readAdmissionPrefix`). A nonzero one needs its exporter now, and failing to
        // derive it is a protocol error.
        if (sessionIdentifier_ != olvista::QUICReliableStreamCodec::zeroIdentifier) {
            auto secret = deriveExporter(Identifiers::sessionExporterLabel, sessionIdentifier_);
            if (!secret) {
                failWith(Code::invalidProtocol);
            }
            exporterBytes_ = std::move(secret);
        }

        auto outcome = std::make_shared<BodyOutcome>();
        bodyTask = platform::Task<void>::start(executor_, runBody(std::move(body), outcome));
        auto watcher = watchTermination(state_);
        // In the race, index 0 is the termination watcher's error and index 1 is the body task's
        // completion.
        auto finished = bodyTask.result();
        std::variant<std::exception_ptr, std::monostate> first;
        std::exception_ptr raceError;
        try {
            first = co_await platform::firstOf(std::move(watcher), std::move(finished));
        } catch (...) {
            raceError = std::current_exception();
        }
        // A cancelled start either throws out of the race or finishes it. Both cases end the body
        // and report a cancellation error.
        const bool cancelled = co_await currentTaskIsCancelled();
        if (raceError || cancelled) {
            // The start itself was cancelled.
            record(Code::cancelled);
            bodyTask.cancel();
            co_await asio::this_coro::reset_cancellation_state();
            co_await ignoreOutcome(bodyTask);
            throw olvista::cancellationError();
        }
        if (first.index() == 1) {
            // A body that returns normally closes the connection. A body that throws is recorded
            // as cancelled and its error propagates.
            if (!outcome->error) {
                record(Code::closed);
            } else {
                record(Code::cancelled);
                std::rethrow_exception(outcome->error);
            }
        } else {
            auto terminal = std::get<0>(first);
            bodyTask.cancel();
            co_await ignoreOutcome(bodyTask);
            // When the connection ended in an orderly way but the body failed for another reason,
            // the body's error is the one reported.
            if (isOrderlyClosure(terminal) && outcome->error && !isOrderlyClosure(outcome->error)) {
                std::rethrow_exception(outcome->error);
            }
            std::rethrow_exception(terminal);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation of the start can also surface at an await above (a cancelled coroutine throws
    // at any await) and skip the paths that end the body: it is ended here then, so that it never
    // outlives the start.
    if (!bodyTask.isFinished()) {
        if (isCancellationError(failure)) {
            record(Code::cancelled);
        }
        bodyTask.cancel();
    }
    // The pump is always cancelled here. Cancellation is then reset so the awaits below can
    // complete even when the start itself was cancelled.
    pumpTask.cancel();
    co_await asio::this_coro::reset_cancellation_state();
    co_await ignoreOutcome(bodyTask);
    co_await ignoreOutcome(pumpTask);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICNativeConnection::waitUntilReady() {
    auto ready = state_->waitForReady();
    auto deadline = readyDeadline(configuration_.clock, configuration_.readyTimeout, state_);
    // The deadline throws deadlineExceeded if readiness does not arrive within `readyTimeout`.
    co_await platform::firstOf(std::move(ready), std::move(deadline));
}

bool QUICNativeConnection::pathIsCurrent() const {
    const auto path = state_->currentPath();
    // False when the connection is gone, when no path is known yet, or when the configured policy
    // rejects the current path.
    return connection_ && path && configuration_.pathPolicy(*path);
}

// Checks, in order: authority, terminal error, readiness, path. A lost authority or an unusable
// path is recorded in the state, so it becomes the connection's terminal reason. Not being ready
// yet only throws.
void QUICNativeConnection::ensureUsable() {
    if (!configuration_.authorityIsCurrent()) {
        record(Code::cancelled);
        failWith(Code::cancelled);
    }
    if (const auto terminal = state_->terminalError()) {
        failWith(*terminal);
    }
    if (!state_->isReady()) {
        failWith(Code::notReady);
    }
    if (!pathIsCurrent()) {
        record(Code::pathUnavailable);
        failWith(Code::pathUnavailable);
    }
}

}  // namespace kestrand
