#include "kestrand/locked-session/LockedHostClientSession.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrand/quic-session/QUICApplicationTransportError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The session's members by concern, each concern in a file of its own:
//   this file                                   construction, start, close requests and the end
//   LockedHostClientSessionInboundControl.cpp   what the client sends, by kind and session state
//   LockedHostClientSessionInput.cpp            the client's input, sanitized and rate limited
//   LockedHostClientSessionSends.cpp            sends to the client and their completion
//   LockedHostClientSessionClose.cpp            the close handshake and its deadline
//   LockedHostClientSessionLiveness.cpp         liveness probes and the answers to the client's

namespace kestrand {
namespace {

using TransportCode = QUICApplicationTransportError::Code;
using StateCase = LockedHostClientSession::State::Case;

asio::awaitable<void> failInvalidDirection() {
    throw QUICApplicationTransportError(TransportCode::invalidDirection);
    co_return;
}

}  // namespace

LockedHostClientSession::SessionError::SessionError(Code code) : olvista::Error(describe(code)), code(code) {}

const char* LockedHostClientSession::SessionError::describe(Code code) noexcept {
    switch (code) {
        case Code::connectionClosed:
            return "Locked-host connection closed";
        case Code::outboundQueueFull:
            return "Locked-host outbound queue exceeded";
        case Code::unexpectedWireMessage:
            return "Locked-host received an unexpected wire message";
        case Code::unexpectedControlMessage:
            return "Locked-host received an unexpected control message";
    }
    return "Locked-host error";
}

const olvista::PeerLivenessConfiguration& LockedHostClientSession::livenessConfiguration() {
    static const olvista::PeerLivenessConfiguration configuration(3'000'000'000, 12'000'000'000,
                                                                  1'000'000'000, 0);
    return configuration;
}

LockedInputRateLimiter LockedHostClientSession::freshRateLimiter() {
    return LockedInputRateLimiter::make(LockedInputRateLimiter::sessionCapacity,
                                        LockedInputRateLimiter::sessionRefillPerNanosecond);
}

LockedHostClientSession::LockedHostClientSession(asio::any_io_executor executor,
                                                 AuthenticatedQUICSessionTransport transport,
                                                 olvista::ProtocolClock clock, Callbacks callbacks)
    : executor_(std::move(executor)),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      callbacks_(std::move(callbacks)),
      inputRateLimiter_(freshRateLimiter()) {}

std::shared_ptr<LockedHostClientSession> LockedHostClientSession::make(
    asio::any_io_executor executor, AuthenticatedQUICSessionTransport transport, olvista::ProtocolClock clock,
    Callbacks callbacks) {
    return std::shared_ptr<LockedHostClientSession>(new LockedHostClientSession(
        std::move(executor), std::move(transport), std::move(clock), std::move(callbacks)));
}

asio::awaitable<void> LockedHostClientSession::ensureAuthorityAndNotCancelled() const {
    const bool cancelled = co_await currentTaskIsCancelled();
    if (!transport_.authorityIsCurrent() || cancelled) {
        throw QUICApplicationTransportError(TransportCode::staleGeneration);
    }
}

// ---- lifecycle ----

asio::awaitable<void> LockedHostClientSession::startQUIC() {
    auto self = shared_from_this();
    if (transport_.localRole != olvista::QUICStreamOpener::host ||
        transport_.capabilities.selectedAudioCodec() || hasStarted_ || !state_.is(StateCase::connecting)) {
        throw QUICApplicationTransportError(TransportCode::invalidConfiguration);
    }
    co_await ensureAuthorityAndNotCancelled();
    hasStarted_ = true;
    connectionGeneration_ = transport_.generation;
    const std::uint64_t startGeneration = connectionGeneration_;
    const auto& capabilities = transport_.capabilities;
    selectedVideoCodec_ = capabilities.selectedVideoCodec();
    authenticatedClientIdentifier_ = capabilities.clientIdentifier();
    clientSupportsFocusedInputContext_ = capabilities.supportsFocusedInputContext();
    livenessState_.authenticated(clock_.nowNanoseconds());
    co_await ensureAuthorityAndNotCancelled();
    if (auto media = transport_.mediaConnection) {
        std::weak_ptr<LockedHostClientSession> weak = self;
        QUICMediaConnection::Handlers handlers;
        handlers.onVideoConfiguration = [](olvista::control_message::StreamConfig) {
            return failInvalidDirection();
        };
        handlers.onAudioConfiguration = [](olvista::QUICAudioConfiguration) {
            return failInvalidDirection();
        };
        handlers.onVideo = [](olvista::VideoFramePayload) { return failInvalidDirection(); };
        handlers.onAudio = [](olvista::AudioFramePayload) { return failInvalidDirection(); };
        handlers.onAudioPlaybackReset = []() -> asio::awaitable<void> { co_return; };
        handlers.onVideoReady = [weak] { return videoReady(weak); };
        handlers.onVideoFeedback = [](QUICVideoDatagramFeedbackEvent) -> asio::awaitable<void> { co_return; };
        handlers.onInboundDatagram = []() -> asio::awaitable<void> { co_return; };
        auto op = media->start(std::move(handlers));
        co_await std::move(op);
    }
    co_await ensureAuthorityAndNotCancelled();
    state_ = State::authenticated();
    {
        auto op = callbacks_.onStateChange(state_);
        co_await std::move(op);
    }
    const bool cancelled = co_await currentTaskIsCancelled();
    if (connectionGeneration_ != startGeneration || !transport_.authorityIsCurrent() || cancelled) {
        throw QUICApplicationTransportError(TransportCode::staleGeneration);
    }
    if (!state_.is(StateCase::authenticated)) {
        throw SessionError(SessionError::Code::connectionClosed);
    }
    startLivenessTask();
}

asio::awaitable<void> LockedHostClientSession::videoReady(std::weak_ptr<LockedHostClientSession> weak) {
    auto session = weak.lock();
    if (!session) {
        co_return;
    }
    co_await asio::post(session->executor_, asio::use_awaitable);
    if (session->state_.is(StateCase::authenticated) && session->transport_.authorityIsCurrent() &&
        session->callbacks_.onRequestKeyframe) {
        session->callbacks_.onRequestKeyframe();
    }
}

asio::awaitable<void> LockedHostClientSession::close(std::string reason) {
    auto self = shared_from_this();
    olvista::Termination termination{olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry,
                                     std::nullopt, std::string(hostClosedDiagnostic)};
    auto op = requestClose(std::move(termination), olvista::CloseIntent::endSession, std::move(reason));
    co_await std::move(op);
}

asio::awaitable<void> LockedHostClientSession::closeAndWait(olvista::Termination termination,
                                                            olvista::CloseIntent intent, std::string reason) {
    auto self = shared_from_this();
    {
        auto op = requestClose(std::move(termination), intent, std::move(reason));
        co_await std::move(op);
    }
    if (state_.is(StateCase::disconnected)) {
        co_return;
    }
    auto waiter = platform::Waiter<void>::make();
    closeWaiters_.push_back(waiter);
    co_await waiter->wait();
}

asio::awaitable<void> LockedHostClientSession::requestClose(olvista::Termination termination,
                                                            olvista::CloseIntent intent, std::string reason) {
    if (state_.is(StateCase::connecting)) {
        auto op = disconnect(std::move(reason));
        co_await std::move(op);
    } else if (state_.is(StateCase::authenticated)) {
        auto op = beginClose(std::move(termination), intent, std::move(reason));
        co_await std::move(op);
    }
}

asio::awaitable<void> LockedHostClientSession::disconnect(std::string reason) {
    auto self = shared_from_this();
    if (state_.is(StateCase::disconnected)) {
        co_return;
    }
    if (connectionGeneration_ != maximumIdentifier) {
        ++connectionGeneration_;
    }
    std::exchange(livenessTask_, {}).cancel();
    livenessState_.reset();
    std::exchange(closeDeadlineTask_, {}).cancel();
    std::exchange(mouseMoveDeliveryTask_, {}).cancel();
    pendingMouseMove_.reset();
    selectedVideoCodec_.reset();
    requestTerminalInputReset();
    state_ = State::disconnected(std::move(reason));
    failPendingSends();
    auto tasks = std::exchange(sendTasks_, {});
    for (auto& [identifier, task] : tasks) {
        task.cancel();
    }
    transport_.cancel(executor_);
    // The end is told in a task of its own and waited for whatever happens to this caller: the
    // caller is often a task that this very end cancels (the delivery of the client's last message,
    // the liveness tick), and an owner told only halfway would keep the session's slot for good.
    auto report = platform::Task<void>::start(executor_, reportDisconnected(self, state_));
    // Cancelling the liveness task above cancels this very coroutine when the tick ended the
    // session; Asio would then throw at the await.
    const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await report.finished();
    co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
}

asio::awaitable<void> LockedHostClientSession::reportDisconnected(
    std::shared_ptr<LockedHostClientSession> self, State state) {
    try {
        auto op = self->callbacks_.onStateChange(std::move(state));
        co_await std::move(op);
    } catch (...) {
        // The owner's failure must not keep the callers of closeAndWait waiting.
    }
    auto waiters = std::exchange(self->closeWaiters_, {});
    for (auto& waiter : waiters) {
        waiter->resume();
    }
}

}  // namespace kestrand
