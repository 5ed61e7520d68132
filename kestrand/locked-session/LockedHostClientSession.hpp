/*
 * Declares one host-side session for a paired client. Its small value types describe its state,
 * its outgoing traffic classes and the verdict on each inbound control message, and the owner is
 * wired in through Callbacks. Inbound control flows from receiveAuthenticatedQUICControl through
 * handleWireMessage to per-kind handling. Outgoing messages go through send or sendControl, and
 * each send is kept as a task keyed by a send identifier. The close handshake is driven by a
 * SessionCloseStateMachine plus a deadline task. Background work runs in static task bodies that
 * hold only a weak reference, and the liveness and close-deadline bodies also carry the connection
 * generation they were started for.
 */
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrand/daemon/LockedInputRateLimiter.hpp"
#include "kestrand/locked-session/AuthenticatedQUICSessionTransport.hpp"
#include "olvista/core/AuthenticatedPeerLivenessState.hpp"
#include "olvista/core/Error.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/core/SessionCloseStateMachine.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/messages/InputEvent.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

// The host's side of one paired client's remote-login session over an authenticated QUIC session:
// its state, the close handshake, liveness, the intake of the client's input and the sends to the
// client. An actor: every member runs on `executor`, and interleaving happens only at awaits, after
// which each operation re-checks what it relies on.
class LockedHostClientSession : public std::enable_shared_from_this<LockedHostClientSession> {
public:
    // The reason authentication ended a session, carried in State; every State factory below sets
    // it to none.
    enum class AuthenticationFailure { none, invalidCredentialOrProof, establishmentFailed };

    // A value snapshot handed to onStateChange. Only the field marked for the current kind means
    // anything. Because == compares every field, two disconnected states with different reasons
    // count as different.
    struct State {
        enum class Case { connecting, authenticated, closing, disconnected };
        Case kind = Case::connecting;
        // Set only for closing, to the identifier of the close in progress. closeDeadlineExpired
        // compares it with the identifier its deadline was started for, so a deadline left over
        // from an earlier close does nothing.
        std::uint64_t closeIdentifier = 0;  // closing
        std::string reason;                 // disconnected
        AuthenticationFailure authenticationFailure = AuthenticationFailure::none;

        // A default-built State is connecting, which is how state_ starts.
        static State connecting() { return {}; }
        static State authenticated() { return {Case::authenticated, 0, {}, AuthenticationFailure::none}; }
        static State closing(std::uint64_t identifier) {
            return {Case::closing, identifier, {}, AuthenticationFailure::none};
        }
        static State disconnected(std::string reason) {
            return {Case::disconnected, 0, std::move(reason), AuthenticationFailure::none};
        }
        bool is(Case c) const noexcept { return kind == c; }
        bool operator==(const State&) const = default;
    };

    // Thrown from inbound handling. It is raised for a wire message that is not control, for
    // control arriving while connecting, and for a kind no client sends. Equality looks only at
    // code and ignores everything in the olvista::Error base.
    struct SessionError : olvista::Error {
        enum class Code {
            connectionClosed,
            outboundQueueFull,
            unexpectedWireMessage,
            unexpectedControlMessage
        };
        explicit SessionError(Code code);
        static const char* describe(Code code) noexcept;
        friend bool operator==(const SessionError& a, const SessionError& b) noexcept {
            return a.code == b.code;
        }
        Code code;
    };

    enum class SendKind {
        closingControl,
        stateReleaseControl,
        livenessControl,
        control,
        keepWarm,
        replaceableVideo,
        video
    };

    // What is to happen once a send completes. performCloseActions attaches
    // acknowledging(identifier) only to the closeAck it sends and none to everything else, so a
    // close acknowledgement is tied to the completion of that particular send.
    struct SendCompletionAction {
        std::optional<std::uint64_t> closeAcknowledgment;
        static SendCompletionAction none() { return {}; }
        static SendCompletionAction acknowledging(std::uint64_t identifier) { return {identifier}; }
        bool operator==(const SendCompletionAction&) const = default;
    };

    // Result of disposition() for one inbound control message. operation and requestIdentifier are
    // filled only for unsupported, where handleControl copies them into the OperationRejected
    // reply. requestIdentifier can still be empty when the payload carries no identifier.
    struct InboundControlDisposition {
        enum class Case {
            input,
            requestKeyframe,
            ping,
            pong,
            keepWarm,
            close,
            closeAck,
            inputReset,
            ignored,
            unexpected,
            unsupported
        };
        // Default-built dispositions are ignored, so an empty value never leads to a reply or a
        // fault.
        Case kind = Case::ignored;
        std::string operation;                         // unsupported
        std::optional<std::string> requestIdentifier;  // unsupported
        bool operator==(const InboundControlDisposition&) const = default;
    };

    // Hooks to the owner. onStateChange is awaited, so the owner can delay what follows, and
    // enterClosing re-checks the state after it returns. onRequestKeyframe is checked for
    // emptiness before it is called.
    struct Callbacks {
        std::function<asio::awaitable<void>(State)> onStateChange;
        std::function<void(olvista::InputEvent)> onInputEvent;
        std::function<void()> onInputReset;
        std::function<void()> onRequestKeyframe;
    };

    static constexpr std::size_t sendLimit = 12;
    static constexpr std::size_t criticalSendLimit = 16;
    // How long closeDeadlineBody sleeps before calling closeDeadlineExpired, which then feeds
    // deadlineExpired to the close state machine.
    static constexpr auto closeDeadline = std::chrono::seconds(2);
    static constexpr auto livenessTick = std::chrono::seconds(1);
    // Diagnostic text in the OperationRejected reply to an unsupported request. The reply is sent
    // only while not closing.
    static constexpr const char* unsupportedDiagnostic = "unsupported in locked-host mode";
    // Reason passed to disconnect when any step of receiving an authenticated control message
    // throws.
    static constexpr const char* controlFailedReason = "QUIC control failed";
    // Stored as closingReason_ when the peer opens the close. It is also the fallback reason when
    // a cancel action finds no stored reason.
    static constexpr const char* peerClosedReason = "peer closed session";
    static constexpr const char* hostClosedDiagnostic = "host closed session";
    static constexpr const char* livenessTimedOutText = "client liveness timed out";
    static constexpr const char* livenessExhaustedReason = "liveness identifier exhausted";
    static constexpr const char* criticalSendFailedPrefix = "critical send failed: ";

    static const olvista::PeerLivenessConfiguration& livenessConfiguration();
    // A full bucket as every session starts with.
    static LockedInputRateLimiter freshRateLimiter();

    // Construction is private, so every session is owned by a shared_ptr. Its coroutines rely on
    // that: each one starts with shared_from_this to stay alive across its awaits.
    static std::shared_ptr<LockedHostClientSession> make(asio::any_io_executor executor,
                                                         AuthenticatedQUICSessionTransport transport,
                                                         olvista::ProtocolClock clock, Callbacks callbacks);

    asio::awaitable<void> startQUIC();
    // generation must match connectionGeneration_ and the state must be authenticated or closing,
    // otherwise the call throws staleGeneration. Only one call may run at a time.
    asio::awaitable<void> receiveAuthenticatedQUICControl(olvista::QUICControlMessage message,
                                                          std::uint64_t generation);
    asio::awaitable<void> sendSecureFocusedInputContext();
    asio::awaitable<void> close(std::string reason);
    asio::awaitable<void> closeAndWait(olvista::Termination termination, olvista::CloseIntent intent,
                                       std::string reason);
    asio::awaitable<void> disconnect(std::string reason);
    // Does nothing once disconnected. While still connecting it skips the handshake and
    // disconnects directly. Only the first close of an open session takes effect, and a later call
    // keeps the earlier intent and reason.
    asio::awaitable<void> beginClose(olvista::Termination termination, olvista::CloseIntent intent,
                                     std::string reason);
    // The client's pairing is about to be removed while this session runs, and the owner closes the
    // session next: from now on the QUIC session no longer requires the credential, so the close
    // that tells the client why still reaches it (see AuthenticatedQUICSessionTransport::beginClosing).
    void beginRevocation() { transport_.beginClosing(); }
    // For tests of the end of the probe identifiers, which a session starting at 1 never reaches.
    void setNextLivenessProbeIdentifier(std::uint64_t identifier) {
        nextLivenessProbeIdentifier_ = identifier;
    }

    asio::awaitable<void> send(olvista::WireMessage message);
    // Not awaited. performCloseActions and handleControl use it to queue a control message and
    // carry on in the same step.
    void sendControl(olvista::ControlMessage message, SendCompletionAction completionAction);
    static SendKind sendKind(const olvista::WireMessage& message);
    // A pure classification of the message kind with no session state involved, which is why it is
    // static.
    static InboundControlDisposition disposition(const olvista::ControlMessage& message);
    asio::awaitable<void> handleWireMessage(olvista::WireMessage message);

    const State& state() const noexcept { return state_; }
    std::optional<olvista::control_message::VideoCodec> selectedVideoCodec() const noexcept {
        return selectedVideoCodec_;
    }
    const std::optional<std::string>& authenticatedClientIdentifier() const noexcept {
        return authenticatedClientIdentifier_;
    }
    std::uint64_t connectionGeneration() const noexcept { return connectionGeneration_; }
    const AuthenticatedQUICSessionTransport& transport() const noexcept { return transport_; }
    // Counts the entries of sendTasks_, one per send that has not yet been removed.
    std::size_t sendsInFlight() const noexcept { return sendTasks_.size(); }
    const LockedInputRateLimiter& inputRateLimiter() const noexcept { return inputRateLimiter_; }
    const olvista::AuthenticatedPeerLivenessState& livenessState() const noexcept { return livenessState_; }
    const asio::any_io_executor& executor() const noexcept { return executor_; }

private:
    LockedHostClientSession(asio::any_io_executor executor, AuthenticatedQUICSessionTransport transport,
                            olvista::ProtocolClock clock, Callbacks callbacks);

    // Task bodies take what they need as parameters, so their coroutine frames own it.
    static asio::awaitable<void> closeDeadlineBody(std::weak_ptr<LockedHostClientSession> weak,
                                                   olvista::ProtocolClock clock, std::uint64_t generation,
                                                   std::uint64_t identifier,
                                                   platform::CancellationToken token);
    static asio::awaitable<void> livenessBody(std::weak_ptr<LockedHostClientSession> weak,
                                              olvista::ProtocolClock clock, std::uint64_t generation,
                                              platform::CancellationToken token);
    static asio::awaitable<void> mouseMoveDeliveryBody(std::weak_ptr<LockedHostClientSession> weak,
                                                       asio::any_io_executor executor,
                                                       platform::CancellationToken token);
    static asio::awaitable<void> videoReady(std::weak_ptr<LockedHostClientSession> weak);
    // Unlike the other bodies it takes a strong reference, so its frame keeps the session alive
    // until the state has been reported.
    static asio::awaitable<void> reportDisconnected(std::shared_ptr<LockedHostClientSession> self,
                                                    State state);

    asio::awaitable<void> ensureAuthorityAndNotCancelled() const;
    void recordInbound();
    asio::awaitable<void> receiveClose(olvista::ControlMessage::Close close);
    asio::awaitable<void> performCloseActions(std::vector<olvista::SessionCloseAction> actions);
    void applyImmediateCloseActions(const std::vector<olvista::SessionCloseAction>& actions);
    // Does nothing if a deadline task already exists or the state is not closing, so repeated
    // startDeadline actions start only one timer.
    void startCloseDeadline();
    asio::awaitable<void> closeDeadlineExpired(std::uint64_t generation, std::uint64_t identifier);
    void startLivenessTask();
    asio::awaitable<void> evaluateLiveness(std::uint64_t generation);
    asio::awaitable<void> completeSend(std::uint64_t identifier, std::uint64_t generation,
                                       SendCompletionAction action, std::exception_ptr error);
    void failPendingSends();

    asio::awaitable<void> handleAuthenticatedControl(olvista::ControlMessage message);
    asio::awaitable<void> handleClosingControl(olvista::ControlMessage message);
    void handleInputEvent(const olvista::InputEvent& event);
    // `clientCaused` resets keep the bucket's tokens and are skipped when nothing has reached the
    // owner since the previous reset; the session's own terminal reset always goes out.
    void resetInputIntake(bool clientCaused);
    void deliverAcceptedInput(const olvista::InputEvent& event);
    void deliverPendingMouseMove();
    void answerPing(const olvista::ControlMessage::Ping& ping);

    asio::any_io_executor executor_;
    AuthenticatedQUICSessionTransport transport_;
    // Keyed by send identifiers taken from nextSendIdentifier_, which starts at 1.
    std::map<std::uint64_t, platform::Task<void>> sendTasks_;
    // Set only after the generation and concurrency checks pass. It is cleared on both the success
    // path and the failure path.
    bool receivingAuthenticatedQUICControl_ = false;
    std::vector<std::shared_ptr<platform::Waiter<void>>> closeWaiters_;
    olvista::ProtocolClock clock_;
    Callbacks callbacks_;
    LockedInputRateLimiter inputRateLimiter_;
    std::uint64_t nextSendIdentifier_ = 1;
    std::set<std::uint64_t> pendingCloseAcknowledgments_;
    // Holds at most one mouse-move event waiting for delivery.
    std::optional<olvista::InputEvent> pendingMouseMove_;
    platform::Task<void> mouseMoveDeliveryTask_;
    // Starts true, so the first client-caused reset is never skipped as a repeat of an earlier
    // one.
    bool inputDeliveredSinceReset_ = true;
    platform::Task<void> livenessTask_;
    // Starts at 1. setNextLivenessProbeIdentifier is the only other writer.
    std::uint64_t nextLivenessProbeIdentifier_ = 1;
    std::optional<std::uint64_t> lastPeerPingNanoseconds_;
    olvista::AuthenticatedPeerLivenessState livenessState_;
    // Empty when no deadline is armed. startCloseDeadline tests it, and closeDeadlineExpired
    // empties it before acting.
    platform::Task<void> closeDeadlineTask_;
    // Its phase must be open for beginClose or receiveClose to start a new close. After that it
    // produces the action list for each close event.
    olvista::SessionCloseStateMachine closeStateMachine_;
    // Read and incremented only by beginClose, so local closes are numbered 1, 2, and so on. Peer
    // closes keep the peer's own identifier.
    std::uint64_t nextCloseIdentifier_ = 1;
    // Together with closingTermination_ and closingReason_, filled by beginClose or receiveClose
    // before enterClosing runs. performCloseActions reads them to build the Close it sends and the
    // reason it disconnects with.
    olvista::CloseIntent closingIntent_ = olvista::CloseIntent::endSession;
    std::optional<olvista::Termination> closingTermination_;
    std::optional<std::string> closingReason_;
    bool didRequestTerminalInputReset_ = false;
    // The connection generation that tasks and inbound calls compare against, so work started for
    // an earlier connection is refused or ignored.
    std::uint64_t connectionGeneration_ = 0;
    bool hasStarted_ = false;
    State state_;
    std::optional<olvista::control_message::VideoCodec> selectedVideoCodec_;
    std::optional<std::string> authenticatedClientIdentifier_;
    bool clientSupportsFocusedInputContext_ = false;
};

}  // namespace kestrand
