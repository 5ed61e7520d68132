/*
 * Runs the host side of one locked-host client session over an
 * `AuthenticatedQUICSessionTransport`. `startQUIC` moves the session from connecting to
 * authenticated, starts the media connection and then the liveness task. Inbound control messages
 * arrive one at a time through `receiveAuthenticatedQUICControl` and are handled according to the
 * state and each message's disposition. Outbound control messages run as tasks tracked in
 * `sendTasks_`, within per-kind limits. The close handshake is driven by `closeStateMachine_`.
 * `disconnect` is terminal: it bumps `connectionGeneration_` so background tasks carrying the old
 * generation drop out, then reports the end to the owner and wakes every `closeAndWait` caller.
 */
#include "kestrand/locked-session/LockedHostClientSession.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <limits>

#include "kestrand/quic-session/QUICApplicationTransportError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "shared/LockedInputPolicy.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {
namespace {

using Kind = olvista::ControlMessageKind;
using TransportCode = QUICApplicationTransportError::Code;
using Disposition = LockedHostClientSession::InboundControlDisposition;
using StateCase = LockedHostClientSession::State::Case;
// Ceiling for the generation and identifier counters. The generation stops growing here, sends are
// refused once the send identifier reaches it, and an exhausted probe identifier ends the session.
constexpr std::uint64_t maximumIdentifier = std::numeric_limits<std::uint64_t>::max();

// Turns a captured exception into the text used as a disconnect reason. Anything not derived from
// `std::exception` becomes "unknown error".
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string lowerCase(std::string text) {
    // Each char is widened to unsigned char before `std::tolower`, because passing a negative char
    // value to it is undefined.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The request identifier of a refused feature request: a request identifier string as it is, a
// UUID (the payload itself or its `identifier`) as lower-case text.
template <Kind K>
std::optional<std::string> requestIdentifierOf(const olvista::ControlMessage& message) {
    const auto& payload = message.payload<K>();
    using Payload = std::decay_t<decltype(payload)>;
    if constexpr (std::is_same_v<Payload, olvista::UUID>) {
        return lowerCase(payload.toString());
    } else if constexpr (requires { payload.requestIdentifier; }) {
        return payload.requestIdentifier;
    } else if constexpr (requires { payload.identifier.toString(); }) {
        return lowerCase(payload.identifier.toString());
    } else {
        // A payload with none of these shapes gives no identifier, so its rejection goes out
        // without one.
        return std::nullopt;
    }
}

template <Kind K>
Disposition unsupported(const olvista::ControlMessage& message) {
    // The rejected operation is named by the kind's raw wire value, e.g. the value of
    // `quicProbeRequest` for a probe request.
    return {Disposition::Case::unsupported, std::string(olvista::rawValue(K)),
            requestIdentifierOf<K>(message)};
}

// Kinds whose arrival does not count as a sign of life: what only the host sends, and the
// client's own handshake kinds.
bool isNotActivity(Kind kind) {
    // Any kind not listed counts as activity, e.g. `inputEvent` or `requestKeyframe`. `pong` is
    // also absent from this list, but the receive path excludes it separately and the
    // authenticated handler records it instead.
    switch (kind) {
        case Kind::hello:
        case Kind::helloAck:
        case Kind::authenticationChallenge:
        case Kind::authenticationResponse:
        case Kind::authenticationResult:
        case Kind::streamConfiguration:
        case Kind::operationRejected:
        case Kind::focusContextChanged:
        case Kind::hostAppearanceChanged:
        case Kind::hostSessionStateChanged:
        case Kind::focusedInputContextChanged:
        case Kind::cursorPosition:
        case Kind::transientCursorInteractionEnded:
        case Kind::systemAudioStateChanged:
        case Kind::systemAudioRoutingOffer:
        case Kind::clientAppSwitcherManifest:
        case Kind::clientAppSwitcherThumbnail:
        case Kind::clientAppSwitcherFinished:
        case Kind::clientAppSwitcherActionResult:
        case Kind::hostAppSwitcherTransitionSnapshot:
        case Kind::hostAppSwitcherTransitionWindowImage:
        case Kind::clipboardResult:
        case Kind::dragSessionResult:
        case Kind::dragSourceChanged:
        case Kind::dragTransferStatus:
        case Kind::dragSourceResponse:
        case Kind::quicProbeOffer:
        case Kind::quicProbeResult:
        case Kind::pulledWindowResult:
        case Kind::pulledWindowCatalog:
        case Kind::pulledWindowThumbnail:
        case Kind::pulledWindowState:
        case Kind::pulledWindowSessionState:
        case Kind::screenshotTransfer:
        case Kind::screenshotCaptureResult:
        case Kind::scrollStateChanged:
            return true;
        default:
            return false;
    }
}

// The `co_return` makes this a coroutine, so the throw happens when a media handler awaits the
// result, not when the handler is called.
asio::awaitable<void> failInvalidDirection() {
    throw QUICApplicationTransportError(TransportCode::invalidDirection);
    co_return;
}

}  // namespace

// The message text comes from the static `describe`, so `what()` and the code always agree.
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
    // Reached only for a value outside the enumerators, which the switch above does not cover.
    return "Locked-host error";
}

const olvista::PeerLivenessConfiguration& LockedHostClientSession::livenessConfiguration() {
    // A function-local static, built once on first use and shared by every session.
    static const olvista::PeerLivenessConfiguration configuration(3'000'000'000, 12'000'000'000,
                                                                  1'000'000'000, 0);
    return configuration;
}

// Used at construction and on each host-caused input reset. Client-caused resets keep the current
// bucket.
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
    // The session must be owned by a shared_ptr, since its members call `shared_from_this` before
    // every await and when starting tasks.
    return std::shared_ptr<LockedHostClientSession>(new LockedHostClientSession(
        std::move(executor), std::move(transport), std::move(clock), std::move(callbacks)));
}

asio::awaitable<void> LockedHostClientSession::ensureAuthorityAndNotCancelled() const {
    // Cancellation is read before the authority test, and either one failing is reported as
    // `staleGeneration`.
    const bool cancelled = co_await currentTaskIsCancelled();
    if (!transport_.authorityIsCurrent() || cancelled) {
        throw QUICApplicationTransportError(TransportCode::staleGeneration);
    }
}

void LockedHostClientSession::recordInbound() {
    // The timestamp feeds the peer-liveness evaluation run by the liveness task.
    livenessState_.recordAuthenticatedInbound(clock_.nowNanoseconds());
}

// ---- lifecycle ----

asio::awaitable<void> LockedHostClientSession::startQUIC() {
    // Held across every await, so the session survives while this call is suspended.
    auto self = shared_from_this();
    // A session starts once, only from connecting, only as the host, and never with an audio codec
    // selected. The coroutine starts lazily, so the throw happens at the caller's await.
    if (transport_.localRole != olvista::QUICStreamOpener::host ||
        transport_.capabilities.selectedAudioCodec() || hasStarted_ || !state_.is(StateCase::connecting)) {
        throw QUICApplicationTransportError(TransportCode::invalidConfiguration);
    }
    // Authority is checked again after each await, because the session can be ended or superseded
    // while this call is suspended.
    co_await ensureAuthorityAndNotCancelled();
    // Marked started before the later awaits, so a second call fails even if this one fails
    // further on.
    hasStarted_ = true;
    connectionGeneration_ = transport_.generation;
    // `disconnect` bumps `connectionGeneration_`, so a change from this value after the owner's
    // callback means the session ended meanwhile.
    const std::uint64_t startGeneration = connectionGeneration_;
    const auto& capabilities = transport_.capabilities;
    selectedVideoCodec_ = capabilities.selectedVideoCodec();
    authenticatedClientIdentifier_ = capabilities.clientIdentifier();
    clientSupportsFocusedInputContext_ = capabilities.supportsFocusedInputContext();
    livenessState_.authenticated(clock_.nowNanoseconds());
    co_await ensureAuthorityAndNotCancelled();
    // Inbound video, audio and their configurations are the host's own direction and fail with
    // `invalidDirection`. Playback reset, feedback and datagram events are ignored. Video
    // readiness asks for a keyframe through a weak pointer, so the handlers do not keep the
    // session alive.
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
    // The state is set before the owner is told, so the callback sees the session as
    // authenticated.
    state_ = State::authenticated();
    {
        auto op = callbacks_.onStateChange(state_);
        co_await std::move(op);
    }
    const bool cancelled = co_await currentTaskIsCancelled();
    // The owner's callback may have ended the session or lost authority; disconnection shows up as
    // a changed generation.
    if (connectionGeneration_ != startGeneration || !transport_.authorityIsCurrent() || cancelled) {
        throw QUICApplicationTransportError(TransportCode::staleGeneration);
    }
    // If the callback started a close, start fails with `connectionClosed` and no liveness task
    // runs.
    if (!state_.is(StateCase::authenticated)) {
        throw SessionError(SessionError::Code::connectionClosed);
    }
    // Liveness starts only once the session is fully authenticated, so the first tick measures
    // from the `authenticated` timestamp recorded above.
    startLivenessTask();
}

asio::awaitable<void> LockedHostClientSession::videoReady(std::weak_ptr<LockedHostClientSession> weak) {
    auto session = weak.lock();
    if (!session) {
        co_return;
    }
    // Hops onto the session's executor first; the state and authority are read only after the hop.
    co_await asio::post(session->executor_, asio::use_awaitable);
    if (session->state_.is(StateCase::authenticated) && session->transport_.authorityIsCurrent() &&
        session->callbacks_.onRequestKeyframe) {
        session->callbacks_.onRequestKeyframe();
    }
}

asio::awaitable<void> LockedHostClientSession::receiveAuthenticatedQUICControl(
    olvista::QUICControlMessage message, std::uint64_t generation) {
    auto self = shared_from_this();
    // Accepted only for the current generation and only while authenticated or closing, so
    // messages for a session that ended or was never started are refused.
    if (generation != connectionGeneration_ ||
        !(state_.is(StateCase::authenticated) || state_.is(StateCase::closing))) {
        throw QUICApplicationTransportError(TransportCode::staleGeneration);
    }
    // One receive at a time. The flag is cleared on both the success and the failure path below.
    if (receivingAuthenticatedQUICControl_) {
        throw QUICApplicationTransportError(TransportCode::concurrentReceive);
    }
    receivingAuthenticatedQUICControl_ = true;
    std::exception_ptr failure;
    try {
        auto transport = transport_;
        auto op = transport.receive(std::move(message), generation);
        auto control = co_await std::move(op);
        // Nullopt means the media connection or the adapter consumed the message. The await may
        // have outlived the session, so generation, authority and cancellation are checked before
        // it counts as activity.
        if (!control) {
            const bool cancelled = co_await currentTaskIsCancelled();
            if (transport_.generation != generation || !transport_.authorityIsCurrent() || cancelled ||
                generation != connectionGeneration_) {
                throw QUICApplicationTransportError(TransportCode::staleGeneration);
            }
            if (state_.is(StateCase::authenticated)) {
                recordInbound();
            }
        } else {
            // Only authenticated traffic counts. A pong is left to the authenticated handler,
            // which records it itself.
            if (state_.is(StateCase::authenticated) && control->kind() != Kind::pong &&
                !isNotActivity(control->kind())) {
                recordInbound();
            }
            auto handle = handleWireMessage(olvista::WireMessage(std::move(*control)));
            co_await std::move(handle);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Any failure, a stale generation included, ends the session with `controlFailedReason` before
    // it is rethrown. The flag stays set during the disconnect, so no other receive can start
    // meanwhile.
    if (failure) {
        auto op = disconnect(controlFailedReason);
        co_await std::move(op);
        receivingAuthenticatedQUICControl_ = false;
        std::rethrow_exception(failure);
    }
    receivingAuthenticatedQUICControl_ = false;
}

asio::awaitable<void> LockedHostClientSession::sendSecureFocusedInputContext() {
    auto self = shared_from_this();
    // Skipped quietly when the client did not negotiate the feature or the session is not
    // authenticated.
    if (!clientSupportsFocusedInputContext_ || !state_.is(StateCase::authenticated)) {
        co_return;
    }
    // Marks the focus as an editable secure field. Every other field stays value-initialized.
    olvista::ControlMessage::FocusedInputContext context{};
    context.isEditable = true;
    context.isSecure = true;
    std::exception_ptr failure;
    try {
        auto op = send(
            olvista::WireMessage(olvista::ControlMessage::make<Kind::focusedInputContextChanged>(context)));
        co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed send ends the session with the failure's text instead of passing the error to the
    // caller.
    if (failure) {
        auto op = disconnect(describe(failure));
        co_await std::move(op);
    }
}

asio::awaitable<void> LockedHostClientSession::close(std::string reason) {
    auto self = shared_from_this();
    // Connecting sessions end at once; authenticated ones start the close handshake with a normal,
    // do-not-retry termination. Closing or disconnected sessions are left as they are.
    if (state_.is(StateCase::connecting)) {
        auto op = disconnect(std::move(reason));
        co_await std::move(op);
    } else if (state_.is(StateCase::authenticated)) {
        olvista::Termination termination{olvista::TerminationCode::normal,
                                         olvista::RetryDisposition::doNotRetry, std::nullopt,
                                         std::string(hostClosedDiagnostic)};
        auto op = beginClose(std::move(termination), olvista::CloseIntent::endSession, std::move(reason));
        co_await std::move(op);
    }
}

// Same routing as `close`, but the caller chooses the termination and intent. It then waits for
// the disconnect unless the session has already ended, including when a close was already under
// way.
asio::awaitable<void> LockedHostClientSession::closeAndWait(olvista::Termination termination,
                                                            olvista::CloseIntent intent, std::string reason) {
    auto self = shared_from_this();
    if (state_.is(StateCase::connecting)) {
        auto op = disconnect(std::move(reason));
        co_await std::move(op);
    } else if (state_.is(StateCase::authenticated)) {
        auto op = beginClose(std::move(termination), intent, std::move(reason));
        co_await std::move(op);
    }
    if (state_.is(StateCase::disconnected)) {
        co_return;
    }
    auto waiter = platform::Waiter<void>::make();
    // Resumed by `reportDisconnected` once the owner has been told of the end.
    closeWaiters_.push_back(waiter);
    co_await waiter->wait();
}

asio::awaitable<void> LockedHostClientSession::disconnect(std::string reason) {
    auto self = shared_from_this();
    // Repeated calls return at once, so the teardown below runs only once.
    if (state_.is(StateCase::disconnected)) {
        co_return;
    }
    // Tasks and receives carrying the old generation are ignored from now on. At the ceiling the
    // counter stays put instead of wrapping.
    if (connectionGeneration_ != maximumIdentifier) {
        ++connectionGeneration_;
    }
    // Each exchange empties the member and then cancels the old task, so the session holds no
    // reference to a task that is ending.
    std::exchange(livenessTask_, {}).cancel();
    livenessState_.reset();
    std::exchange(closeDeadlineTask_, {}).cancel();
    std::exchange(mouseMoveDeliveryTask_, {}).cancel();
    pendingMouseMove_.reset();
    selectedVideoCodec_.reset();
    // The terminal reset is host-caused, so it refreshes the limiter and always reaches the owner.
    // The flag keeps it to once per session.
    if (!didRequestTerminalInputReset_) {
        didRequestTerminalInputReset_ = true;
        resetInputIntake(false);
    }
    state_ = State::disconnected(std::move(reason));
    // Clears the close-acknowledgment dedupe set, since no acknowledgment can complete after this
    // point.
    failPendingSends();
    // The table is swapped out before cancelling, so a completion that runs afterwards finds
    // nothing to erase and returns.
    auto tasks = std::exchange(sendTasks_, {});
    for (auto& [identifier, task] : tasks) {
        task.cancel();
    }
    // Ends the session connection at once; the adapter and media connection close in tasks of
    // their own.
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
    // Restores the caller's own setting, so its later awaits behave as before this call.
    co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
}

// Runs as its own task. The waiters are resumed whatever the callback does, and the list is
// swapped out first, so a waiter added during a resume lands in a fresh list.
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

// ---- sends ----

LockedHostClientSession::SendKind LockedHostClientSession::sendKind(const olvista::WireMessage& message) {
    // Close and closeAck are closing traffic, inputReset releases state, ping and pong keep
    // liveness, and keepWarm stands alone. Every other control kind is plain control. Video splits
    // into keyframes and replaceable frames, and any other payload throws.
    if (const auto* control = message.getIf<olvista::ControlMessage>()) {
        switch (control->kind()) {
            case Kind::close:
            case Kind::closeAck:
                return SendKind::closingControl;
            case Kind::inputReset:
                return SendKind::stateReleaseControl;
            case Kind::ping:
            case Kind::pong:
                return SendKind::livenessControl;
            case Kind::keepWarm:
                return SendKind::keepWarm;
            default:
                return SendKind::control;
        }
    }
    if (const auto* video = message.getIf<olvista::VideoFramePayload>()) {
        return video->isKeyframe ? SendKind::video : SendKind::replaceableVideo;
    }
    throw SessionError(SessionError::Code::unexpectedWireMessage);
}

asio::awaitable<void> LockedHostClientSession::send(olvista::WireMessage message) {
    auto self = shared_from_this();
    // Disconnected and connecting sessions refuse all sends. A closing session still lets close,
    // closeAck and inputReset out. Classification throws for non-control, non-video payloads
    // before these checks.
    if (state_.is(StateCase::disconnected)) {
        throw SessionError(SessionError::Code::connectionClosed);
    }
    const SendKind kind = sendKind(message);
    if (state_.is(StateCase::closing) && kind != SendKind::closingControl &&
        kind != SendKind::stateReleaseControl) {
        throw SessionError(SessionError::Code::connectionClosed);
    }
    if (state_.is(StateCase::connecting)) {
        throw SessionError(SessionError::Code::connectionClosed);
    }
    auto transport = transport_;
    // Sent with the session's current generation, and always awaited to completion.
    auto op = transport.send(std::move(message), connectionGeneration_, true);
    co_await std::move(op);
}

void LockedHostClientSession::sendControl(olvista::ControlMessage message,
                                          SendCompletionAction completionAction) {
    // Fire-and-forget: failures surface later through `completeSend` or a disconnect, never to the
    // caller.
    if (state_.is(StateCase::disconnected)) {
        return;
    }
    // A second acknowledgment for the same close identifier is dropped while the first is still
    // pending.
    if (completionAction.closeAcknowledgment &&
        !pendingCloseAcknowledgments_.insert(*completionAction.closeAcknowledgment).second) {
        return;
    }
    // Critical means close, closeAck, inputReset, ping or pong, which get the separate
    // `criticalSendLimit`. Plain control and keepWarm use `sendLimit`.
    const bool critical = sendKind(olvista::WireMessage(message)) != SendKind::control &&
                          sendKind(olvista::WireMessage(message)) != SendKind::keepWarm;
    const std::size_t limit = critical ? criticalSendLimit : sendLimit;
    // A task starts only while the table is under the limit and identifiers remain. Otherwise
    // non-critical messages are dropped, and critical ones end the session.
    if (sendTasks_.size() < limit && nextSendIdentifier_ < maximumIdentifier) {
        const std::uint64_t identifier = nextSendIdentifier_++;
        // The generation captured here lets `completeSend` discard the result of a send that
        // outlived a disconnect.
        const std::uint64_t generation = connectionGeneration_;
        std::weak_ptr<LockedHostClientSession> weak = shared_from_this();
        auto transport = transport_;
        // The lambda captures nothing and takes everything by value, so the coroutine frame owns
        // its state rather than the lambda temporary that starts it.
        auto body = [](std::weak_ptr<LockedHostClientSession> weak,
                       AuthenticatedQUICSessionTransport transport, olvista::ControlMessage message,
                       std::uint64_t identifier, std::uint64_t generation, SendCompletionAction action,
                       asio::any_io_executor executor) -> asio::awaitable<void> {
            // The task may start inline; it reports only once the table holds it.
            co_await asio::post(executor, asio::use_awaitable);
            std::exception_ptr error;
            // The error is captured instead of thrown out of the task, so it reaches
            // `completeSend`, which ends the session.
            try {
                auto op = transport.send(olvista::WireMessage(std::move(message)), generation, true);
                co_await std::move(op);
            } catch (...) {
                error = std::current_exception();
            }
            if (auto session = weak.lock()) {
                auto op = session->completeSend(identifier, generation, action, error);
                co_await std::move(op);
            }
        };
        // Stored under its identifier before the body passes the post, so the erase in
        // `completeSend` finds it.
        sendTasks_[identifier] =
            platform::Task<void>::start(executor_, body(weak, std::move(transport), std::move(message),
                                                        identifier, generation, completionAction, executor_));
        return;
    }
    // Losing a plain or keepWarm message is tolerated; only critical sends end the session.
    if (!critical) {
        return;
    }
    // Input is released before the disconnect is scheduled, as a host-caused reset.
    if (!didRequestTerminalInputReset_) {
        didRequestTerminalInputReset_ = true;
        resetInputIntake(false);
    }
    std::weak_ptr<LockedHostClientSession> weak = shared_from_this();
    const std::string reason =
        std::string(criticalSendFailedPrefix) + SessionError::describe(SessionError::Code::outboundQueueFull);
    // The disconnect runs in a task of its own because this function cannot await. The task holds
    // only a weak pointer and is not kept.
    platform::Task<void>::start(
        executor_,
        [](std::weak_ptr<LockedHostClientSession> weak, std::string reason) -> asio::awaitable<void> {
            if (auto session = weak.lock()) {
                auto op = session->disconnect(std::move(reason));
                co_await std::move(op);
            }
        }(weak, reason));
}

asio::awaitable<void> LockedHostClientSession::completeSend(std::uint64_t identifier,
                                                            std::uint64_t generation,
                                                            SendCompletionAction action,
                                                            std::exception_ptr error) {
    auto self = shared_from_this();
    // Returns quietly after a disconnect, when the generation changed or the table was swapped
    // out. Otherwise the erase frees the task's slot.
    if (generation != connectionGeneration_ || sendTasks_.erase(identifier) == 0) {
        co_return;
    }
    if (error) {
        // Any send failure ends the session, using the error's text as the reason.
        auto op = disconnect(describe(error));
        co_await std::move(op);
        co_return;
    }
    // A finished closeAck send releases its dedupe entry and lets the close state machine advance.
    // Whatever actions it returns are then run.
    if (action.closeAcknowledgment) {
        pendingCloseAcknowledgments_.erase(*action.closeAcknowledgment);
        auto actions = closeStateMachine_.acknowledgmentSendCompleted(*action.closeAcknowledgment);
        auto op = performCloseActions(std::move(actions));
        co_await std::move(op);
    }
}

void LockedHostClientSession::failPendingSends() {
    pendingCloseAcknowledgments_.clear();
}

// ---- close handshake and liveness ----

asio::awaitable<void> LockedHostClientSession::beginClose(olvista::Termination termination,
                                                          olvista::CloseIntent intent, std::string reason) {
    // Disconnected sessions are left alone and connecting ones end at once. Only the first close
    // from the open phase proceeds; later calls return.
    auto self = shared_from_this();
    if (state_.is(StateCase::disconnected)) {
        co_return;
    }
    if (state_.is(StateCase::connecting)) {
        auto op = disconnect(std::move(reason));
        co_await std::move(op);
        co_return;
    }
    if (closeStateMachine_.phase != olvista::SessionClosePhase::open) {
        co_return;
    }
    // The new identifier, stored in the closing state, is what stale deadline expiries are
    // compared against.
    const std::uint64_t identifier = nextCloseIdentifier_++;
    closingIntent_ = intent;
    closingTermination_ = std::move(termination);
    closingReason_ = std::move(reason);
    state_ = State::closing(identifier);
    // From here on the client's credential is no longer required, so the close can still reach a
    // client that is being unpaired.
    transport_.beginClosing();
    auto actions = closeStateMachine_.beginLocalClose(identifier);
    // The deadline and the input release take effect before the owner's callback is awaited.
    // Running them again in `performCloseActions` does nothing: a running deadline task or the
    // reset flag stops the repeat.
    applyImmediateCloseActions(actions);
    {
        auto op = callbacks_.onStateChange(state_);
        co_await std::move(op);
    }
    // The callback may have disconnected the session; the close actions then no longer run.
    if (state_.is(StateCase::closing)) {
        auto op = performCloseActions(std::move(actions));
        co_await std::move(op);
    }
}

asio::awaitable<void> LockedHostClientSession::receiveClose(olvista::ControlMessage::Close close) {
    auto self = shared_from_this();
    // When a close is already under way, e.g. both sides closed at once, the peer's close only
    // goes to the state machine. The state and the stored termination stay as they are.
    if (closeStateMachine_.phase != olvista::SessionClosePhase::open) {
        auto op = performCloseActions(closeStateMachine_.receiveClose(close.identifier));
        co_await std::move(op);
        co_return;
    }
    // The peer's intent and termination are kept for any close this side sends later; the reason
    // is fixed.
    closingReason_ = peerClosedReason;
    closingIntent_ = close.intent;
    closingTermination_ = close.termination;
    state_ = State::closing(close.identifier);
    transport_.beginClosing();
    auto actions = closeStateMachine_.receiveClose(close.identifier);
    applyImmediateCloseActions(actions);
    {
        auto op = callbacks_.onStateChange(state_);
        co_await std::move(op);
    }
    if (state_.is(StateCase::closing)) {
        auto op = performCloseActions(std::move(actions));
        co_await std::move(op);
    }
}

void LockedHostClientSession::applyImmediateCloseActions(
    const std::vector<olvista::SessionCloseAction>& actions) {
    using ActionKind = olvista::SessionCloseAction::Kind;
    // Only the deadline and the input release act here. Sends and cancellation wait for
    // `performCloseActions`.
    for (const auto& action : actions) {
        if (action.kind == ActionKind::startDeadline) {
            startCloseDeadline();
        } else if (action.kind == ActionKind::releaseInput && !didRequestTerminalInputReset_) {
            didRequestTerminalInputReset_ = true;
            resetInputIntake(false);
        }
    }
}

asio::awaitable<void> LockedHostClientSession::performCloseActions(
    std::vector<olvista::SessionCloseAction> actions) {
    auto self = shared_from_this();
    using ActionKind = olvista::SessionCloseAction::Kind;
    // A cancel action disconnects and returns, so actions after it in the list do not run.
    for (const auto& action : actions) {
        switch (action.kind) {
            case ActionKind::sendClose: {
                olvista::ControlMessage::Close close{action.identifier, closingIntent_,
                                                     closingTermination_.value_or(olvista::Termination{})};
                sendControl(olvista::ControlMessage::make<Kind::close>(std::move(close)),
                            SendCompletionAction::none());
                break;
            }
            case ActionKind::sendAcknowledgment:
                // The identifier rides with the send, so `completeSend` can tell the state machine
                // once the acknowledgment has actually gone out.
                sendControl(olvista::ControlMessage::make<Kind::closeAck>({action.identifier}),
                            SendCompletionAction::acknowledging(action.identifier));
                break;
            case ActionKind::cancel: {
                auto op = disconnect(closingReason_.value_or(peerClosedReason));
                co_await std::move(op);
                co_return;
            }
            case ActionKind::startDeadline:
                startCloseDeadline();
                break;
            case ActionKind::releaseInput:
                if (!didRequestTerminalInputReset_) {
                    didRequestTerminalInputReset_ = true;
                    resetInputIntake(false);
                }
                break;
        }
    }
}

void LockedHostClientSession::startCloseDeadline() {
    // At most one deadline task exists, and only while closing.
    if (closeDeadlineTask_ || !state_.is(StateCase::closing)) {
        return;
    }
    std::weak_ptr<LockedHostClientSession> weak = shared_from_this();
    // The generation and close identifier are captured, so a deadline from an earlier generation
    // or another close is ignored on expiry.
    closeDeadlineTask_ = platform::Task<void>::startWithToken(
        executor_, [weak, clock = clock_, generation = connectionGeneration_,
                    identifier = state_.closeIdentifier](platform::CancellationToken token) {
            return closeDeadlineBody(weak, clock, generation, identifier, token);
        });
}

asio::awaitable<void> LockedHostClientSession::closeDeadlineBody(std::weak_ptr<LockedHostClientSession> weak,
                                                                 olvista::ProtocolClock clock,
                                                                 std::uint64_t generation,
                                                                 std::uint64_t identifier,
                                                                 platform::CancellationToken token) {
    // A failed or cancelled sleep ends the task quietly. The token is checked again after waking,
    // since cancellation can come during the sleep.
    try {
        co_await clock.sleep(closeDeadline);
    } catch (...) {
        co_return;
    }
    if (token.isCancelled()) {
        co_return;
    }
    if (auto session = weak.lock()) {
        auto op = session->closeDeadlineExpired(generation, identifier);
        co_await std::move(op);
    }
}

asio::awaitable<void> LockedHostClientSession::closeDeadlineExpired(std::uint64_t generation,
                                                                    std::uint64_t identifier) {
    auto self = shared_from_this();
    // Ignored after a disconnect, outside closing, or when the close identifier differs from the
    // one the deadline was started for.
    if (generation != connectionGeneration_ || !state_.is(StateCase::closing) ||
        state_.closeIdentifier != identifier) {
        co_return;
    }
    // The finished task is dropped before the actions run, so a later close could start a fresh
    // deadline.
    closeDeadlineTask_ = {};
    auto op = performCloseActions(closeStateMachine_.deadlineExpired());
    co_await std::move(op);
}

void LockedHostClientSession::startLivenessTask() {
    // Any previous liveness task is cancelled first, so only one ticks at a time.
    std::exchange(livenessTask_, {}).cancel();
    std::weak_ptr<LockedHostClientSession> weak = shared_from_this();
    livenessTask_ = platform::Task<void>::startWithToken(
        executor_,
        [weak, clock = clock_, generation = connectionGeneration_](platform::CancellationToken token) {
            return livenessBody(weak, clock, generation, token);
        });
}

asio::awaitable<void> LockedHostClientSession::livenessBody(std::weak_ptr<LockedHostClientSession> weak,
                                                            olvista::ProtocolClock clock,
                                                            std::uint64_t generation,
                                                            platform::CancellationToken token) {
    // The session is locked only after each sleep, so a sleeping task does not keep it alive.
    while (!token.isCancelled()) {
        try {
            co_await clock.sleep(livenessTick);
        } catch (...) {
            co_return;
        }
        if (token.isCancelled()) {
            co_return;
        }
        auto session = weak.lock();
        if (!session) {
            co_return;
        }
        auto op = session->evaluateLiveness(generation);
        co_await std::move(op);
    }
}

asio::awaitable<void> LockedHostClientSession::evaluateLiveness(std::uint64_t generation) {
    auto self = shared_from_this();
    // Liveness is judged only for the current generation while authenticated; a closing session
    // relies on its close deadline instead.
    if (generation != connectionGeneration_ || !state_.is(StateCase::authenticated)) {
        co_return;
    }
    // The next probe identifier is offered to the evaluation, and a probe action carries the
    // identifier to send.
    const auto action = livenessState_.evaluate(clock_.nowNanoseconds(), nextLivenessProbeIdentifier_,
                                                livenessConfiguration());
    switch (action.kind) {
        case olvista::PeerLivenessAction::Kind::sendProbe:
            // When identifiers are exhausted the session ends rather than wrapping to reuse one.
            if (nextLivenessProbeIdentifier_ == maximumIdentifier) {
                auto op = disconnect(livenessExhaustedReason);
                co_await std::move(op);
                co_return;
            }
            ++nextLivenessProbeIdentifier_;
            // Ping is liveness traffic, so it counts against the critical limit, and overflowing
            // that limit ends the session.
            sendControl(olvista::ControlMessage::make<Kind::ping>({action.identifier}),
                        SendCompletionAction::none());
            break;
        case olvista::PeerLivenessAction::Kind::none:
            break;
        // A timed-out peer gets an orderly close marked retryable, not an immediate disconnect.
        case olvista::PeerLivenessAction::Kind::timedOut: {
            olvista::Termination termination{olvista::TerminationCode::livenessTimeout,
                                             olvista::RetryDisposition::retry, std::nullopt,
                                             std::string(livenessTimedOutText)};
            auto op =
                beginClose(std::move(termination), olvista::CloseIntent::endSession, livenessTimedOutText);
            co_await std::move(op);
            break;
        }
    }
}

// ---- inbound control and input ----

Disposition LockedHostClientSession::disposition(const olvista::ControlMessage& message) {
    using C = Disposition::Case;
    // Kinds in the ignored group are accepted and dropped. Feature requests the locked host cannot
    // serve are answered with `operationRejected`. Every other kind, the host's own kinds
    // included, is unexpected.
    switch (message.kind()) {
        case Kind::inputEvent:
            return {C::input, {}, {}};
        case Kind::requestKeyframe:
            return {C::requestKeyframe, {}, {}};
        case Kind::ping:
            return {C::ping, {}, {}};
        case Kind::pong:
            return {C::pong, {}, {}};
        case Kind::keepWarm:
            return {C::keepWarm, {}, {}};
        case Kind::close:
            return {C::close, {}, {}};
        case Kind::closeAck:
            return {C::closeAck, {}, {}};
        case Kind::inputReset:
            return {C::inputReset, {}, {}};
        case Kind::activateApplication:
        case Kind::setCursorReporting:
        case Kind::setHostCursorHidden:
        case Kind::setHostDisplayHidden:
        case Kind::setAppearanceSync:
        case Kind::setCaptureScale:
        case Kind::systemAudioPlaybackAvailabilityChanged:
        case Kind::systemAudioPlaybackLatency:
        case Kind::setSystemAudioRouting:
        case Kind::clipboardTransfer:
        case Kind::resizeFocusedWindow:
        case Kind::moveFocusedWindow:
        case Kind::dragSession:
        case Kind::dragTransferRequest:
        case Kind::dragTransfer:
        case Kind::dragSourceRequest:
        case Kind::setSharedClipboard:
        case Kind::sharedClipboardOffer:
        case Kind::sharedClipboardTransfer:
        case Kind::sharedClipboardFetchResult:
        case Kind::setHDRVideo:
        case Kind::lockHost:
        case Kind::clearSharedClipboard:
            return {C::ignored, {}, {}};
        case Kind::beginTransientCursorInteraction:
            return unsupported<Kind::beginTransientCursorInteraction>(message);
        case Kind::endTransientCursorInteraction:
            return unsupported<Kind::endTransientCursorInteraction>(message);
        case Kind::quicProbeRequest:
            return unsupported<Kind::quicProbeRequest>(message);
        case Kind::requestClientAppSwitcher:
            return unsupported<Kind::requestClientAppSwitcher>(message);
        case Kind::cancelClientAppSwitcher:
            return unsupported<Kind::cancelClientAppSwitcher>(message);
        case Kind::clientAppSwitcherAction:
            return unsupported<Kind::clientAppSwitcherAction>(message);
        case Kind::requestHostAppSwitcherTransition:
            return unsupported<Kind::requestHostAppSwitcherTransition>(message);
        case Kind::cancelHostAppSwitcherTransition:
            return unsupported<Kind::cancelHostAppSwitcherTransition>(message);
        case Kind::clipboardRequest:
            return unsupported<Kind::clipboardRequest>(message);
        case Kind::cancelClipboardRequest:
            return unsupported<Kind::cancelClipboardRequest>(message);
        case Kind::pulledWindowRequest:
            return unsupported<Kind::pulledWindowRequest>(message);
        case Kind::pulledWindowInput:
            return unsupported<Kind::pulledWindowInput>(message);
        case Kind::screenshotCaptureRequest:
            return unsupported<Kind::screenshotCaptureRequest>(message);
        case Kind::cancelScreenshotCapture:
            return unsupported<Kind::cancelScreenshotCapture>(message);
        case Kind::sharedClipboardFetch:
            return unsupported<Kind::sharedClipboardFetch>(message);
        case Kind::cancelSharedClipboardFetch:
            return unsupported<Kind::cancelSharedClipboardFetch>(message);
        default:
            return {C::unexpected, {}, {}};
    }
}

asio::awaitable<void> LockedHostClientSession::handleWireMessage(olvista::WireMessage message) {
    auto self = shared_from_this();
    // Only control messages are handled; any other wire payload is a fault.
    const auto* control = message.getIf<olvista::ControlMessage>();
    if (control == nullptr) {
        throw SessionError(SessionError::Code::unexpectedWireMessage);
    }
    // Disconnected sessions drop the message. A connecting session has no business receiving
    // control yet, so that is a fault.
    switch (state_.kind) {
        case StateCase::closing: {
            auto op = handleClosingControl(*control);
            co_await std::move(op);
            break;
        }
        case StateCase::disconnected:
            break;
        case StateCase::connecting:
            throw SessionError(SessionError::Code::unexpectedControlMessage);
        case StateCase::authenticated: {
            auto op = handleAuthenticatedControl(*control);
            co_await std::move(op);
            break;
        }
    }
}

asio::awaitable<void> LockedHostClientSession::handleAuthenticatedControl(olvista::ControlMessage message) {
    using C = Disposition::Case;
    auto decided = disposition(message);
    switch (decided.kind) {
        case C::input:
            handleInputEvent(message.payload<Kind::inputEvent>());
            break;
        case C::requestKeyframe:
            if (callbacks_.onRequestKeyframe) {
                callbacks_.onRequestKeyframe();
            }
            break;
        case C::ping:
            answerPing(message.payload<Kind::ping>());
            break;
        case C::pong:
            // Recorded here rather than in the receive path, so a pong counts as activity only
            // when handled while authenticated.
            recordInbound();
            break;
        case C::keepWarm:
        case C::ignored:
            break;
        case C::close: {
            auto op = receiveClose(message.payload<Kind::close>());
            co_await std::move(op);
            break;
        }
        case C::closeAck: {
            auto op = performCloseActions(
                closeStateMachine_.receiveAcknowledgment(message.payload<Kind::closeAck>().identifier));
            co_await std::move(op);
            break;
        }
        case C::inputReset:
            // The client asked for the reset, so it is client-caused: it keeps the limiter and may
            // be a no-op.
            resetInputIntake(true);
            break;
        case C::unexpected:
            throw SessionError(SessionError::Code::unexpectedControlMessage);
        case C::unsupported: {
            // Carries the request identifier when one was found, the raw kind name as the
            // operation, and a fixed diagnostic.
            olvista::ControlMessage::OperationRejected rejection{decided.requestIdentifier, decided.operation,
                                                                 std::string(unsupportedDiagnostic)};
            sendControl(olvista::ControlMessage::make<Kind::operationRejected>(std::move(rejection)),
                        SendCompletionAction::none());
            break;
        }
    }
}

asio::awaitable<void> LockedHostClientSession::handleClosingControl(olvista::ControlMessage message) {
    using C = Disposition::Case;
    auto decided = disposition(message);
    switch (decided.kind) {
        case C::input: {
            // Only releases still reach the agent; see below for the rest.
            const auto& event = message.payload<Kind::inputEvent>();
            // Releasing events still pass through the same sanitizing and rate limiting as in the
            // authenticated state.
            if (event.releasesInputState()) {
                handleInputEvent(event);
            }
            break;
        }
        case C::requestKeyframe:
        case C::ping:
        case C::pong:
        case C::keepWarm:
        case C::ignored:
        case C::unsupported:
            // What a client may send at any time crosses the close on the wire: the client cannot
            // know of the close before it reads it. Ending the session for it would cut off the
            // termination the client is meant to hear, so it is dropped.
            break;
        case C::close: {
            auto op = receiveClose(message.payload<Kind::close>());
            co_await std::move(op);
            break;
        }
        case C::closeAck: {
            auto op = performCloseActions(
                closeStateMachine_.receiveAcknowledgment(message.payload<Kind::closeAck>().identifier));
            co_await std::move(op);
            break;
        }
        case C::inputReset:
            resetInputIntake(true);
            break;
        case C::unexpected:
            // A kind no client sends at all (the host's own kinds) is still a fault.
            throw SessionError(SessionError::Code::unexpectedControlMessage);
    }
}

void LockedHostClientSession::handleInputEvent(const olvista::InputEvent& event) {
    using Type = olvista::InputEvent::Type;
    // A rejected button, scroll, magnify or key event resets intake as client-caused. Rejected
    // moves and system actions are dropped quietly.
    const auto sanitized = LockedInputPolicy::sanitizedEvent(event, std::nullopt);
    if (!sanitized) {
        switch (event.type()) {
            case Type::mouseButton:
            case Type::scroll:
            case Type::magnify:
            case Type::key:
                resetInputIntake(true);
                break;
            case Type::mouseMove:
            case Type::systemAction:
                break;
        }
        return;
    }
    // Events the limiter refuses are dropped without any reply.
    if (inputRateLimiter_.admit(*sanitized, clock_.nowNanoseconds())) {
        deliverAcceptedInput(*sanitized);
    }
}

// The pending move and its task are always dropped. A client-caused reset reaches the owner only
// when input was delivered since the last reset. A host-caused one refreshes the limiter and
// always notifies; e.g. two client resets with no input between notify once.
void LockedHostClientSession::resetInputIntake(bool clientCaused) {
    pendingMouseMove_.reset();
    std::exchange(mouseMoveDeliveryTask_, {}).cancel();
    if (clientCaused) {
        // The client cannot buy a fresh bucket by asking for a reset, and resets with nothing
        // delivered in between would only repeat the one already on its way.
        if (!inputDeliveredSinceReset_) {
            return;
        }
    } else {
        // Only host-caused resets refill the bucket.
        inputRateLimiter_ = freshRateLimiter();
    }
    inputDeliveredSinceReset_ = false;
    if (callbacks_.onInputReset) {
        callbacks_.onInputReset();
    }
}

void LockedHostClientSession::deliverAcceptedInput(const olvista::InputEvent& event) {
    if (event.type() != olvista::InputEvent::Type::mouseMove) {
        // A move accepted earlier goes first: delivered after a later click it would drag.
        deliverPendingMouseMove();
        std::exchange(mouseMoveDeliveryTask_, {}).cancel();
        inputDeliveredSinceReset_ = true;
        if (callbacks_.onInputEvent) {
            callbacks_.onInputEvent(event);
        }
        return;
    }
    // Moves coalesce: each replaces the pending one and only one delivery task runs. Three moves
    // before the task runs deliver only the third.
    pendingMouseMove_ = event;
    if (mouseMoveDeliveryTask_) {
        return;
    }
    std::weak_ptr<LockedHostClientSession> weak = shared_from_this();
    mouseMoveDeliveryTask_ = platform::Task<void>::startWithToken(
        executor_, [weak, executor = executor_](platform::CancellationToken token) {
            return mouseMoveDeliveryBody(weak, executor, token);
        });
}

asio::awaitable<void> LockedHostClientSession::mouseMoveDeliveryBody(
    std::weak_ptr<LockedHostClientSession> weak, asio::any_io_executor executor,
    platform::CancellationToken token) {
    // Delivery waits one turn of the executor, so moves arriving meanwhile coalesce into the
    // pending one.
    co_await asio::post(executor, asio::use_awaitable);
    if (token.isCancelled()) {
        co_return;
    }
    if (auto session = weak.lock()) {
        session->deliverPendingMouseMove();
    }
}

void LockedHostClientSession::deliverPendingMouseMove() {
    // Clears the task member whether called from the task itself or from the non-move path.
    mouseMoveDeliveryTask_ = {};
    if (auto move = std::exchange(pendingMouseMove_, std::nullopt)) {
        inputDeliveredSinceReset_ = true;
        if (callbacks_.onInputEvent) {
            callbacks_.onInputEvent(*move);
        }
    }
}

void LockedHostClientSession::answerPing(const olvista::ControlMessage::Ping& ping) {
    const std::uint64_t now = clock_.nowNanoseconds();
    // The first ping is always answered. Later pings are answered only if the clock did not go
    // backward and at least the minimum probe interval has passed since the last answered one;
    // ignored pings do not move the timestamp.
    if (lastPeerPingNanoseconds_ &&
        (now < *lastPeerPingNanoseconds_ ||
         now - *lastPeerPingNanoseconds_ < livenessConfiguration().minimumProbeIntervalNanoseconds)) {
        return;
    }
    lastPeerPingNanoseconds_ = now;
    sendControl(olvista::ControlMessage::make<Kind::pong>({ping.identifier}), SendCompletionAction::none());
}

}  // namespace kestrand
