/*
 * Turns each close-handshake event into the ordered actions the session must carry out, updating
 * the phase and flags as it goes. A local close and a peer's close both move an open machine to
 * closing, and both go through one helper that releases input and arms the deadline only once. The
 * session then ends on the acknowledgment of our close, on the send of our acknowledgment when we
 * did not close ourselves, or on the deadline. An event that does not fit the current phase or
 * identifiers returns an empty list and changes nothing.
 */
#include "olvista/core/SessionCloseStateMachine.hpp"

namespace olvista {

// Renders an action with its payload, such as sendClose(7) or cancel(graceful: true); a kind
// outside the enum falls out of the switch to "unknown action".
std::ostream& operator<<(std::ostream& stream, const SessionCloseAction& action) {
    using Kind = SessionCloseAction::Kind;
    switch (action.kind) {
        case Kind::sendClose:
            return stream << "sendClose(" << action.identifier << ")";
        case Kind::sendAcknowledgment:
            return stream << "sendAcknowledgment(" << action.identifier << ")";
        case Kind::cancel:
            return stream << "cancel(graceful: " << (action.graceful ? "true" : "false") << ")";
        case Kind::startDeadline:
            return stream << "startDeadline";
        case Kind::releaseInput:
            return stream << "releaseInput";
    }
    return stream << "unknown action";
}

// Input goes before the deadline, and both before the send of the same event, so the peer's
// input stops before anything else happens.
void SessionCloseStateMachine::releaseInputAndStartDeadline(std::vector<SessionCloseAction>& actions) {
    if (!inputWasReleased) {
        inputWasReleased = true;
        actions.push_back(SessionCloseAction::releaseInput());
    }
    if (!deadlineWasStarted) {
        deadlineWasStarted = true;
        actions.push_back(SessionCloseAction::startDeadline());
    }
}

std::vector<SessionCloseAction> SessionCloseStateMachine::beginLocalClose(std::uint64_t identifier) {
    // A second local close, one after the session closed, or one after the peer's close has
    // already moved the phase to closing returns nothing and leaves localIdentifier unset.
    if (phase != SessionClosePhase::open) {
        return {};
    }
    phase = SessionClosePhase::closing;
    localIdentifier = identifier;
    std::vector<SessionCloseAction> actions;
    releaseInputAndStartDeadline(actions);
    actions.push_back(SessionCloseAction::sendClose(identifier));
    return actions;
}

std::vector<SessionCloseAction> SessionCloseStateMachine::receiveClose(std::uint64_t identifier) {
    if (phase == SessionClosePhase::closed) {
        return {};
    }
    // Only the first close of the peer counts; a repeat of it is acknowledged again.
    if (remoteIdentifier && *remoteIdentifier != identifier) {
        return {};
    }
    // Example: after beginLocalClose(5) the phase is already closing, so receiveClose(9) records 9
    // and emits only sendAcknowledgment(9), because input and deadline were already handled; the
    // machine still waits for the acknowledgment of 5.
    remoteIdentifier = identifier;
    if (phase == SessionClosePhase::open) {
        phase = SessionClosePhase::closing;
    }
    std::vector<SessionCloseAction> actions;
    releaseInputAndStartDeadline(actions);
    actions.push_back(SessionCloseAction::sendAcknowledgment(identifier));
    return actions;
}

std::vector<SessionCloseAction> SessionCloseStateMachine::receiveAcknowledgment(std::uint64_t identifier) {
    // An empty localIdentifier never equals the received value, so an acknowledgment with no local
    // close pending is ignored, as is one carrying a different identifier.
    if (phase != SessionClosePhase::closing || localIdentifier != identifier || localCloseWasAcknowledged) {
        return {};
    }
    localCloseWasAcknowledged = true;
    phase = SessionClosePhase::closed;
    // The only graceful cancel, because the peer has confirmed our own close.
    return {SessionCloseAction::cancel(true)};
}

std::vector<SessionCloseAction> SessionCloseStateMachine::acknowledgmentSendCompleted(
    std::uint64_t identifier) {
    // When we closed as well, the session waits for the acknowledgment of our own close.
    if (phase != SessionClosePhase::closing || localIdentifier || remoteIdentifier != identifier) {
        return {};
    }
    // Example: the peer's close 9 arrives while open, we emit sendAcknowledgment(9), and once that
    // send completes the session ends with cancel(false).
    phase = SessionClosePhase::closed;
    return {SessionCloseAction::cancel(false)};
}

std::vector<SessionCloseAction> SessionCloseStateMachine::deadlineExpired() {
    if (phase != SessionClosePhase::closing) {
        return {};
    }
    // Whichever ending event reaches closed first wins; every later event finds the phase closed
    // and emits nothing, which keeps cancel to one.
    phase = SessionClosePhase::closed;
    return {SessionCloseAction::cancel(false)};
}

}  // namespace olvista
