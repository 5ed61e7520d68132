#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrand/quic-session/QUICControlMessageClasses.hpp"
#include "kestrand/quic-session/QUICInputEventCoalescing.hpp"
#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "kestrand/quic-transport/QUICProbeSessionLifetime.hpp"
#include "kestrand/quic-transport/SessionByteTransport.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/framed/AuthenticatedSessionCapabilities.hpp"
#include "olvista/messages/InputEvent.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICFramedHandshake.hpp"
#include "olvista/quic-session/QUICInteractiveSession.hpp"
#include "olvista/quic-session/QUICPriorityChannel.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "platform/async/DeadlineTimer.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

// The host's side of a session's interactive stream: it starts the stream, runs the framed session
// handshake on it, asks its owner to admit the authenticated client, sends the host completion and
// then carries control messages both ways. Outgoing messages pass a budgeted send queue (merging
// pointer moves and scroll steps, letting small priority messages overtake waiting input, one write
// outstanding at a time, a 15 s write deadline and send pressure after 100 ms). Every end goes
// through `finish`, where the first error wins and every waiter is released with it.
//
// An actor: every member runs on the executor given to `make`; transport completions, deadlines and
// cancellations reach it by posting and hold it weakly.
class QUICInteractiveConnection : public std::enable_shared_from_this<QUICInteractiveConnection> {
public:
    enum class Phase {
        initial,
        connecting,
        authenticating,
        awaitingAdmission,
        sendingHostCompletion,
        authenticated,
        finished,
    };
    using PathPolicy = std::function<bool(const std::optional<platform::NetPath>&)>;

    struct Configuration {
        std::shared_ptr<SessionByteTransport> transport;
        std::optional<olvista::QUICFramedHandshake> handshake;
        std::uint64_t generation = 0;
        olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
        std::function<bool()> isCurrent;
        std::function<bool()> credentialIsCurrent;
        PathPolicy pathPolicy;
        std::function<void(bool)> onSendPressureChange;
        std::function<void(const QUICInteractiveConnectionError&)> onTerminalFailure;
    };

    struct Callbacks {
        std::function<asio::awaitable<bool>(olvista::QUICClientHello)> onHostAdmission;
        std::function<asio::awaitable<void>(olvista::QUICHostHello)> onAuthenticated;
        std::function<asio::awaitable<void>(olvista::QUICControlMessage)> onControl;
        std::function<asio::awaitable<void>(QUICInteractiveConnectionError)> onClose;
    };

    // Limits of the send side.
    static constexpr std::size_t maximumMessagesPerSubmission = 64;
    static constexpr std::int64_t maximumWriteByteCount = 4'194'304 + 24 + 48;
    static constexpr std::int64_t sendBudgetRecordCount = 64;
    static constexpr std::int64_t sendBudgetByteCount = 0x810000;
    static constexpr std::int64_t inputShareRecordCount = 56;
    static constexpr std::int64_t inputShareByteCount = 8'192'000;
    static constexpr std::int64_t inputAdmissionRecordCount = 64;
    static constexpr std::int64_t inputAdmissionByteCount = 0x810000;
    static constexpr std::int64_t otherAdmissionRecordCount = 72;
    static constexpr std::int64_t otherAdmissionByteCount = 0x850000;
    static constexpr int bypassLimit = 4;
    static constexpr int independentSendLimit = 4;
    static constexpr std::chrono::seconds sendDeadline{15};
    static constexpr std::chrono::milliseconds progressDeadline{100};
    // The largest chunk one receive may bring.
    static constexpr std::size_t maximumReceiveByteCount = 65'536;

    static std::shared_ptr<QUICInteractiveConnection> make(asio::any_io_executor executor,
                                                           Configuration configuration);
    ~QUICInteractiveConnection();

    // The owner installs these before `run`.
    void setCallbacks(Callbacks callbacks);

    // Runs the connection once; ends only by throwing the terminal error.
    asio::awaitable<void> run();
    olvista::AuthenticatedSessionCapabilities capabilities();
    olvista::QUICReliableChannelRegistry makeTransferRegistry(olvista::QUICStreamOpener localRole);
    olvista::QUICReliableChannelRegistry makeMediaRegistry(olvista::QUICStreamOpener localRole);
    olvista::QUICPriorityChannel makePriorityChannel();
    olvista::QUICPriorityChannel makeBulkChannel();
    // The terminal operation: never throws, never waits.
    void finish(const QUICInteractiveConnectionError& error);

    // Sends the messages as one write, in order. Returns once admitted, or once written when
    // `waitsForCompletion`.
    asio::awaitable<void> submit(std::vector<olvista::QUICControlMessage> messages, bool waitsForCompletion);
    // Releases the waiting sender of that submission with the cancellation error.
    void cancelSend(std::uint64_t identifier);
    // Whether the connection may go on; false has already finished it with the reason.
    bool ensureCurrent(bool checkCredential, bool checkPath);
    // A non-bulk send is active, queued or waiting for admission.
    bool hasInteractiveWork() const;

    // What the owner and tests read.
    Phase phase() const { return phase_; }
    const std::optional<QUICInteractiveConnectionError>& terminalError() const { return terminalError_; }
    const std::shared_ptr<QUICProbeSessionLifetime>& lifetime() const { return lifetime_; }
    std::size_t pendingSendCount() const { return pendingSends_.size() + (activeSend_ ? 1 : 0); }
    std::size_t pendingAdmissionCount() const { return pendingAdmissions_.size(); }
    std::int64_t pendingSendByteCount() const { return pendingSendByteCount_; }
    bool reportedSendPressure() const { return reportedSendPressure_; }
    bool activeSendIsStalled() const { return activeSendIsStalled_; }
    bool hasReceiveInFlight() const { return receiveIdentifier_.has_value(); }

private:
    struct SendAdmission {
        enum class State { pending, committed, cancelled };
        std::mutex mutex;
        State state = State::pending;
        // pending → cancelled; the state found.
        State cancel();
        // pending → committed; whether it was pending.
        bool commit();
        State read();
    };

    struct PendingSend {
        std::uint64_t identifier = 0;
        std::vector<std::uint8_t> bytes;
        std::int64_t byteCount = 0;
        std::vector<olvista::QUICControlMessage> messages;
        bool completesHostAuthentication = false;
        std::shared_ptr<platform::Waiter<void>> continuation;
        std::int64_t recordCount = 0;
        bool isReplaceable = false;
        bool isInput = false;
        bool isIndependent = false;
        bool isBulk = false;
        bool isClosing = false;
    };

    struct PendingAdmission {
        PendingSend send;
        std::shared_ptr<SendAdmission> admission;
        bool waitsForCompletion = false;
        std::shared_ptr<platform::Waiter<void>> continuation;
    };

    QUICInteractiveConnection(asio::any_io_executor executor, Configuration configuration);

    using Code = QUICInteractiveConnectionError::Code;
    static QUICInteractiveConnectionError errorOf(Code code) { return QUICInteractiveConnectionError(code); }
    static std::exception_ptr errorPointer(Code code) { return std::make_exception_ptr(errorOf(code)); }

    // Life and handshake.
    void startTransport();
    void transportStateDidChange(const SessionByteTransport::State& state);
    void transportPathDidChange(const platform::NetPath& path);
    void transportViabilityDidChange(bool isViable);
    void beginAuthentication();
    void requestHostAdmission();
    void completeHostAdmission(bool approved);
    void enqueueHandshakeBytes(std::vector<std::uint8_t> bytes, bool completesHostAuthentication);
    asio::awaitable<void> becomeAuthenticated();
    template <class Made>
    Made makeOnce(bool& created, std::optional<olvista::QUICStreamOpener> localRole,
                  Made (olvista::QUICInteractiveSession::*make)(std::uint64_t) const);
    static asio::awaitable<void> awaitAdmission(
        std::weak_ptr<QUICInteractiveConnection> weak,
        std::function<asio::awaitable<bool>(olvista::QUICClientHello)> callback,
        olvista::QUICClientHello hello);
    static asio::awaitable<void> runOnClose(
        std::function<asio::awaitable<void>(QUICInteractiveConnectionError)> callback,
        QUICInteractiveConnectionError error);

    // Receive path.
    void scheduleReceive();
    static asio::awaitable<void> handleReceive(std::shared_ptr<QUICInteractiveConnection> self,
                                               std::optional<std::vector<std::uint8_t>> bytes,
                                               bool isComplete, std::optional<platform::NetError> error,
                                               std::uint64_t identifier);
    asio::awaitable<void> receiveDidComplete(std::optional<std::vector<std::uint8_t>> bytes, bool isComplete,
                                             std::optional<platform::NetError> error,
                                             std::uint64_t identifier);
    // Runs the handshake step on a chunk; false when the connection ended or its check failed.
    asio::awaitable<bool> handshakeStep(const std::vector<std::uint8_t>& chunk);
    asio::awaitable<void> deliverControlBytes(const std::vector<std::uint8_t>& chunk);
    asio::awaitable<void> deliverPendingControlMessages();

    // Send path.
    PendingSend makePendingSend(std::vector<olvista::QUICControlMessage> messages, std::uint64_t identifier);
    std::vector<std::uint8_t> encodeMessages(const std::vector<olvista::QUICControlMessage>& messages,
                                             olvista::QUICInteractiveSession& session, bool advances) const;
    void encodePendingMessages(PendingSend& send);
    void admit(PendingAdmission admission);
    bool coalesceIntoLastPendingSend(PendingAdmission& admission);
    bool canEnqueue(const PendingSend& send) const;
    void enqueueAdmitted(PendingAdmission admission);
    void enqueuePendingSend(PendingSend send);
    PendingAdmission removePendingAdmission(std::size_t index);
    void drainPendingAdmissions();
    std::size_t nextIndependentSendIndex() const;
    void startNextSendIfNeeded();
    static asio::awaitable<void> handleSendCompletion(std::shared_ptr<QUICInteractiveConnection> self,
                                                      std::uint64_t identifier,
                                                      std::optional<platform::NetError> error);
    asio::awaitable<void> sendDidComplete(std::uint64_t identifier, std::optional<platform::NetError> error);
    void markActiveSendStalled(std::uint64_t identifier);
    void sendDeadlineDidExpire(std::uint64_t identifier);
    void updateSendPressure();
    std::int64_t inFlightRecordCount() const;
    // The currency check of a send: closing sends skip the credential and path parts.
    bool ensureCurrentFor(const PendingSend& send);
    std::exception_ptr terminalErrorOr(Code fallback) const;

    asio::any_io_executor executor_;
    std::shared_ptr<SessionByteTransport> transport_;
    std::uint64_t generation_;
    olvista::ProtocolClock clock_;
    std::function<bool()> isCurrent_;
    std::function<bool()> credentialIsCurrent_;
    PathPolicy pathPolicy_;
    std::shared_ptr<QUICProbeSessionLifetime> lifetime_ = QUICProbeSessionLifetime::make();
    Callbacks callbacks_;
    std::optional<olvista::QUICFramedHandshake> handshake_;
    std::optional<olvista::QUICInteractiveSession> session_;
    Phase phase_ = Phase::initial;
    std::optional<QUICInteractiveConnectionError> terminalError_;
    std::optional<std::uint64_t> receiveIdentifier_;
    // Set once a close or close acknowledgment was submitted: from then on the peer's bytes are read
    // without the credential test, so a client unpaired a moment ago gets the close that says so and
    // may acknowledge it, rather than the connection failing under it.
    bool closeWasSubmitted_ = false;
    bool receiveIsProcessing_ = false;
    bool authenticationIsDelivering_ = false;
    std::function<void(bool)> onSendPressureChange_;
    std::function<void(const QUICInteractiveConnectionError&)> onTerminalFailure_;
    std::vector<PendingSend> pendingSends_;
    std::int64_t pendingSendByteCount_ = 0;
    std::optional<PendingSend> activeSend_;
    std::vector<PendingAdmission> pendingAdmissions_;
    std::int64_t pendingAdmissionRecordCount_ = 0;
    std::int64_t pendingAdmissionByteCount_ = 0;
    int admissionBypassCount_ = 0;
    int independentSendCount_ = 0;
    platform::DeadlineTimer establishmentDeadline_;
    platform::DeadlineTimer authenticationDeadline_;
    platform::DeadlineTimer sendDeadline_;
    platform::DeadlineTimer activeSendProgressDeadline_;
    bool activeSendIsStalled_ = false;
    bool reportedSendPressure_ = false;
    std::optional<platform::Task<void>> admissionTask_;
    bool didRun_ = false;
    std::shared_ptr<platform::Waiter<void>> runContinuation_;
    bool didCreateTransferRegistry_ = false;
    bool didCreateMediaRegistry_ = false;
    bool didCreatePriorityChannel_ = false;
    bool didCreateBulkChannel_ = false;
    std::uint64_t nextIdentifier_ = 0;
};

}  // namespace kestrand
