#include "kestrand/quic-transport/QUICNativeConnection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "kestrand/quic-transport/QUICNativeStreamTransport.hpp"
#include "kestrand/quic-transport/ReadExactly.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"
#include "olvista/quic-session/QUICSessionEstablishmentLimits.hpp"
#include "platform/async/FirstOf.hpp"

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;
using olvista::QUICStreamKind;
using olvista::QUICStreamOpener;
namespace Identifiers = olvista::ProtocolIdentifiers::QUIC;

[[noreturn]] void fail(Code code) {
    throw QUICNativeTransportError(code);
}

std::exception_ptr errorPtr(Code code) {
    return std::make_exception_ptr(QUICNativeTransportError(code));
}

constexpr std::uint16_t tls13 = 0x0304;
constexpr std::uint64_t streamWindow = 65'536;
constexpr std::uint64_t channelCount = olvista::QUICReliableStreamLimits::maximumChannelCount;

std::optional<platform::SecureBytes> deriveExporter(
    const std::shared_ptr<platform::QuicConnection>& connection, std::string_view label,
    const olvista::UUID& identifier) {
    if (!connection) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> context{};
    try {
        context = olvista::QUICSessionAuthentication::exporterContext(identifier);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return QUICNativeConnection::exportKeyingMaterial(*connection, label, context);
}

// The outcome of the connection body, kept after its task ended.
struct BodyOutcome {
    bool done = false;
    std::exception_ptr error;
};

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
    co_return errorPtr(Code::closed);
}

asio::awaitable<void> readyDeadline(olvista::ProtocolClock clock, std::chrono::nanoseconds timeout,
                                    std::shared_ptr<QUICNativeConnectionState> state) {
    co_await clock.sleep(timeout);
    state->terminate(Code::deadlineExceeded);
    fail(Code::deadlineExceeded);
}

// Waits until `task` has ended, whatever it ended with. Every caller has cancelled the task and
// must not end before it: a cancellation of the waiting coroutine does not cut the wait short, or
// the task would run on unowned, parked on waits nobody completes once its owner is gone, and keep
// the connection and everything its frames captured.
asio::awaitable<void> ignoreOutcome(platform::Task<void> task) {
    while (!task.isFinished()) {
        try {
            co_await asio::this_coro::reset_cancellation_state();
            auto finished = task.result();
            co_await std::move(finished);
        } catch (...) {
        }
    }
}

asio::awaitable<QUICNativeStreamReceive> receiveFromStream(std::shared_ptr<platform::QuicStream> stream,
                                                           std::size_t maximum) {
    auto chunk = co_await stream->receive(1, maximum);
    co_return QUICNativeStreamReceive{std::move(chunk.bytes), chunk.isComplete};
}

asio::awaitable<void> sendOnStream(std::shared_ptr<platform::QuicStream> stream,
                                   std::vector<std::uint8_t> bytes) {
    co_await stream->send(std::move(bytes), false);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options, exporter, construction

platform::QuicOptions QUICNativeConnection::makeQUICOptions() {
    platform::QuicOptions options;
    options.alpn = {std::string(Identifiers::applicationProtocol)};
    options.initialMaxBidirectionalStreams = channelCount;
    options.initialMaxUnidirectionalStreams = channelCount;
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
    if (connection.negotiatedTlsVersion() != tls13 || connection.earlyDataAccepted()) {
        return std::nullopt;
    }
    auto secret = connection.exportKeyingMaterial(label, context,
                                                  olvista::QUICSessionAuthentication::exporterByteCount);
    if (!secret || secret->size() != olvista::QUICSessionAuthentication::exporterByteCount) {
        return std::nullopt;
    }
    return secret;
}

bool QUICNativeConnection::isOrderlyClosure(const std::exception_ptr& error) {
    if (isCancellationError(error)) {
        return true;
    }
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
    if (pathRecovery_) {
        pathRecovery_->close();
    }
}

std::optional<std::string> QUICNativeConnection::remoteHost() const {
    std::lock_guard lock(remoteHost_->mutex);
    return remoteHost_->value;
}

// ---------------------------------------------------------------------------------------------
// Platform handlers

void QUICNativeConnection::installHandlers() {
    auto state = state_;
    auto recovery = pathRecovery_;
    auto authority = configuration_.authorityIsCurrent;
    auto policy = configuration_.pathPolicy;
    auto clock = configuration_.clock;
    auto remoteHost = remoteHost_;
    auto keepalive = configuration_.keepalive;
    auto peerAuthenticationFailed = configuration_.peerAuthenticationFailed;
    std::weak_ptr<platform::QuicConnection> weakConnection = connection_;
    std::weak_ptr<QUICNativeConnectionState> weakState = state_;

    auto report = [state, recovery, clock, weakState](const char* /*reason*/) {
        if (state->terminalError()) {
            return;
        }
        recovery->arm(clock, pathRecoveryWindow, [weakState] {
            if (auto s = weakState.lock(); s && !s->terminalError()) {
                s->terminate(Code::pathUnavailable);
            }
        });
    };
    auto currentPath = [weakConnection]() -> std::optional<platform::NetPath> {
        auto connection = weakConnection.lock();
        return connection ? connection->currentPath() : std::nullopt;
    };

    connection_->onStateUpdate([=](const platform::QuicConnection::State& update) {
        using Kind = platform::QuicConnection::State::Kind;
        switch (update.kind) {
            case Kind::setup:
            case Kind::preparing:
                return;
            case Kind::waiting: {
                const auto path = currentPath();
                if (update.error && isPlatformError(*update.error, std::errc::operation_canceled)) {
                    state->terminate(Code::cancelled);
                } else if ((update.error && isPermissionDenied(*update.error)) ||
                           isLocalNetworkDenied(path)) {
                    state->terminate(Code::permissionDenied);
                } else if (state->isReady() && !pathIsSatisfied(path)) {
                    report("waiting");
                }
                return;
            }
            case Kind::failed:
                if (!authority()) {
                    state->terminate(Code::cancelled);
                } else if (peerAuthenticationFailed && peerAuthenticationFailed()) {
                    state->terminate(Code::authenticationFailed);
                } else if (update.error) {
                    state->terminate(nativeErrorFromNetwork(*update.error).code);
                } else {
                    state->terminate(Code::connectionFailed);
                }
                return;
            case Kind::cancelled:
                state->terminate(Code::cancelled);
                return;
            case Kind::ready:
                break;
        }
        // Readiness.
        if (!authority()) {
            state->terminate(Code::cancelled);
            return;
        }
        auto connection = weakConnection.lock();
        const auto path = currentPath();
        if (!path || !policy(*path)) {
            state->terminate(isLocalNetworkDenied(path) ? Code::permissionDenied : Code::pathUnavailable);
            return;
        }
        const auto alpn = connection ? connection->negotiatedAlpn() : std::nullopt;
        if (!alpn || *alpn != Identifiers::applicationProtocol) {
            state->terminate(Code::invalidProtocol);
            return;
        }
        if (auto remote = connection->remoteEndpoint()) {
            std::lock_guard lock(remoteHost->mutex);
            remoteHost->value = remote->address().to_string();
        }
        if (keepalive) {
            connection->setKeepAlive(*keepalive);
        }
        state->updatePath(*path);
        state->markReady();
        if (pathIsSatisfied(path)) {
            recovery->cancel();
        } else {
            report("readyUnsatisfied");
        }
    });

    connection_->onPathUpdate([=](const platform::NetPath& path) {
        state->updatePath(path);
        if (!authority()) {
            state->terminate(Code::cancelled);
        } else if (isLocalNetworkDenied(path)) {
            state->terminate(Code::permissionDenied);
        } else if (policy(path)) {
            if (pathIsSatisfied(path)) {
                recovery->cancel();
            } else if (state->isReady()) {
                report("pathUnsatisfied");
            }
        } else if (state->isReady() && path.usesInterfaceType(platform::InterfaceType::cellular)) {
            report("cellularHandover");
        } else {
            state->terminate(Code::pathUnavailable);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

asio::awaitable<void> QUICNativeConnection::start(Body body) {
    auto self = shared_from_this();
    if (didRun_ || !connection_) {
        fail(Code::invalidConfiguration);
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
    if (!failure) {
        record(Code::closed);
    } else if (isCancellationError(failure)) {
        record(Code::cancelled);
    } else {
        record(Code::connectionFailed);
    }
    // Teardown runs to its end even when the starting task was cancelled.
    co_await asio::this_coro::reset_cancellation_state();
    co_await state_->waitUntilChildStreamsReleased();

    pathRecovery_->close();
    record(Code::closed);
    exporterBytes_.reset();
    admissionExporterBytes_.reset();
    transferHandler_ = nullptr;
    mediaHandler_ = nullptr;
    priorityHandler_ = nullptr;
    datagramFlow_ = nullptr;
    usableDatagramByteCount_.reset();
    auto connection = std::move(connection_);
    connection_.reset();
    connection->onStateUpdate(nullptr);
    connection->onPathUpdate(nullptr);
    connection->cancel();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICNativeConnection::pump() {
    auto connection = connection_;
    auto queue = inboundStreamQueue_;
    auto state = state_;
    try {
        for (;;) {
            auto stream = co_await connection->acceptStream();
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
        queue->finish(terminal ? errorPtr(*terminal) : std::current_exception());
    }
}

asio::awaitable<void> QUICNativeConnection::runPhase(Body body) {
    if (!connection_->isStarted()) {
        connection_->start();
    }
    auto pumpTask = platform::Task<void>::start(executor_, pump());
    platform::Task<void> bodyTask;
    std::exception_ptr failure;
    try {
        co_await waitUntilReady();
        ensureUsable();
        if (sessionIdentifier_ != olvista::QUICReliableStreamCodec::zeroIdentifier) {
            auto secret = deriveExporter(connection_, Identifiers::sessionExporterLabel, sessionIdentifier_);
            if (!secret) {
                fail(Code::invalidProtocol);
            }
            exporterBytes_ = std::move(secret);
        }

        auto outcome = std::make_shared<BodyOutcome>();
        bodyTask = platform::Task<void>::start(executor_, runBody(std::move(body), outcome));
        auto watcher = watchTermination(state_);
        auto finished = bodyTask.result();
        std::variant<std::exception_ptr, std::monostate> first;
        std::exception_ptr raceError;
        try {
            first = co_await platform::firstOf(std::move(watcher), std::move(finished));
        } catch (...) {
            raceError = std::current_exception();
        }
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
    co_await platform::firstOf(std::move(ready), std::move(deadline));
}

bool QUICNativeConnection::pathIsCurrent() const {
    const auto path = state_->currentPath();
    return connection_ && path && configuration_.pathPolicy(*path);
}

void QUICNativeConnection::ensureUsable() {
    if (!configuration_.authorityIsCurrent()) {
        record(Code::cancelled);
        fail(Code::cancelled);
    }
    if (const auto terminal = state_->terminalError()) {
        fail(*terminal);
    }
    if (!state_->isReady()) {
        fail(Code::notReady);
    }
    if (!pathIsCurrent()) {
        record(Code::pathUnavailable);
        fail(Code::pathUnavailable);
    }
}

// ---------------------------------------------------------------------------------------------
// Handlers and outbound streams

void QUICNativeConnection::setHandler(QUICStreamOpener localRole, StreamHandler& slot,
                                      StreamHandler handler) {
    ensureUsable();
    if ((localRole_ && *localRole_ != localRole) || slot) {
        fail(Code::invalidConfiguration);
    }
    localRole_ = localRole;
    slot = std::move(handler);
}

void QUICNativeConnection::setTransferHandler(QUICStreamOpener localRole, StreamHandler handler) {
    setHandler(localRole, transferHandler_, std::move(handler));
}

void QUICNativeConnection::setMediaHandler(QUICStreamOpener localRole, StreamHandler handler) {
    setHandler(localRole, mediaHandler_, std::move(handler));
}

void QUICNativeConnection::setPriorityHandler(QUICStreamOpener localRole, StreamHandler handler) {
    setHandler(localRole, priorityHandler_, std::move(handler));
}

void QUICNativeConnection::requireReadyForStreams(bool forDatagrams) {
    ensureUsable();
    state_->requireAuthenticated();
    if (!connection_) {
        fail(forDatagrams ? Code::closed : Code::invalidConfiguration);
    }
}

asio::awaitable<QUICTransferStream> QUICNativeConnection::openTransferStream(
    olvista::QUICStreamHeader header) {
    requireReadyForStreams(false);
    if (!localRole_ || header.kind() != QUICStreamKind::transfer || header.opener() != *localRole_ ||
        header.sessionIdentifier() != sessionIdentifier_) {
        fail(Code::invalidConfiguration);
    }
    const auto registration = state_->registerTransferStream();
    co_return co_await openStream(registration, false);
}

asio::awaitable<QUICTransferStream> QUICNativeConnection::openMediaStream(olvista::QUICStreamHeader header) {
    requireReadyForStreams(false);
    if (!localRole_ || *localRole_ != QUICStreamOpener::host ||
        (header.kind() != QUICStreamKind::video && header.kind() != QUICStreamKind::audio) ||
        header.opener() != QUICStreamOpener::host || header.sessionIdentifier() != sessionIdentifier_) {
        fail(Code::invalidConfiguration);
    }
    const auto registration = state_->registerMediaStream(header.kind());
    co_return co_await openStream(registration, false);
}

asio::awaitable<QUICTransferStream> QUICNativeConnection::openPriorityStream(
    olvista::QUICStreamHeader header) {
    requireReadyForStreams(false);
    if (!localRole_) {
        fail(Code::invalidConfiguration);
    }
    const bool priority = header.kind() == QUICStreamKind::priority && header.opener() == *localRole_;
    const bool bulk = header.kind() == QUICStreamKind::bulk && *localRole_ == QUICStreamOpener::host &&
                      header.opener() == *localRole_;
    if ((!priority && !bulk) || header.sessionIdentifier() != sessionIdentifier_) {
        fail(Code::invalidConfiguration);
    }
    const auto registration = state_->registerOutboundStream(header.kind());
    co_return co_await openStream(registration, priority);
}

asio::awaitable<QUICTransferStream> QUICNativeConnection::openStream(
    QUICNativeConnectionState::StreamIdentifier registration, bool sendsWithoutBulkAdmission) {
    auto self = shared_from_this();
    auto connection = connection_;
    auto opening = connection->openStream(false);
    auto child = platform::Task<std::shared_ptr<platform::QuicStream>>::start(executor_, std::move(opening));
    try {
        state_->setCancelHandler([child] { child.cancel(); }, registration);
    } catch (...) {
        child.cancel();
        state_->releaseStream(registration);
        throw;
    }
    std::shared_ptr<platform::QuicStream> stream;
    try {
        stream = co_await child.result();
    } catch (...) {
        // The caller was cancelled or the platform failed: the registration is given back at once.
        child.cancel();
        state_->releaseStream(registration);
        throw;
    }
    try {
        ensureUsable();
        co_return makeTransferStream(stream, registration, true, sendsWithoutBulkAdmission);
    } catch (...) {
        stream->cancel();
        state_->releaseStream(registration);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Stream wrappers

namespace {

// A stream stays current while its connection has not ended, the authority behind it holds and the
// connection's path passes the policy.
std::function<bool()> streamIsCurrent(std::shared_ptr<QUICNativeConnectionState> state,
                                      std::function<bool()> authority,
                                      std::function<bool(const platform::NetPath&)> policy) {
    return [state = std::move(state), authority = std::move(authority), policy = std::move(policy)] {
        if (state->terminalError() || !authority()) {
            return false;
        }
        const auto path = state->currentPath();
        return path && policy(*path);
    };
}

asio::awaitable<void> sendOnTransferStream(std::shared_ptr<QUICNativeConnectionState> state,
                                           std::shared_ptr<platform::QuicStream> stream,
                                           QUICNativeConnectionState::StreamIdentifier registration,
                                           bool sendsWithoutBulkAdmission, std::function<bool()> isCurrent,
                                           std::vector<std::uint8_t> bytes, bool isComplete) {
    if (!sendsWithoutBulkAdmission) {
        co_await state->outboundAdmission()->waitForBulkAdmission();
    }
    state->requireAuthenticated();
    if (!isCurrent()) {
        fail(Code::pathUnavailable);
    }
    co_await stream->send(std::move(bytes), isComplete);
    if (isComplete) {
        state->retainCompletedSendStream(stream, registration);
    }
}

}  // namespace

QUICTransferStream QUICNativeConnection::makeTransferStream(
    std::shared_ptr<platform::QuicStream> stream, QUICNativeConnectionState::StreamIdentifier registration,
    bool releasesStreamOnRelease, bool sendsWithoutBulkAdmission) {
    ensureUsable();
    auto state = state_;
    std::function<bool()> isCurrent =
        streamIsCurrent(state, configuration_.authorityIsCurrent, configuration_.pathPolicy);
    QUICTransferStreamTransport::Implementations implementations;
    implementations.send = [state, stream, registration, sendsWithoutBulkAdmission, isCurrent](
                               std::vector<std::uint8_t> bytes, bool isComplete) {
        return sendOnTransferStream(state, stream, registration, sendsWithoutBulkAdmission, isCurrent,
                                    std::move(bytes), isComplete);
    };
    implementations.receive = [stream](std::size_t maximum) { return receiveFromStream(stream, maximum); };
    if (releasesStreamOnRelease) {
        implementations.release = [state, registration] { state->releaseStream(registration); };
    }
    implementations.isCurrent = isCurrent;
    auto transport = QUICTransferStreamTransport::make(executor_, QUICProbeSessionLifetime::make(),
                                                       std::move(implementations));
    std::weak_ptr<QUICTransferStreamTransport> weakTransport = transport;
    std::weak_ptr<platform::QuicStream> weakStream = stream;
    try {
        state_->replaceCancelHandler(
            [weakTransport, weakStream] {
                // Resetting the stream ends its pending reads and writes at once and gives back the
                // connection credit of whatever the peer sent and nobody read.
                if (auto s = weakStream.lock()) {
                    s->cancel();
                }
                if (auto t = weakTransport.lock()) {
                    t->cancel();
                }
            },
            registration);
    } catch (...) {
        transport->cancel();
        throw;
    }
    return transport->makeStream();
}

std::shared_ptr<SessionByteTransport> QUICNativeConnection::makeInteractiveTransport(
    std::shared_ptr<platform::QuicStream> stream, QUICNativeConnectionState::StreamIdentifier registration,
    std::vector<std::uint8_t> initialBytes, std::function<void()> onClose) {
    ensureUsable();
    if (!connection_) {
        fail(Code::closed);
    }
    auto state = state_;
    auto authority = configuration_.authorityIsCurrent;
    QUICNativeStreamTransport::Implementations implementations;
    implementations.endpointDescription = "QUIC interactive stream";
    implementations.currentPath = [state] { return state->currentPath(); };
    implementations.send = [stream](std::vector<std::uint8_t> bytes) {
        return sendOnStream(stream, std::move(bytes));
    };
    implementations.receive = [stream](std::size_t maximum) { return receiveFromStream(stream, maximum); };
    implementations.cancel = [state, registration, onClose] {
        state->releaseStream(registration);
        if (onClose) {
            onClose();
        } else {
            state->terminate(Code::cancelled);
        }
    };
    implementations.onFailure = [state, authority](const platform::NetError& error) {
        if (authority() && !isPlatformError(error, std::errc::operation_canceled)) {
            state->terminate(nativeErrorFromNetwork(error).code);
        } else {
            state->terminate(Code::cancelled);
        }
    };
    implementations.isCurrent = streamIsCurrent(state, authority, configuration_.pathPolicy);
    implementations.initialReceiveBytes = std::move(initialBytes);
    auto transport = QUICNativeStreamTransport::make(executor_, std::move(implementations));
    std::weak_ptr<QUICNativeStreamTransport> weakTransport = transport;
    try {
        state_->setCancelHandler(
            [weakTransport] {
                if (auto t = weakTransport.lock()) {
                    t->cancel();
                }
            },
            registration);
    } catch (...) {
        transport->cancel();
        throw;
    }
    return std::make_shared<SessionByteTransport>(transport->makeSessionByteTransport());
}

// ---------------------------------------------------------------------------------------------
// First streams, admission and inbound streams

QUICDirectStreamClaim QUICNativeConnection::claimInboundStream() {
    try {
        return directAdmissionPhase_.claim();
    } catch (const QUICNativeTransportError& e) {
        record(e.code);
        throw;
    }
}

platform::SecureBytes QUICNativeConnection::admissionExporter(const olvista::UUID& requestIdentifier) {
    if (admissionExporterBytes_) {
        fail(Code::invalidProtocol);
    }
    auto secret = deriveExporter(connection_, Identifiers::admissionExporterLabel, requestIdentifier);
    if (!secret) {
        fail(Code::invalidProtocol);
    }
    admissionExporterBytes_ = secret->copy();
    return std::move(*secret);
}

asio::awaitable<void> QUICNativeConnection::answerAdmissionStream(
    std::shared_ptr<platform::QuicStream> stream, std::shared_ptr<QUICNativeFirstStreamAdmission> firstStream,
    AdmissionAnswer answer) {
    auto self = shared_from_this();
    ensureUsable();
    if (!stream->isBidirectional()) {
        record(Code::invalidProtocol);
        fail(Code::invalidProtocol);
    }
    const auto registration = state_->registerStream();
    std::optional<QUICDirectAdmissionPrefix> prefix;
    try {
        auto headerBytes = co_await readExactly(olvista::QUICDirectAdmissionHeader::byteCount, stream);
        std::optional<olvista::QUICDirectAdmissionHeader> header;
        try {
            header = olvista::QUICDirectAdmissionHeader::decode(headerBytes);
        } catch (const std::exception&) {
            fail(Code::invalidProtocol);
        }
        auto body = co_await readExactly(header->bodyByteCount(), stream);
        prefix = QUICDirectAdmissionPrefix{*header, std::move(body)};
        state_->releaseStream(registration);
        firstStream->admit();
        ensureUsable();
    } catch (...) {
        state_->releaseStream(registration);
        record(Code::invalidProtocol);
        stream->cancel();
        throw;
    }
    auto secret = admissionExporter(prefix->header.requestIdentifier());
    auto answering = answer(*prefix, secret);
    auto reply = co_await std::move(answering);
    if (!reply) {
        record(Code::authenticationFailed);
        fail(Code::authenticationFailed);
    }
    ensureUsable();
    try {
        directAdmissionPhase_.completeAdmission(reply->sessionIdentifier);
    } catch (...) {
        record(Code::invalidProtocol);
        throw;
    }
    co_await stream->send(std::move(reply->bytes), true);
}

asio::awaitable<std::pair<olvista::UUID, std::shared_ptr<SessionByteTransport>>>
QUICNativeConnection::readAdmissionPrefix(std::shared_ptr<platform::QuicStream> stream,
                                          std::optional<olvista::UUID> expectedSessionIdentifier) {
    auto self = shared_from_this();
    ensureUsable();
    if (!stream->isBidirectional()) {
        record(Code::invalidProtocol);
        fail(Code::invalidProtocol);
    }
    if (interactiveStreamWasOpened_) {
        record(Code::resourceLimitExceeded);
        fail(Code::resourceLimitExceeded);
    }
    const auto registration = state_->registerStream();
    interactiveStreamWasOpened_ = true;
    try {
        auto bytes = co_await readExactly(olvista::QUICReliableStreamCodec::streamHeaderByteCount, stream);
        const auto header = olvista::QUICReliableStreamCodec::decodeStreamHeader(bytes);
        if (header.kind() != QUICStreamKind::interactive ||
            (expectedSessionIdentifier && header.sessionIdentifier() != *expectedSessionIdentifier)) {
            fail(Code::invalidProtocol);
        }
        ensureUsable();
        if (sessionIdentifier_ != olvista::QUICReliableStreamCodec::zeroIdentifier || exporterBytes_) {
            fail(Code::invalidConfiguration);
        }
        auto secret =
            deriveExporter(connection_, Identifiers::sessionExporterLabel, header.sessionIdentifier());
        if (!secret) {
            fail(Code::invalidProtocol);
        }
        exporterBytes_ = std::move(secret);
        sessionIdentifier_ = header.sessionIdentifier();
        auto transport = makeInteractiveTransport(stream, registration, std::move(bytes), nullptr);
        co_return std::make_pair(sessionIdentifier_, std::move(transport));
    } catch (...) {
        state_->releaseStream(registration);
        throw;
    }
}

namespace {

asio::awaitable<std::optional<olvista::QUICStreamHeader>> headerDeadline(olvista::ProtocolClock clock,
                                                                         QUICTransferStream stream) {
    co_await clock.sleep(olvista::QUICSessionEstablishmentLimits::firstStreamTimeout);
    stream.cancel();
    fail(Code::deadlineExceeded);
}

asio::awaitable<std::optional<olvista::QUICStreamHeader>> readHeader(QUICTransferStream stream,
                                                                     olvista::UUID sessionIdentifier,
                                                                     QUICStreamOpener localRole) {
    auto reading = readStreamHeader(std::move(stream), sessionIdentifier, localRole);
    co_return co_await std::move(reading);
}

}  // namespace

asio::awaitable<void> QUICNativeConnection::acceptInboundStream(
    std::shared_ptr<platform::QuicStream> stream) {
    auto self = shared_from_this();
    try {
        ensureUsable();
    } catch (...) {
        stream->cancel();
        co_return;
    }
    // Streams nobody will read are reset, so their data gives its connection credit back.
    if (stream->isBidirectional() || !localRole_ ||
        (!transferHandler_ && !mediaHandler_ && !priorityHandler_)) {
        stream->cancel();
        co_return;
    }
    QUICNativeConnectionState::StreamIdentifier registration = 0;
    try {
        co_await state_->waitUntilAuthenticated();
        ensureUsable();
        registration = state_->registerInboundStream();
    } catch (...) {
        stream->cancel();
        co_return;
    }
    QUICTransferStream transfer;
    try {
        transfer = makeTransferStream(stream, registration, false, false);
    } catch (...) {
        stream->cancel();
        state_->releaseStream(registration);
        co_return;
    }
    std::exception_ptr failure;
    try {
        if (!localRole_) {
            fail(Code::invalidConfiguration);
        }
        auto reading = readHeader(transfer, sessionIdentifier_, *localRole_);
        auto deadline = headerDeadline(configuration_.clock, transfer);
        auto first = co_await platform::firstOf(std::move(reading), std::move(deadline));
        const auto read = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
        if (!read) {
            fail(Code::closed);
        }
        const auto header = *read;
        ensureUsable();
        state_->requireAuthenticated();
        state_->classifyInboundStream(registration, header.kind());
        const bool fromHostToClient =
            *localRole_ == QUICStreamOpener::client && header.opener() == QUICStreamOpener::host;
        StreamHandler handler;
        switch (header.kind()) {
            case QUICStreamKind::interactive:
                fail(Code::invalidProtocol);
            case QUICStreamKind::video:
            case QUICStreamKind::audio:
                if (!fromHostToClient || !mediaHandler_) {
                    fail(Code::invalidProtocol);
                }
                handler = mediaHandler_;
                break;
            case QUICStreamKind::transfer:
                if (!transferHandler_) {
                    fail(Code::invalidConfiguration);
                }
                handler = transferHandler_;
                break;
            case QUICStreamKind::priority:
                if (!priorityHandler_) {
                    fail(Code::invalidProtocol);
                }
                handler = priorityHandler_;
                break;
            case QUICStreamKind::bulk:
                if (!fromHostToClient || !priorityHandler_) {
                    fail(Code::invalidProtocol);
                }
                handler = priorityHandler_;
                break;
        }
        try {
            auto handling = handler(header, transfer);
            co_await std::move(handling);
        } catch (...) {
            stream->cancel();
            transfer.cancel();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        stream->cancel();
        transfer.cancel();
    }
    co_await asio::this_coro::reset_cancellation_state();
    auto finishing = transfer.finish();
    co_await std::move(finishing);
    state_->releaseStream(registration);
}

namespace {

// Runs two operations together and waits for both; the first error cancels the other and is thrown.
asio::awaitable<void> bothOrFirstError(asio::awaitable<void> a, asio::awaitable<void> b) {
    auto executor = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(a), asio::experimental::deferred),
        asio::co_spawn(executor, std::move(b), asio::experimental::deferred));
    auto [order, errorA, errorB] =
        co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    const auto firstError = order[0] == 0 ? errorA : errorB;
    const auto secondError = order[0] == 0 ? errorB : errorA;
    if (firstError) {
        std::rethrow_exception(firstError);
    }
    if (secondError) {
        std::rethrow_exception(secondError);
    }
}

asio::awaitable<void> firstStreamDeadline(olvista::ProtocolClock clock,
                                          std::shared_ptr<QUICNativeFirstStreamAdmission> first,
                                          std::shared_ptr<QUICNativeFirstStreamAdmission> second,
                                          std::shared_ptr<QUICNativeConnectionState> state) {
    try {
        co_await first->wait(clock);
        co_await second->wait(clock);
    } catch (...) {
        if (first->state() == QUICNativeFirstStreamAdmission::State::expired ||
            second->state() == QUICNativeFirstStreamAdmission::State::expired) {
            state->terminate(Code::deadlineExceeded);
        }
        throw;
    }
}

// The dispatcher's children: one task per arrival, and the first failure among them.
struct DispatchGroup {
    std::map<std::uint64_t, platform::Task<void>> children;
    std::exception_ptr failure;
};

using InboundQueue = QUICNativeInboundStreamQueue<std::shared_ptr<platform::QuicStream>>;
using StreamHandling = std::function<asio::awaitable<void>(std::shared_ptr<platform::QuicStream>)>;

asio::awaitable<void> handleArrival(StreamHandling handle, InboundQueue::Arrival arrival,
                                    std::shared_ptr<InboundQueue> queue,
                                    std::shared_ptr<DispatchGroup> group) {
    std::exception_ptr failure;
    try {
        auto handling = handle(arrival.element);
        co_await std::move(handling);
    } catch (...) {
        failure = std::current_exception();
    }
    queue->release(arrival.identifier);
    group->children.erase(arrival.identifier);
    if (failure && !group->failure) {
        group->failure = failure;
        // Ends the dispatcher's wait for the next arrival with this error.
        queue->finish(failure);
    }
}

asio::awaitable<void> dispatchInbound(std::shared_ptr<InboundQueue> queue, StreamHandling handle,
                                      asio::any_io_executor executor) {
    auto group = std::make_shared<DispatchGroup>();
    std::exception_ptr failure;
    try {
        for (;;) {
            auto arrival = co_await queue->next();
            if (!arrival) {
                break;
            }
            const auto identifier = arrival->identifier;
            auto body = handleArrival(handle, std::move(*arrival), queue, group);
            auto task = platform::Task<void>::start(executor, std::move(body));
            if (!task.isFinished()) {
                group->children.emplace(identifier, task);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::reset_cancellation_state();
    if (failure || group->failure) {
        for (auto& [identifier, child] : group->children) {
            child.cancel();
        }
    }
    // Every handling has returned before the dispatcher does.
    while (!group->children.empty()) {
        auto child = group->children.begin()->second;
        group->children.erase(group->children.begin());
        co_await ignoreOutcome(child);
    }
    if (group->failure) {
        std::rethrow_exception(group->failure);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

asio::awaitable<void> QUICNativeConnection::handleFirstStream(
    std::shared_ptr<platform::QuicStream> stream, std::shared_ptr<QUICNativeFirstStreamAdmission> first,
    std::shared_ptr<QUICNativeFirstStreamAdmission> second, AdmissionAnswer answer,
    InteractiveHandler onInteractive) {
    auto self = shared_from_this();
    const auto claim = claimInboundStream();
    switch (claim.kind) {
        case QUICDirectStreamClaim::Kind::admission:
            co_await answerAdmissionStream(stream, first, std::move(answer));
            co_return;
        case QUICDirectStreamClaim::Kind::interactive: {
            auto [session, transport] = co_await readAdmissionPrefix(stream, claim.sessionIdentifier);
            try {
                second->admit();
            } catch (...) {
                transport->cancel();
                throw;
            }
            std::exception_ptr failure;
            try {
                auto handling = onInteractive(session, transport);
                co_await std::move(handling);
            } catch (...) {
                failure = std::current_exception();
            }
            transport->cancel();
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return;
        }
        case QUICDirectStreamClaim::Kind::session:
            co_await acceptInboundStream(stream);
            co_return;
    }
}

asio::awaitable<void> QUICNativeConnection::waitForFirstStream(AdmissionAnswer answer,
                                                               InteractiveHandler onInteractive) {
    auto self = shared_from_this();
    ensureUsable();
    if (sessionIdentifier_ != olvista::QUICReliableStreamCodec::zeroIdentifier) {
        fail(Code::invalidConfiguration);
    }
    state_->beginAcceptingIncomingStreams();
    if (!connection_) {
        fail(Code::closed);
    }
    const auto timeout = olvista::QUICSessionEstablishmentLimits::firstStreamTimeout;
    auto first = std::make_shared<QUICNativeFirstStreamAdmission>(timeout);
    auto second = std::make_shared<QUICNativeFirstStreamAdmission>(timeout);
    std::weak_ptr<QUICNativeConnection> weak = weak_from_this();
    StreamHandling handle = [weak, first, second, answer,
                             onInteractive](std::shared_ptr<platform::QuicStream> stream) {
        return handleArrivalOf(weak, std::move(stream), first, second, answer, onInteractive);
    };
    std::exception_ptr failure;
    try {
        auto deadline = firstStreamDeadline(configuration_.clock, first, second, state_);
        auto dispatch = dispatchInbound(inboundStreamQueue_, std::move(handle), executor_);
        co_await bothOrFirstError(std::move(deadline), std::move(dispatch));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        record(isCancellationError(failure) ? Code::cancelled : Code::connectionFailed);
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICNativeConnection::handleArrivalOf(
    std::weak_ptr<QUICNativeConnection> weak, std::shared_ptr<platform::QuicStream> stream,
    std::shared_ptr<QUICNativeFirstStreamAdmission> first,
    std::shared_ptr<QUICNativeFirstStreamAdmission> second, AdmissionAnswer answer,
    InteractiveHandler onInteractive) {
    auto self = weak.lock();
    if (!self) {
        stream->cancel();
        fail(Code::closed);
    }
    co_await self->handleFirstStream(std::move(stream), std::move(first), std::move(second),
                                     std::move(answer), std::move(onInteractive));
}

// ---------------------------------------------------------------------------------------------
// Datagrams

std::size_t QUICNativeConnection::usableDatagramSize() const {
    if (!datagramFlow_) {
        return 0;
    }
    const auto frame = datagramFlow_->usableDatagramFrameSize();
    const auto path = datagramFlow_->maximumDatagramSize();
    if (frame > 0 && path > 0) {
        return std::min(frame, path);
    }
    return frame > 0 ? frame : path;
}

asio::awaitable<platform::DatagramFlow*> QUICNativeConnection::loadDatagramFlow() {
    if (datagramFlow_) {
        co_return datagramFlow_;
    }
    auto connection = connection_;
    if (!connection) {
        fail(Code::closed);
    }
    auto* flow = &connection->datagrams();
    if (flow->state() != platform::DatagramFlow::State::ready) {
        std::exception_ptr failure;
        try {
            co_await flow->establishmentReport();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (isCancellationError(failure)) {
                throw olvista::cancellationError();
            }
            fail(Code::datagramUnavailable);
        }
    }
    ensureUsable();
    if (flow->state() != platform::DatagramFlow::State::ready) {
        fail(Code::datagramUnavailable);
    }
    datagramFlow_ = flow;
    state_->takeDatagramLimitRefreshRequest();
    usableDatagramByteCount_ = usableDatagramSize();
    co_return flow;
}

asio::awaitable<platform::DatagramFlow*> QUICNativeConnection::datagramFlow() {
    auto self = shared_from_this();
    requireReadyForStreams(true);
    co_return co_await loadDatagramFlow();
}

asio::awaitable<std::size_t> QUICNativeConnection::maximumDatagramByteCount() {
    auto self = shared_from_this();
    requireReadyForStreams(true);
    co_await loadDatagramFlow();
    if (state_->takeDatagramLimitRefreshRequest() || !usableDatagramByteCount_) {
        usableDatagramByteCount_ = usableDatagramSize();
    }
    if (*usableDatagramByteCount_ == 0) {
        fail(Code::datagramUnavailable);
    }
    co_return std::min(*usableDatagramByteCount_, maximumDatagramByteCount_);
}

asio::awaitable<void> QUICNativeConnection::sendDatagram(std::vector<std::uint8_t> bytes) {
    auto self = shared_from_this();
    const auto token = co_await state_->acquireBulkDatagramSend();
    try {
        ensureUsable();
        state_->beginDatagramSend();
    } catch (...) {
        state_->releaseDatagramSend(token);
        throw;
    }
    std::exception_ptr failure;
    try {
        if (!connection_) {
            fail(Code::closed);
        }
        if (bytes.empty()) {
            throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::datagramTooSmall);
        }
        if (bytes.size() > maximumDatagramByteCount_) {
            throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::datagramTooLarge);
        }
        auto* flow = co_await loadDatagramFlow();
        if (state_->takeDatagramLimitRefreshRequest() || !usableDatagramByteCount_) {
            usableDatagramByteCount_ = usableDatagramSize();
        }
        if (*usableDatagramByteCount_ < bytes.size()) {
            throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::datagramTooLarge);
        }
        std::exception_ptr sendFailure;
        try {
            co_await flow->send(std::move(bytes));
        } catch (...) {
            sendFailure = std::current_exception();
        }
        if (sendFailure) {
            try {
                std::rethrow_exception(sendFailure);
            } catch (const platform::NetError& e) {
                if (isPlatformError(e, std::errc::message_size)) {
                    state_->requestDatagramLimitRefresh();
                    throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::datagramTooLarge);
                }
                throw;
            }
        }
        ensureUsable();
    } catch (...) {
        failure = std::current_exception();
    }
    state_->endDatagramSend();
    state_->releaseDatagramSend(token);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::unique_ptr<PulledWindowDatagramAdmission> QUICNativeConnection::registerPulledWindowDatagramSender() {
    if (state_->terminalError() || !configuration_.authorityIsCurrent()) {
        fail(Code::closed);
    }
    state_->requireAuthenticated();
    try {
        return state_->outboundAdmission()->registerPulledWindowSender();
    } catch (const QUICOutboundAdmissionGate::Failure&) {
        fail(Code::closed);
    }
}

// ---------------------------------------------------------------------------------------------
// Listener runner

namespace {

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
            fail(Code::cancelled);
        }
    }
}

}  // namespace

asio::awaitable<void> runQUICNativeListener(QUICNativeListenerParameters parameters) {
    co_await throwIfCurrentTaskCancelled();
    if (!parameters.isCurrent()) {
        fail(Code::cancelled);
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
