/*
 * Keeps at most one transport receive in flight and routes each chunk according to the phase.
 * scheduleReceive tags each receive with a fresh identifier. The transport callback starts
 * handleReceive on the executor, and receiveDidComplete drops any completion whose identifier is
 * no longer current. Chunks go to handshakeStep while authenticating and to deliverControlBytes
 * once authenticated, and an end of stream or an empty read ends the connection.
 * receiveDidComplete calls scheduleReceive at its end, so reading goes on until the phase or one
 * of the flags stops it.
 */
#include "kestrand/quic-session/QUICInteractiveConnection.hpp"

namespace kestrand {

// The receive path: one receive in flight at a time, its chunk going to the handshake until the
// client is authenticated and then to the control decoder, whose messages reach the owner in order.

void QUICInteractiveConnection::scheduleReceive() {
    // Any one of the identifier, the processing flag or the delivery flag stops a second receive
    // from starting alongside the current one.
    if ((phase_ != Phase::authenticating && phase_ != Phase::authenticated) || receiveIdentifier_ ||
        receiveIsProcessing_ || authenticationIsDelivering_ || !ensureCurrent(!closeWasSubmitted_, true)) {
        return;
    }
    const std::uint64_t identifier = ++nextIdentifier_;
    receiveIdentifier_ = identifier;
    std::weak_ptr<QUICInteractiveConnection> weak = weak_from_this();
    auto executor = executor_;
    // The callback holds only a weak reference, so bytes that arrive after the connection is gone
    // are dropped. Handling runs as a task on the executor, not inline in the callback.
    transport_->receive([weak, executor, identifier](std::optional<std::vector<std::uint8_t>> bytes,
                                                     bool isComplete,
                                                     std::optional<platform::NetError> error) {
        auto connection = weak.lock();
        if (!connection) {
            return;
        }
        platform::Task<void>::start(executor, handleReceive(std::move(connection), std::move(bytes),
                                                            isComplete, std::move(error), identifier));
    });
}

asio::awaitable<void> QUICInteractiveConnection::handleReceive(
    std::shared_ptr<QUICInteractiveConnection> self, std::optional<std::vector<std::uint8_t>> bytes,
    bool isComplete, std::optional<platform::NetError> error, std::uint64_t identifier) {
    co_await self->receiveDidComplete(std::move(bytes), isComplete, std::move(error), identifier);
}

asio::awaitable<void> QUICInteractiveConnection::receiveDidComplete(
    std::optional<std::vector<std::uint8_t>> bytes, bool isComplete, std::optional<platform::NetError> error,
    std::uint64_t identifier) {
    // A completion for a receive that is no longer current, or one that arrives after finish, is
    // ignored.
    if (receiveIdentifier_ != identifier || phase_ == Phase::finished) {
        co_return;
    }
    auto self = shared_from_this();
    receiveIdentifier_.reset();
    if (error) {
        // A transport error ends the connection, converted through an exception pointer into the
        // connection's error type.
        finish(QUICInteractiveConnectionError::from(std::make_exception_ptr(*error)));
        co_return;
    }
    if (!ensureCurrent(!closeWasSubmitted_, true)) {
        co_return;
    }
    // The flag stops the scheduleReceive calls made inside handshakeStep and becomeAuthenticated
    // from starting a receive while this chunk is still being handled. The call at the end starts
    // the next receive.
    receiveIsProcessing_ = true;
    const bool isEmpty = !bytes || bytes->empty();
    bool checkEnd = true;
    if (!isEmpty) {
        // An oversized chunk ends the connection before any decoding happens.
        if (bytes->size() > maximumReceiveByteCount) {
            finish(errorOf(Code::resourceLimitExceeded));
            checkEnd = false;
        } else if (phase_ == Phase::authenticated) {
            co_await deliverControlBytes(*bytes);
        } else if (phase_ == Phase::authenticating) {
            const bool goesOn = co_await handshakeStep(*bytes);
            // A false result means the handshake already ended the connection, so the end checks
            // are skipped.
            checkEnd = goesOn;
        } else {
            // A chunk that arrives while awaiting admission or sending the host completion is a
            // protocol violation.
            finish(errorOf(Code::protocolViolation));
            checkEnd = false;
        }
    }
    // A completed stream after authentication closes the session and finishes with closed, and
    // before authentication it counts as connectionFailed. An empty read on a stream that is not
    // complete also counts as failed.
    if (checkEnd && phase_ != Phase::finished && ensureCurrent(!closeWasSubmitted_, true)) {
        if (isComplete) {
            if (phase_ == Phase::authenticated && session_) {
                try {
                    session_->finish(generation_);
                    finish(errorOf(Code::closed));
                } catch (...) {
                    finish(errorOf(Code::protocolViolation));
                }
            } else {
                finish(errorOf(Code::connectionFailed));
            }
        } else if (isEmpty) {
            finish(errorOf(Code::connectionFailed));
        }
    }
    receiveIsProcessing_ = false;
    scheduleReceive();
}

// session_->receive decodes from offset and reports how many bytes it consumed. Each step must
// consume at least one byte and no more than remain, or the loop could spin or run past the chunk.
// For example, a 10-byte chunk consumed as 4 and then 6 takes two iterations.
asio::awaitable<void> QUICInteractiveConnection::deliverControlBytes(const std::vector<std::uint8_t>& chunk) {
    auto self = shared_from_this();
    std::int64_t offset = 0;
    const auto length = static_cast<std::int64_t>(chunk.size());
    while (offset < length) {
        // The owner's handler may close or finish the connection between messages.
        if (phase_ != Phase::authenticated || !ensureCurrent(!closeWasSubmitted_, true)) {
            co_return;
        }
        if (!session_) {
            finish(errorOf(Code::protocolViolation));
            co_return;
        }
        olvista::QUICInteractiveReceiveResult result;
        try {
            result = session_->receive(chunk, offset, generation_);
        } catch (...) {
            finish(errorOf(Code::protocolViolation));
            co_return;
        }
        if (result.consumedByteCount < 1 || result.consumedByteCount > length - offset) {
            finish(errorOf(Code::protocolViolation));
            co_return;
        }
        offset += result.consumedByteCount;
        if (result.message && callbacks_.onControl) {
            // A local copy keeps the handler alive across the await even if callbacks_ changes
            // meanwhile.
            auto onControl = callbacks_.onControl;
            co_await onControl(std::move(*result.message));
        }
    }
}

// Drains messages the session already holds without new input, until it reports no pending bytes.
asio::awaitable<void> QUICInteractiveConnection::deliverPendingControlMessages() {
    auto self = shared_from_this();
    while (phase_ == Phase::authenticated && session_) {
        if (!session_->hasPendingBytes() || !ensureCurrent(!closeWasSubmitted_, true)) {
            co_return;
        }
        std::optional<olvista::QUICControlMessage> message;
        try {
            message = session_->receivePending(generation_);
        } catch (...) {
            finish(errorOf(Code::protocolViolation));
            co_return;
        }
        if (message && callbacks_.onControl) {
            auto onControl = callbacks_.onControl;
            co_await onControl(std::move(*message));
        }
    }
}

}  // namespace kestrand
