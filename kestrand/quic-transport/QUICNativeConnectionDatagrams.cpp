/*
 * Gives the connection access to datagrams. The platform's datagram flow is loaded once, after its
 * establishment report, and cached along with its usable size. The state can ask for that size to
 * be read again. Every send runs under a bulk datagram token from the state and is bracketed by
 * begin and end calls on the state. Sizes are checked against both the fixed 1,200-byte maximum
 * and the flow's current limit.
 */
#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;

}  // namespace

std::size_t QUICNativeConnection::usableDatagramSize() const {
    if (!datagramFlow_) {
        return 0;
    }
    const auto frame = datagramFlow_->usableDatagramFrameSize();
    const auto path = datagramFlow_->maximumDatagramSize();
    // Takes the smaller of the frame and path limits, ignoring a zero limit. For example, frame
    // 1,200 and path 1,150 give 1,150; frame 0 and path 1,150 give 1,150; both 0 give 0.
    if (frame > 0 && path > 0) {
        return std::min(frame, path);
    }
    return frame > 0 ? frame : path;
}

std::size_t QUICNativeConnection::refreshedUsableDatagramSize() {
    // Asked of the flow again after a path change, or after a send found the limit smaller.
    if (state_->takeDatagramLimitRefreshRequest() || !usableDatagramByteCount_) {
        usableDatagramByteCount_ = usableDatagramSize();
    }
    return *usableDatagramByteCount_;
}

asio::awaitable<platform::DatagramFlow*> QUICNativeConnection::loadDatagramFlow() {
    // Once loaded, the flow is returned without waiting or checking again.
    if (datagramFlow_) {
        co_return datagramFlow_;
    }
    auto connection = connection_;
    if (!connection) {
        failWith(Code::closed);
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
            // A cancelled wait stays a cancellation. Any other establishment failure becomes
            // datagramUnavailable.
            if (isCancellationError(failure)) {
                throw olvista::cancellationError();
            }
            failWith(Code::datagramUnavailable);
        }
    }
    // Checked after the await, because the connection may have ended or moved to another path
    // while it waited.
    ensureUsable();
    if (flow->state() != platform::DatagramFlow::State::ready) {
        failWith(Code::datagramUnavailable);
    }
    datagramFlow_ = flow;
    // Any pending refresh request is consumed, because the size is read fresh on the next line.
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
    if (refreshedUsableDatagramSize() == 0) {
        failWith(Code::datagramUnavailable);
    }
    // Capped at 1,200 even when the flow allows more. For example, a usable size of 1,400 reports
    // 1,200.
    co_return std::min(*usableDatagramByteCount_, maximumDatagramByteCount_);
}

asio::awaitable<void> QUICNativeConnection::sendDatagram(std::vector<std::uint8_t> bytes) {
    auto self = shared_from_this();
    // The token is taken before any check, so every path below must release it.
    const auto token = co_await state_->acquireBulkDatagramSend();
    try {
        ensureUsable();
        state_->beginDatagramSend();
    } catch (...) {
        // Only the token is released here: a send that never began has no matching end.
        state_->releaseDatagramSend(token);
        throw;
    }
    std::exception_ptr failure;
    try {
        if (!connection_) {
            failWith(Code::closed);
        }
        if (bytes.empty()) {
            throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::datagramTooSmall);
        }
        if (bytes.size() > maximumDatagramByteCount_) {
            throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::datagramTooLarge);
        }
        auto* flow = co_await loadDatagramFlow();
        // A payload within 1,200 bytes can still exceed the flow's current limit. For example,
        // 1,180 bytes against a usable 1,150 fails as too large.
        if (refreshedUsableDatagramSize() < bytes.size()) {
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
                // When the platform reports that the message is too large, a refresh is requested
                // so the next send reads the smaller limit again. The caller sees
                // datagramTooLarge.
                if (isPlatformError(e, std::errc::message_size)) {
                    state_->requestDatagramLimitRefresh();
                    throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::datagramTooLarge);
                }
                throw;
            }
        }
        // A connection that ended during the send surfaces as an error even though the send itself
        // completed.
        ensureUsable();
    } catch (...) {
        failure = std::current_exception();
    }
    // End and release run after every send that began, whether it succeeded or failed.
    state_->endDatagramSend();
    state_->releaseDatagramSend(token);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::unique_ptr<PulledWindowDatagramAdmission> QUICNativeConnection::registerPulledWindowDatagramSender() {
    // Registration is refused as closed once the connection has a terminal error or the authority
    // is no longer current.
    if (state_->terminalError() || !configuration_.authorityIsCurrent()) {
        failWith(Code::closed);
    }
    state_->requireAuthenticated();
    try {
        return state_->outboundAdmission()->registerPulledWindowSender();
    } catch (const QUICOutboundAdmissionGate::Failure&) {
        failWith(Code::closed);
    }
}

}  // namespace kestrand
