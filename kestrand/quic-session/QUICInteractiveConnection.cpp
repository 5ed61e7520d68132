/*
 * Owned through shared_ptr, the connection moves through phase_ from initial to finished. Every
 * failed check on currency, credential or path ends it through finish, which records the first
 * error and ignores later calls. Transport reports are posted to executor_ with only a weak
 * pointer and handled there, so reports arriving after the connection is gone are dropped. run
 * starts the transport and waits on runContinuation_, which finish fails with the terminal error,
 * so run always ends by throwing that error. The make methods hand out the authenticated session's
 * registries and lanes, each once, after the checks capabilities makes.
 */
#include "kestrand/quic-session/QUICInteractiveConnection.hpp"

#include <asio/post.hpp>
#include <cerrno>

#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-session/QUICSessionEstablishmentLimits.hpp"

namespace kestrand {

// The connection's life: its start over the transport, the transport's reports, what the owner makes
// of the authenticated session, and the one end in `finish`. The handshake, the receive path and the
// send queue have files of their own.

std::shared_ptr<QUICInteractiveConnection> QUICInteractiveConnection::make(asio::any_io_executor executor,
                                                                           Configuration configuration) {
    // Constructing through shared_ptr lets shared_from_this in run and weak_from_this in
    // startTransport work.
    return std::shared_ptr<QUICInteractiveConnection>(
        new QUICInteractiveConnection(std::move(executor), std::move(configuration)));
}

QUICInteractiveConnection::QUICInteractiveConnection(asio::any_io_executor executor,
                                                     Configuration configuration)
    : executor_(std::move(executor)),
      transport_(std::move(configuration.transport)),
      generation_(configuration.generation),
      clock_(std::move(configuration.clock)),
      isCurrent_(std::move(configuration.isCurrent)),
      credentialIsCurrent_(std::move(configuration.credentialIsCurrent)),
      pathPolicy_(std::move(configuration.pathPolicy)),
      handshake_(std::move(configuration.handshake)),
      onSendPressureChange_(std::move(configuration.onSendPressureChange)),
      onTerminalFailure_(std::move(configuration.onTerminalFailure)) {}

QUICInteractiveConnection::~QUICInteractiveConnection() {
    // finish normally cancels and resets the admission task; this covers a connection destroyed
    // while it still holds one.
    if (admissionTask_) {
        admissionTask_->cancel();
    }
}

void QUICInteractiveConnection::setCallbacks(Callbacks callbacks) {
    callbacks_ = std::move(callbacks);
}

asio::awaitable<void> QUICInteractiveConnection::run() {
    // A second call throws without touching the connection, which may already be running.
    if (didRun_) {
        throw errorOf(Code::invalidConfiguration);
    }
    didRun_ = true;
    auto self = shared_from_this();
    const bool cancelledAtStart = co_await currentTaskIsCancelled();
    // Cancellation before start finishes at once, and the terminalError_ check below then throws,
    // so the transport never starts.
    if (cancelledAtStart) {
        finish(errorOf(Code::cancelled));
    }
    if (terminalError_) {
        throw *terminalError_;
    }
    // startTransport can finish synchronously on a bad configuration or a failed currency check,
    // hence the second check.
    startTransport();
    if (terminalError_) {
        throw *terminalError_;
    }
    runContinuation_ = platform::Waiter<void>::make();
    auto waiter = runContinuation_;
    std::weak_ptr<QUICInteractiveConnection> weak = self;
    auto lifetime = lifetime_;
    auto executor = executor_;
    // On cancellation the lifetime ends immediately, so every later ensureCurrent fails, while
    // finish itself is posted to executor_ and runs only if the connection still exists.
    std::function<void()> onCancel = [weak, lifetime, executor] {
        lifetime->end();
        asio::post(executor, [weak] {
            if (auto connection = weak.lock()) {
                connection->finish(errorOf(Code::cancelled));
            }
        });
    };
    // A connection error from finish failing the waiter passes through. A cancellation is
    // swallowed and becomes cancelled below, and any other error escapes.
    try {
        co_await waiter->wait(std::move(onCancel));
    } catch (const QUICInteractiveConnectionError&) {
        throw;
    } catch (const std::system_error& error) {
        if (!olvista::isCancellation(error)) {
            throw;
        }
    }
    // If finish already ran, this call does nothing and the earlier terminal error is thrown.
    finish(errorOf(Code::cancelled));
    throw *terminalError_;
}

void QUICInteractiveConnection::startTransport() {
    if (phase_ != Phase::initial) {
        return;
    }
    // Generation 0 is never valid, and the handshake must belong to this connection's generation.
    if (generation_ == 0 || !handshake_ || handshake_->generation() != generation_) {
        finish(errorOf(Code::invalidConfiguration));
        return;
    }
    // The credential is checked now, but the path is not, since the transport has none before it
    // starts.
    if (!ensureCurrent(true, false)) {
        return;
    }
    phase_ = Phase::connecting;
    std::weak_ptr<QUICInteractiveConnection> weak = weak_from_this();
    auto executor = executor_;
    // Each handler posts to executor_ and holds only a weak pointer, so the connection's methods
    // run on its executor and a destroyed connection ignores late reports.
    transport_->setStateHandler([weak, executor](const SessionByteTransport::State& state) {
        asio::post(executor, [weak, state] {
            if (auto connection = weak.lock()) {
                connection->transportStateDidChange(state);
            }
        });
    });
    transport_->setPathHandler([weak, executor](const platform::NetPath& path) {
        asio::post(executor, [weak, path] {
            if (auto connection = weak.lock()) {
                connection->transportPathDidChange(path);
            }
        });
    });
    // Only losses of viability are posted; a report of regained viability is dropped here.
    transport_->setViabilityHandler([weak, executor](bool isViable) {
        if (isViable) {
            return;
        }
        asio::post(executor, [weak] {
            if (auto connection = weak.lock()) {
                connection->transportViabilityDidChange(false);
            }
        });
    });
    // The deadline finishes only a connection that is still connecting, so it has no effect once
    // the phase has moved on.
    establishmentDeadline_.arm(executor_, clock_, olvista::QUICSessionEstablishmentLimits::transportTimeout,
                               [weak] {
                                   auto connection = weak.lock();
                                   if (connection && connection->phase_ == Phase::connecting) {
                                       connection->finish(errorOf(Code::deadlineExceeded));
                                   }
                               });
    // start comes after every handler and the deadline are in place.
    transport_->start();
}

void QUICInteractiveConnection::transportStateDidChange(const SessionByteTransport::State& state) {
    using Kind = SessionByteTransport::State::Kind;
    if (phase_ == Phase::finished) {
        return;
    }
    switch (state.kind) {
        case Kind::setup:
        case Kind::preparing:
            return;
        // Waiting is fatal in any phase for cancellation and permission denials. While connecting,
        // the establishment deadline decides; after that, a refusal maps to connectionRefused and
        // anything else to connectionFailed.
        case Kind::waiting: {
            const auto& error = state.error;
            if (error && error->isPosix(ECANCELED)) {
                finish(errorOf(Code::cancelled));
            } else if ((error && isPermissionDenied(*error)) ||
                       isLocalNetworkDenied(transport_->currentPath())) {
                finish(errorOf(Code::permissionDenied));
            } else if (phase_ == Phase::connecting || phase_ == Phase::initial) {
                // The establishment deadline decides.
            } else if (error && error->isPosix(ECONNREFUSED)) {
                finish(errorOf(Code::connectionRefused));
            } else {
                finish(errorOf(Code::connectionFailed));
            }
            return;
        }
        // A ready report outside connecting, such as a repeated one, is ignored.
        case Kind::ready:
            if (phase_ == Phase::connecting) {
                beginAuthentication();
            }
            return;
        case Kind::failed:
            // The transport's error is converted by QUICInteractiveConnectionError::from; a
            // failure without one becomes connectionFailed.
            if (state.error) {
                finish(QUICInteractiveConnectionError::from(std::make_exception_ptr(*state.error)));
            } else {
                finish(errorOf(Code::connectionFailed));
            }
            return;
        case Kind::cancelled:
            finish(errorOf(Code::cancelled));
            return;
    }
    // Reached only for a Kind outside the listed ones.
    finish(errorOf(Code::connectionFailed));
}

void QUICInteractiveConnection::transportPathDidChange(const platform::NetPath& path) {
    if (phase_ == Phase::initial || phase_ == Phase::finished) {
        return;
    }
    // Checks run in order: a stale lifetime or owner means cancelled, then a local-network denial
    // means permissionDenied, and only then does the path policy decide. A path that passes all
    // three changes nothing.
    if (!lifetime_->isCurrent() || !isCurrent_()) {
        finish(errorOf(Code::cancelled));
    } else if (isLocalNetworkDenied(path)) {
        finish(errorOf(Code::permissionDenied));
    } else if (!pathPolicy_(path)) {
        finish(errorOf(Code::pathUnavailable));
    }
}

void QUICInteractiveConnection::transportViabilityDidChange(bool isViable) {
    if (isViable) {
        return;
    }
    // Losing viability does not end the connection by itself. Once authentication has begun, it
    // triggers a full recheck including the path, which finishes the connection only if that
    // recheck fails; earlier phases are left to transport states and the deadline.
    switch (phase_) {
        case Phase::authenticating:
        case Phase::awaitingAdmission:
        case Phase::sendingHostCompletion:
        case Phase::authenticated:
            ensureCurrent(true, true);
            return;
        default:
            return;
    }
}

olvista::AuthenticatedSessionCapabilities QUICInteractiveConnection::capabilities() {
    // Before authentication, the caller sees the terminal error if there is one and
    // notAuthenticated otherwise.
    if (phase_ != Phase::authenticated) {
        if (terminalError_) {
            throw *terminalError_;
        }
        throw errorOf(Code::notAuthenticated);
    }
    // The full recheck can finish the connection, in which case the error thrown is the one finish
    // recorded.
    if (!ensureCurrent(true, true)) {
        if (terminalError_) {
            throw *terminalError_;
        }
        throw errorOf(Code::cancelled);
    }
    if (!session_) {
        throw errorOf(Code::notAuthenticated);
    }
    return olvista::AuthenticatedSessionCapabilities(*session_);
}

// Each registry and lane of the authenticated session is made once; registries only for the
// session's own role.
template <class Made>
Made QUICInteractiveConnection::makeOnce(bool& created, std::optional<olvista::QUICStreamOpener> localRole,
                                         Made (olvista::QUICInteractiveSession::*make)(std::uint64_t) const) {
    (void)capabilities();
    // capabilities above already refused an unauthenticated or stale connection; created refuses a
    // second call for the same registry or lane.
    if (created || !session_) {
        throw errorOf(Code::invalidConfiguration);
    }
    // A registry is made only for the role this side holds; lanes pass no role and skip the check.
    if (localRole && session_->sender() != *localRole) {
        throw errorOf(Code::invalidConfiguration);
    }
    auto made = (*session_.*make)(generation_);
    // created is set only after make returns, so a throwing make leaves the item available to a
    // later call.
    created = true;
    return made;
}

olvista::QUICReliableChannelRegistry QUICInteractiveConnection::makeTransferRegistry(
    olvista::QUICStreamOpener localRole) {
    return makeOnce(didCreateTransferRegistry_, localRole,
                    &olvista::QUICInteractiveSession::makeTransferRegistry);
}

olvista::QUICReliableChannelRegistry QUICInteractiveConnection::makeMediaRegistry(
    olvista::QUICStreamOpener localRole) {
    return makeOnce(didCreateMediaRegistry_, localRole, &olvista::QUICInteractiveSession::makeMediaRegistry);
}

olvista::QUICPriorityChannel QUICInteractiveConnection::makePriorityChannel() {
    return makeOnce(didCreatePriorityChannel_, std::nullopt,
                    &olvista::QUICInteractiveSession::makePriorityChannel);
}

olvista::QUICPriorityChannel QUICInteractiveConnection::makeBulkChannel() {
    return makeOnce(didCreateBulkChannel_, std::nullopt, &olvista::QUICInteractiveSession::makeBulkChannel);
}

void QUICInteractiveConnection::finish(const QUICInteractiveConnectionError& error) {
    // phase_ and terminalError_ are set before anything is called out, so a callback that calls
    // finish again returns here and the first error is kept.
    if (phase_ == Phase::finished) {
        return;
    }
    phase_ = Phase::finished;
    terminalError_ = error;
    if (onTerminalFailure_) {
        onTerminalFailure_(error);
    }
    // Ending the lifetime first makes every later currency check fail; then deadlines, the
    // admission task, handshake, session and transport are all cancelled.
    lifetime_->end();
    establishmentDeadline_.cancel();
    authenticationDeadline_.cancel();
    sendDeadline_.cancel();
    activeSendProgressDeadline_.cancel();
    if (admissionTask_) {
        admissionTask_->cancel();
        admissionTask_.reset();
    }
    receiveIdentifier_.reset();
    if (handshake_) {
        handshake_->cancel();
        handshake_.reset();
    }
    if (session_) {
        session_->cancel();
        session_.reset();
    }
    transport_->cancel();
    // One exception object is shared by every continuation failed below.
    const auto failure = std::make_exception_ptr(error);
    if (activeSend_) {
        if (activeSend_->continuation) {
            activeSend_->continuation->fail(failure);
        }
        activeSend_.reset();
    }
    // Queues are moved out before their continuations fail, so code resumed by a failure sees
    // empty queues; the explicit clear leaves the member in a known empty state after the move.
    auto sends = std::move(pendingSends_);
    pendingSends_.clear();
    pendingSendByteCount_ = 0;
    for (auto& send : sends) {
        if (send.continuation) {
            send.continuation->fail(failure);
        }
    }
    auto admissions = std::move(pendingAdmissions_);
    pendingAdmissions_.clear();
    pendingAdmissionRecordCount_ = 0;
    pendingAdmissionByteCount_ = 0;
    admissionBypassCount_ = 0;
    independentSendCount_ = 0;
    for (auto& admission : admissions) {
        admission.continuation->fail(failure);
    }
    activeSendIsStalled_ = false;
    // A cleared pressure is reported only if pressure had been reported, so the owner sees exactly
    // one false after its last true.
    if (reportedSendPressure_) {
        reportedSendPressure_ = false;
        if (onSendPressureChange_) {
            onSendPressureChange_(false);
        }
    }
    // onClose is taken out and all callbacks are dropped, so after this point nothing from
    // callbacks_ fires except that one onClose.
    auto onClose = std::move(callbacks_.onClose);
    callbacks_ = Callbacks{};
    // Failing the run continuation resumes run with the terminal error.
    if (auto continuation = std::move(runContinuation_)) {
        continuation->fail(failure);
    }
    if (onClose) {
        // onClose is a coroutine, so it is started as a task on executor_ rather than awaited from
        // this synchronous method.
        platform::Task<void>::start(executor_, runOnClose(std::move(onClose), error));
    }
}

// The by-value parameters keep the callback and the error alive in the coroutine frame for the
// whole call.
asio::awaitable<void> QUICInteractiveConnection::runOnClose(
    std::function<asio::awaitable<void>(QUICInteractiveConnectionError)> callback,
    QUICInteractiveConnectionError error) {
    co_await callback(std::move(error));
}

bool QUICInteractiveConnection::ensureCurrent(bool checkCredential, bool checkPath) {
    // A finished connection is reported as not current without calling finish again.
    if (phase_ == Phase::finished) {
        return false;
    }
    std::optional<Code> reason;
    // Currency wins over path, and path over credential, so a stale connection with a refused path
    // ends as cancelled, not pathUnavailable.
    if (!lifetime_->isCurrent() || !isCurrent_()) {
        reason = Code::cancelled;
    } else if (checkPath && !pathPolicy_(transport_->currentPath())) {
        // A path refused because local networking is denied is reported as permissionDenied; any
        // other refusal is reported as pathUnavailable.
        reason =
            isLocalNetworkDenied(transport_->currentPath()) ? Code::permissionDenied : Code::pathUnavailable;
    } else if (checkCredential && !credentialIsCurrent_()) {
        reason = Code::authenticationFailed;
    }
    if (reason) {
        finish(errorOf(*reason));
        return false;
    }
    return true;
}

}  // namespace kestrand
