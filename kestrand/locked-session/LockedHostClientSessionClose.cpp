/*
 * Carries out the close handshake. A close begun locally (beginClose) or by the peer
 * (receiveClose) moves the session to closing through enterClosing. From then on, each step is the
 * action list the SessionCloseStateMachine returns for the event at hand: a local close, a
 * received Close or CloseAck, or the deadline. performCloseActions runs those lists in order,
 * sending Close or CloseAck, arming the deadline, releasing held input, or cancelling into
 * disconnect. The deadline and the input release are also applied before the owner's onStateChange
 * is awaited.
 */
#include "kestrand/locked-session/LockedHostClientSession.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {

// Three early exits keep this idempotent: already disconnected, still connecting (no peer to shake
// hands with, so disconnect outright), or a close already under way in the state machine.
asio::awaitable<void> LockedHostClientSession::beginClose(olvista::Termination termination,
                                                          olvista::CloseIntent intent, std::string reason) {
    // Keeps the session alive across the awaits below even if the owner drops its reference.
    auto self = shared_from_this();
    if (state_.is(State::Case::disconnected)) {
        co_return;
    }
    if (state_.is(State::Case::connecting)) {
        auto op = disconnect(std::move(reason));
        co_await std::move(op);
        co_return;
    }
    if (closeStateMachine_.phase != olvista::SessionClosePhase::open) {
        co_return;
    }
    // The intent, termination and reason are stored before enterClosing, because the sendClose
    // action in performCloseActions builds the outgoing Close from these fields.
    const std::uint64_t identifier = nextCloseIdentifier_++;
    closingIntent_ = intent;
    closingTermination_ = std::move(termination);
    closingReason_ = std::move(reason);
    auto op = enterClosing(identifier, closeStateMachine_.beginLocalClose(identifier));
    co_await std::move(op);
}

// If a close is already under way, for example when both sides closed at once, the state machine
// decides the reply, and the stored reason and intent are kept.
asio::awaitable<void> LockedHostClientSession::receiveClose(olvista::ControlMessage::Close close) {
    auto self = shared_from_this();
    if (closeStateMachine_.phase != olvista::SessionClosePhase::open) {
        auto op = performCloseActions(closeStateMachine_.receiveClose(close.identifier));
        co_await std::move(op);
        co_return;
    }
    // A peer-opened close adopts the peer's intent and termination, but the recorded reason is
    // always peerClosedReason, whatever the peer sent.
    closingReason_ = peerClosedReason;
    closingIntent_ = close.intent;
    closingTermination_ = close.termination;
    auto op = enterClosing(close.identifier, closeStateMachine_.receiveClose(close.identifier));
    co_await std::move(op);
}

// The state is set and the transport told before any await, so every message handled while the
// owner is being notified already sees closing.
asio::awaitable<void> LockedHostClientSession::enterClosing(
    std::uint64_t identifier, std::vector<olvista::SessionCloseAction> actions) {
    state_ = State::closing(identifier);
    transport_.beginClosing();
    // Started before the owner is told: the owner may take its time, and neither the close deadline
    // nor the release of the client's held input may wait for it.
    applyImmediateCloseActions(actions);
    {
        auto op = callbacks_.onStateChange(state_);
        co_await std::move(op);
    }
    // The owner's callback may have disconnected the session while it was awaited. In that case
    // the close actions are dropped rather than sent on a finished session.
    if (state_.is(State::Case::closing)) {
        auto op = performCloseActions(std::move(actions));
        co_await std::move(op);
    }
}

// Feeds the acknowledgement straight to the state machine, which decides whether the identifier
// matches a close it is waiting on.
asio::awaitable<void> LockedHostClientSession::receiveCloseAcknowledgment(std::uint64_t identifier) {
    auto op = performCloseActions(closeStateMachine_.receiveAcknowledgment(identifier));
    co_await std::move(op);
}

// Runs only the two actions that cannot wait. Sends and cancel stay for performCloseActions, which
// runs the same list again later; startCloseDeadline's own guard makes the second startDeadline
// harmless.
void LockedHostClientSession::applyImmediateCloseActions(
    const std::vector<olvista::SessionCloseAction>& actions) {
    using ActionKind = olvista::SessionCloseAction::Kind;
    for (const auto& action : actions) {
        if (action.kind == ActionKind::startDeadline) {
            startCloseDeadline();
        } else if (action.kind == ActionKind::releaseInput) {
            requestTerminalInputReset();
        }
    }
}

// Actions run in list order. A cancel disconnects and returns at once, so any actions after it in
// the list are not carried out.
asio::awaitable<void> LockedHostClientSession::performCloseActions(
    std::vector<olvista::SessionCloseAction> actions) {
    auto self = shared_from_this();
    using ActionKind = olvista::SessionCloseAction::Kind;
    for (const auto& action : actions) {
        switch (action.kind) {
            case ActionKind::sendClose: {
                // If no termination was stored, the Close carries a default-built Termination.
                olvista::ControlMessage::Close close{action.identifier, closingIntent_,
                                                     closingTermination_.value_or(olvista::Termination{})};
                sendControl(
                    olvista::ControlMessage::make<olvista::ControlMessageKind::close>(std::move(close)),
                    SendCompletionAction::none());
                break;
            }
            case ActionKind::sendAcknowledgment:
                sendControl(
                    olvista::ControlMessage::make<olvista::ControlMessageKind::closeAck>({action.identifier}),
                    SendCompletionAction::acknowledging(action.identifier));
                break;
            case ActionKind::cancel: {
                // Falls back to peerClosedReason when no reason was stored.
                auto op = disconnect(closingReason_.value_or(peerClosedReason));
                co_await std::move(op);
                co_return;
            }
            case ActionKind::startDeadline:
                startCloseDeadline();
                break;
            case ActionKind::releaseInput:
                requestTerminalInputReset();
                break;
        }
    }
}

void LockedHostClientSession::startCloseDeadline() {
    if (closeDeadlineTask_ || !state_.is(State::Case::closing)) {
        return;
    }
    std::weak_ptr<LockedHostClientSession> weak = shared_from_this();
    // The task captures a copy of the clock, the current generation and the close identifier when
    // it is started. It holds the session only weakly, so a pending deadline does not keep a
    // released session alive.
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
    // Any exception from the sleep, such as one raised on cancellation, ends the task quietly.
    try {
        co_await clock.sleep(closeDeadline);
    } catch (...) {
        co_return;
    }
    // The task may be cancelled after the sleep has already completed, so the token is checked
    // again.
    if (token.isCancelled()) {
        co_return;
    }
    // If the session is gone, there is nothing left to close.
    if (auto session = weak.lock()) {
        auto op = session->closeDeadlineExpired(generation, identifier);
        co_await std::move(op);
    }
}

asio::awaitable<void> LockedHostClientSession::closeDeadlineExpired(std::uint64_t generation,
                                                                    std::uint64_t identifier) {
    auto self = shared_from_this();
    // Ignores a deadline that no longer applies. For example, a deadline started for close 3 does
    // nothing once the session is disconnected, on a new generation, or closing under another
    // identifier.
    if (generation != connectionGeneration_ || !state_.is(State::Case::closing) ||
        state_.closeIdentifier != identifier) {
        co_return;
    }
    // Cleared before the actions run, so a startDeadline in the returned list can arm a fresh
    // timer.
    closeDeadlineTask_ = {};
    auto op = performCloseActions(closeStateMachine_.deadlineExpired());
    co_await std::move(op);
}

}  // namespace kestrand
