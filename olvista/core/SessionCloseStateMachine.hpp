#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace olvista {

enum class SessionClosePhase { open, closing, closed };

// One step the session carries out for the close machine, in the order returned.
struct SessionCloseAction {
    enum class Kind {
        sendClose,           // send a close with `identifier`
        sendAcknowledgment,  // send a close acknowledgment with `identifier`
        cancel,              // tear the session down; `graceful` when the peer confirmed our close
        startDeadline,       // arm the close deadline timer
        releaseInput,        // stop and reset the input injected for the peer
    };

    static constexpr SessionCloseAction sendClose(std::uint64_t identifier) {
        return {Kind::sendClose, identifier, false};
    }
    static constexpr SessionCloseAction sendAcknowledgment(std::uint64_t identifier) {
        return {Kind::sendAcknowledgment, identifier, false};
    }
    static constexpr SessionCloseAction cancel(bool graceful) { return {Kind::cancel, 0, graceful}; }
    static constexpr SessionCloseAction startDeadline() { return {Kind::startDeadline, 0, false}; }
    static constexpr SessionCloseAction releaseInput() { return {Kind::releaseInput, 0, false}; }

    Kind kind;
    // Payload of sendClose and sendAcknowledgment; 0 otherwise.
    std::uint64_t identifier;
    // Payload of cancel; false otherwise.
    bool graceful;

    bool operator==(const SessionCloseAction&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const SessionCloseAction& action);

// The close handshake of one session: either side sends a close with a 64-bit identifier, the
// other answers with an acknowledgment carrying it, and a deadline bounds the exchange. A pure
// decider: the session feeds it events and carries out the returned actions in order. It emits
// exactly one `cancel` in its life, releases input and starts the deadline at most once each,
// and does nothing once closed.
struct SessionCloseStateMachine {
    SessionClosePhase phase = SessionClosePhase::open;
    std::optional<std::uint64_t> localIdentifier;
    std::optional<std::uint64_t> remoteIdentifier;
    bool localCloseWasAcknowledged = false;
    bool inputWasReleased = false;
    bool deadlineWasStarted = false;

    std::vector<SessionCloseAction> beginLocalClose(std::uint64_t identifier);
    std::vector<SessionCloseAction> receiveClose(std::uint64_t identifier);
    std::vector<SessionCloseAction> receiveAcknowledgment(std::uint64_t identifier);
    // Our acknowledgment has been handed to the transport.
    std::vector<SessionCloseAction> acknowledgmentSendCompleted(std::uint64_t identifier);
    std::vector<SessionCloseAction> deadlineExpired();

    // Ordinary traffic flows only until a close has begun or arrived.
    bool admitsOrdinaryTraffic() const noexcept { return phase == SessionClosePhase::open; }

    bool operator==(const SessionCloseStateMachine&) const = default;

private:
    void releaseInputAndStartDeadline(std::vector<SessionCloseAction>& actions);
};

}  // namespace olvista
