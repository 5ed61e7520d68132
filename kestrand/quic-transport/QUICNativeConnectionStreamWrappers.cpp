/*
 * Builds the transports that a native QUIC connection hands out for one stream: a transfer stream,
 * or the interactive session byte stream. Each transport is given closures that send, receive,
 * release and check whether the stream is still current, all working through the shared connection
 * state. Each stream's registration then gets a cancel handler that reaches the new transport only
 * through weak pointers. If that handler cannot be installed, the new transport is cancelled
 * before the error is rethrown.
 */
#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "kestrand/quic-transport/QUICNativeStreamTransport.hpp"

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;

asio::awaitable<QUICNativeStreamReceive> receiveFromStream(std::shared_ptr<platform::QuicStream> stream,
                                                           std::size_t maximum) {
    // Asks for at least one byte and at most `maximum`; the chunk's completion flag becomes the
    // receive's end-of-stream marker.
    auto chunk = co_await stream->receive(1, maximum);
    co_return QUICNativeStreamReceive{std::move(chunk.bytes), chunk.isComplete};
}

asio::awaitable<void> sendOnStream(std::shared_ptr<platform::QuicStream> stream,
                                   std::vector<std::uint8_t> bytes) {
    // Interactive sends never finish the stream, and no admission or currency check happens on
    // this path.
    co_await stream->send(std::move(bytes), false);
}

// A stream stays current while its connection has not ended, the authority behind it holds and the
// connection's path passes the policy.
std::function<bool()> streamIsCurrent(std::shared_ptr<QUICNativeConnectionState> state,
                                      std::function<bool()> authority,
                                      std::function<bool(const platform::NetPath&)> policy) {
    // The checks run on every call, so a stream that was current can later report false.
    return [state = std::move(state), authority = std::move(authority), policy = std::move(policy)] {
        // A terminal error or a lapsed authority answers before the path is even read.
        if (state->terminalError() || !authority()) {
            return false;
        }
        const auto path = state->currentPath();
        // No known path yet counts as not current.
        return path && policy(*path);
    };
}

asio::awaitable<void> sendOnTransferStream(std::shared_ptr<QUICNativeConnectionState> state,
                                           std::shared_ptr<platform::QuicStream> stream,
                                           QUICNativeConnectionState::StreamIdentifier registration,
                                           bool sendsWithoutBulkAdmission, std::function<bool()> isCurrent,
                                           std::vector<std::uint8_t> bytes, bool isComplete) {
    // Bulk sends park on the outbound admission gate first; streams allowed to skip it go straight
    // to the checks.
    if (!sendsWithoutBulkAdmission) {
        co_await state->outboundAdmission()->waitForBulkAdmission();
    }
    // Checked after the wait, because authentication, termination or the path may have changed
    // while parked.
    state->requireAuthenticated();
    if (!isCurrent()) {
        failWith(Code::pathUnavailable);
    }
    co_await stream->send(std::move(bytes), isComplete);
    // After the final write the stream is handed to the connection state under its registration.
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
    // One closure serves both the send path and the transport's own currency check.
    std::function<bool()> isCurrent =
        streamIsCurrent(state, configuration_.authorityIsCurrent, configuration_.pathPolicy);
    QUICTransferStreamTransport::Implementations implementations;
    implementations.send = [state, stream, registration, sendsWithoutBulkAdmission, isCurrent](
                               std::vector<std::uint8_t> bytes, bool isComplete) {
        return sendOnTransferStream(state, stream, registration, sendsWithoutBulkAdmission, isCurrent,
                                    std::move(bytes), isComplete);
    };
    implementations.receive = [stream](std::size_t maximum) { return receiveFromStream(stream, maximum); };
    // Only when asked does release drop the registration; otherwise the registration is left as it
    // is.
    if (releasesStreamOnRelease) {
        implementations.release = [state, registration] { state->releaseStream(registration); };
    }
    implementations.isCurrent = isCurrent;
    // Each transfer stream gets its own fresh probe session lifetime.
    auto transport = QUICTransferStreamTransport::make(executor_, QUICProbeSessionLifetime::make(),
                                                       std::move(implementations));
    // Weak pointers keep the handler, which is stored in the state, from holding the transport and
    // stream alive while the transport's closures hold the state.
    std::weak_ptr<QUICTransferStreamTransport> weakTransport = transport;
    std::weak_ptr<platform::QuicStream> weakStream = stream;
    try {
        // Replaces whatever handler the registration already carries.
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
        // Without an installed handler the transport could not be cancelled through the state, so
        // it is cancelled here before rethrowing.
        transport->cancel();
        throw;
    }
    return transport->makeStream();
}

std::shared_ptr<SessionByteTransport> QUICNativeConnection::makeInteractiveTransport(
    std::shared_ptr<platform::QuicStream> stream, QUICNativeConnectionState::StreamIdentifier registration,
    std::vector<std::uint8_t> initialBytes, std::function<void()> onClose) {
    ensureUsable();
    // Unlike transfer streams, this requires a live platform connection.
    if (!connection_) {
        failWith(Code::closed);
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
    // Cancel always releases the registration first; with `onClose` the connection lives on,
    // without it the whole connection ends as cancelled.
    implementations.cancel = [state, registration, onClose] {
        state->releaseStream(registration);
        if (onClose) {
            onClose();
        } else {
            state->terminate(Code::cancelled);
        }
    };
    // The network error's own mapped code is used only while the authority holds and the error is
    // not operation_canceled; anything else ends the connection as cancelled.
    implementations.onFailure = [state, authority](const platform::NetError& error) {
        if (authority() && !isPlatformError(error, std::errc::operation_canceled)) {
            state->terminate(nativeErrorFromNetwork(error).code);
        } else {
            state->terminate(Code::cancelled);
        }
    };
    implementations.isCurrent = streamIsCurrent(state, authority, configuration_.pathPolicy);
    // Bytes already read from the stream are served before the first real receive.
    implementations.initialReceiveBytes = std::move(initialBytes);
    auto transport = QUICNativeStreamTransport::make(executor_, std::move(implementations));
    std::weak_ptr<QUICNativeStreamTransport> weakTransport = transport;
    // Set, not replaced as for the transfer streams: the interactive stream is no child stream and
    // has no handler yet.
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

}  // namespace kestrand
