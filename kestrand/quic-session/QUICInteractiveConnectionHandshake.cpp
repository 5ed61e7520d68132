/*
 * Drives the interactive stream from the connecting phase to an authenticated session.
 * beginAuthentication arms the authentication deadline, queues the handshake's opening frames and
 * starts receiving. Each received chunk goes through handshakeStep, which queues any reply frames
 * and then either asks the host to admit the client or moves straight to the session. Admission
 * runs as its own task, and its result returns through completeHostAdmission, which queues the
 * host completion flagged so that its finished write leads to becomeAuthenticated.
 * becomeAuthenticated takes the session out of the handshake, drops the handshake and the one-shot
 * callbacks, and runs onAuthenticated before delivering control messages that were already
 * buffered.
 */
#include "kestrand/quic-session/QUICInteractiveConnection.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-session/QUICSessionEstablishmentLimits.hpp"

namespace kestrand {

// The framed session handshake on the interactive stream: its frames out, the host admission of the
// authenticated client, the host completion, and the step to the authenticated session.

void QUICInteractiveConnection::beginAuthentication() {
    // Only a call made in the connecting phase goes on, so a repeated or late call changes
    // nothing.
    if (phase_ != Phase::connecting || !ensureCurrent(true, true)) {
        return;
    }
    // The authentication deadline replaces the establishment deadline from here on.
    establishmentDeadline_.cancel();
    phase_ = Phase::authenticating;
    std::weak_ptr<QUICInteractiveConnection> weak = weak_from_this();
    // The timer holds only a weak reference, so an armed deadline does not keep the connection
    // alive. It ends the connection only in the three phases before authentication, so firing
    // after authentication or after finish does nothing.
    authenticationDeadline_.arm(executor_, clock_,
                                olvista::QUICSessionEstablishmentLimits::authenticationTimeout, [weak] {
                                    auto connection = weak.lock();
                                    if (!connection) {
                                        return;
                                    }
                                    const Phase phase = connection->phase_;
                                    if (phase == Phase::authenticating || phase == Phase::awaitingAdmission ||
                                        phase == Phase::sendingHostCompletion) {
                                        connection->finish(errorOf(Code::deadlineExceeded));
                                    }
                                });
    if (!handshake_) {
        finish(errorOf(Code::invalidConfiguration));
        return;
    }
    std::vector<std::vector<std::uint8_t>> frames;
    try {
        frames = handshake_->start();
    } catch (...) {
        finish(QUICInteractiveConnectionError::from(std::current_exception()));
        return;
    }
    // Reply frames are queued as ordinary sends, not the host completion, in the order the
    // handshake returned them.
    for (auto& frame : frames) {
        enqueueHandshakeBytes(std::move(frame), false);
    }
    // Receiving starts only after the opening frames are queued.
    scheduleReceive();
}

// Returns false when the connection ended or the handshake is gone; receiveDidComplete then skips
// its end-of-stream check.
asio::awaitable<bool> QUICInteractiveConnection::handshakeStep(const std::vector<std::uint8_t>& chunk) {
    if (!ensureCurrent(true, true)) {
        co_return false;
    }
    if (!handshake_) {
        finish(errorOf(Code::invalidConfiguration));
        co_return false;
    }
    std::vector<std::vector<std::uint8_t>> frames;
    try {
        frames = handshake_->receiveForInteractiveSession(chunk);
    } catch (...) {
        finish(QUICInteractiveConnectionError::from(std::current_exception()));
        co_return false;
    }
    for (auto& frame : frames) {
        enqueueHandshakeBytes(std::move(frame), false);
    }
    // Queueing frames can itself finish the connection, for example over budget, so the phase is
    // checked again before the handshake is used.
    if (phase_ == Phase::finished || !handshake_) {
        co_return false;
    }
    // A pending local approval is checked before verification, so a client that needs approval
    // goes through host admission first.
    if (handshake_->awaitingLocalApproval()) {
        requestHostAdmission();
    } else if (handshake_->isVerified()) {
        co_await becomeAuthenticated();
    }
    co_return phase_ != Phase::finished;
}

void QUICInteractiveConnection::requestHostAdmission() {
    if (phase_ != Phase::authenticating) {
        return;
    }
    // Without an authenticated client hello nothing changes, and the connection waits for more
    // bytes or for the deadline.
    if (!handshake_ || !handshake_->authenticatedClientHello()) {
        return;
    }
    if (!callbacks_.onHostAdmission) {
        // The authentication deadline ends a connection nobody can admit.
        return;
    }
    if (!ensureCurrent(true, true)) {
        return;
    }
    // The phase changes before the task starts, so a later handshakeStep cannot request admission
    // a second time.
    phase_ = Phase::awaitingAdmission;
    admissionTask_ =
        platform::Task<void>::start(executor_, awaitAdmission(weak_from_this(), callbacks_.onHostAdmission,
                                                              *handshake_->authenticatedClientHello()));
}

asio::awaitable<void> QUICInteractiveConnection::awaitAdmission(
    std::weak_ptr<QUICInteractiveConnection> weak,
    std::function<asio::awaitable<bool>(olvista::QUICClientHello)> callback, olvista::QUICClientHello hello) {
    // A callback that throws counts as a rejection.
    bool approved = false;
    try {
        approved = co_await callback(std::move(hello));
    } catch (...) {
        approved = false;
    }
    // If the task was cancelled or the connection is gone, the answer is dropped.
    const bool cancelled = co_await currentTaskIsCancelled();
    auto connection = weak.lock();
    if (cancelled || !connection) {
        co_return;
    }
    connection->completeHostAdmission(approved);
}

void QUICInteractiveConnection::completeHostAdmission(bool approved) {
    // The phase check turns a late or repeated answer into a no-op.
    if (phase_ != Phase::awaitingAdmission || !ensureCurrent(true, true)) {
        return;
    }
    admissionTask_.reset();
    if (!approved) {
        finish(errorOf(Code::admissionRejected));
        return;
    }
    if (!handshake_) {
        finish(errorOf(Code::invalidConfiguration));
        return;
    }
    std::vector<std::uint8_t> completion;
    try {
        completion = handshake_->completeAfterLocalApproval();
    } catch (...) {
        finish(QUICInteractiveConnectionError::from(std::current_exception()));
        return;
    }
    // The true flag makes sendDidComplete report the written completion to the handshake and call
    // becomeAuthenticated.
    phase_ = Phase::sendingHostCompletion;
    enqueueHandshakeBytes(std::move(completion), true);
}

// Handshake bytes skip the admission queue and count as one record each. Their identifier comes
// from the same counter that receives and sends use.
void QUICInteractiveConnection::enqueueHandshakeBytes(std::vector<std::uint8_t> bytes,
                                                      bool completesHostAuthentication) {
    PendingSend send;
    send.identifier = ++nextIdentifier_;
    send.byteCount = static_cast<std::int64_t>(bytes.size());
    send.bytes = std::move(bytes);
    send.completesHostAuthentication = completesHostAuthentication;
    send.recordCount = 1;
    enqueuePendingSend(std::move(send));
}

// Reached from handshakeStep in the authenticating phase when no local approval is needed, or
// after the host completion has been written.
asio::awaitable<void> QUICInteractiveConnection::becomeAuthenticated() {
    if ((phase_ != Phase::sendingHostCompletion && phase_ != Phase::authenticating) ||
        !ensureCurrent(true, true)) {
        co_return;
    }
    // Keeps the connection alive across the awaits below even if its owner drops it.
    auto self = shared_from_this();
    if (!handshake_) {
        finish(errorOf(Code::invalidConfiguration));
        co_return;
    }
    try {
        session_.emplace(handshake_->takeInteractiveSessionAfterAdmission(generation_));
    } catch (...) {
        finish(QUICInteractiveConnectionError::from(std::current_exception()));
        co_return;
    }
    handshake_.reset();
    phase_ = Phase::authenticated;
    authenticationDeadline_.cancel();
    // While this flag is set, scheduleReceive starts nothing, so no control message reaches
    // onControl before onAuthenticated returns.
    authenticationIsDelivering_ = true;
    // Both callbacks are cleared so that each fires at most once and admission cannot be requested
    // again.
    auto onAuthenticated = std::move(callbacks_.onAuthenticated);
    callbacks_.onAuthenticated = nullptr;
    callbacks_.onHostAdmission = nullptr;
    if (onAuthenticated) {
        const olvista::QUICHostHello hello = session_->negotiatedHello();
        try {
            co_await onAuthenticated(hello);
        } catch (...) {
            // The owner ends the session itself when its handler fails.
        }
    }
    authenticationIsDelivering_ = false;
    // The handler may have closed or finished the connection while it ran.
    if (phase_ != Phase::authenticated || !ensureCurrent(true, true)) {
        co_return;
    }
    // Messages that arrived together with the last handshake chunk are delivered before the next
    // receive starts.
    co_await deliverPendingControlMessages();
    scheduleReceive();
}

}  // namespace kestrand
