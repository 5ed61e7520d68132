/*
 * Sends a client session's outbound messages. sendKind sorts each message into a kind, and that
 * kind decides two things: whether send may still go out while closing, and which queue limit
 * sendControl applies. send awaits the transport itself and throws when the session state forbids
 * sending. sendControl returns at once: it starts a task per message, keyed in sendTasks_ by a
 * fresh identifier, and completeSend later removes that entry, disconnects on a transport error,
 * and feeds sent close acknowledgments into the close state machine. A critical control that
 * cannot be queued resets input and disconnects the session.
 */
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrand/locked-session/LockedHostClientSession.hpp"
#include "platform/async/ExceptionText.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {
namespace {

using Kind = olvista::ControlMessageKind;
using StateCase = LockedHostClientSession::State::Case;

}  // namespace

LockedHostClientSession::SendKind LockedHostClientSession::sendKind(const olvista::WireMessage& message) {
    // Close and closeAck sort as closing, inputReset as state release, ping and pong as liveness,
    // and keepWarm separately; every other control kind is plain control.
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
        // Only keyframes count as video; other frames are replaceableVideo. Any message that is
        // neither a control nor a video frame throws unexpectedWireMessage.
        return video->isKeyframe ? SendKind::video : SendKind::replaceableVideo;
    }
    throw SessionError(SessionError::Code::unexpectedWireMessage);
}

asio::awaitable<void> LockedHostClientSession::send(olvista::WireMessage message) {
    auto self = shared_from_this();
    if (state_.is(StateCase::disconnected)) {
        throw SessionError(SessionError::Code::connectionClosed);
    }
    const SendKind kind = sendKind(message);
    // While closing, only close, closeAck and inputReset may still be sent; everything else fails
    // as if the connection were closed.
    if (state_.is(StateCase::closing) && kind != SendKind::closingControl &&
        kind != SendKind::stateReleaseControl) {
        throw SessionError(SessionError::Code::connectionClosed);
    }
    if (state_.is(StateCase::connecting)) {
        throw SessionError(SessionError::Code::connectionClosed);
    }
    // The transport is copied into the coroutine frame before the await, so the send does not read
    // the member while suspended.
    auto transport = transport_;
    auto op = transport.send(std::move(message), connectionGeneration_, true);
    co_await std::move(op);
}

void LockedHostClientSession::sendControl(olvista::ControlMessage message,
                                          SendCompletionAction completionAction) {
    if (state_.is(StateCase::disconnected)) {
        return;
    }
    // An acknowledgment already in the pending set is dropped, so each close acknowledgment is in
    // flight at most once.
    if (completionAction.closeAcknowledgment &&
        !pendingCloseAcknowledgments_.insert(*completionAction.closeAcknowledgment).second) {
        return;
    }
    // Critical means closing, input-reset and liveness controls; these get the larger
    // criticalSendLimit, while plain controls and keepWarm share sendLimit.
    const bool critical = sendKind(olvista::WireMessage(message)) != SendKind::control &&
                          sendKind(olvista::WireMessage(message)) != SendKind::keepWarm;
    const std::size_t limit = critical ? criticalSendLimit : sendLimit;
    // Running out of send identifiers is handled the same way as a full table.
    if (sendTasks_.size() < limit && nextSendIdentifier_ < maximumIdentifier) {
        const std::uint64_t identifier = nextSendIdentifier_++;
        const std::uint64_t generation = connectionGeneration_;
        std::weak_ptr<LockedHostClientSession> weak = shared_from_this();
        auto transport = transport_;
        auto body = [](std::weak_ptr<LockedHostClientSession> weak,
                       AuthenticatedQUICSessionTransport transport, olvista::ControlMessage message,
                       std::uint64_t identifier, std::uint64_t generation, SendCompletionAction action,
                       asio::any_io_executor executor) -> asio::awaitable<void> {
            // The task may start inline; it reports only once the table holds it.
            co_await asio::post(executor, asio::use_awaitable);
            // The error is captured instead of thrown so completeSend still runs and can remove
            // the table entry.
            std::exception_ptr error;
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
        // The entry stays until completeSend erases it, and until then it counts against the limit
        // checked above.
        sendTasks_[identifier] =
            platform::Task<void>::start(executor_, body(weak, std::move(transport), std::move(message),
                                                        identifier, generation, completionAction, executor_));
        return;
    }
    // A non-critical control that finds the table full is dropped without notice.
    if (!critical) {
        return;
    }
    // A critical control that cannot be queued ends the session. Input is reset first, and the
    // disconnect runs in a task of its own because sendControl cannot await.
    requestTerminalInputReset();
    std::weak_ptr<LockedHostClientSession> weak = shared_from_this();
    const std::string reason =
        std::string(criticalSendFailedPrefix) + SessionError::describe(SessionError::Code::outboundQueueFull);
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
    // Completions from an older connection generation, or for an identifier no longer in the
    // table, are ignored. The erase also frees the slot under the limit.
    if (generation != connectionGeneration_ || sendTasks_.erase(identifier) == 0) {
        co_return;
    }
    // Any transport failure ends the session, with the exception text as the reason.
    if (error) {
        auto op = disconnect(platform::exceptionText(error));
        co_await std::move(op);
        co_return;
    }
    // Once the acknowledgment has gone out, it leaves the pending set and the close state machine
    // is told; the actions it returns are performed here.
    if (action.closeAcknowledgment) {
        pendingCloseAcknowledgments_.erase(*action.closeAcknowledgment);
        auto actions = closeStateMachine_.acknowledgmentSendCompleted(*action.closeAcknowledgment);
        auto op = performCloseActions(std::move(actions));
        co_await std::move(op);
    }
}

void LockedHostClientSession::failPendingSends() {
    // Clears only the pending close acknowledgments, so the same acknowledgment can be queued
    // again later.
    pendingCloseAcknowledgments_.clear();
}

asio::awaitable<void> LockedHostClientSession::sendSecureFocusedInputContext() {
    auto self = shared_from_this();
    // Sent only when the client has said it supports focused input context and the session is
    // authenticated.
    if (!clientSupportsFocusedInputContext_ || !state_.is(StateCase::authenticated)) {
        co_return;
    }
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
    // A failed send of this context ends the session.
    if (failure) {
        auto op = disconnect(platform::exceptionText(failure));
        co_await std::move(op);
    }
}

}  // namespace kestrand
