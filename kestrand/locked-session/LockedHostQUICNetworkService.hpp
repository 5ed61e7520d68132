/*
 * Declares the network service that the controller drives through start, stop, revoke, endSession
 * and the stream submissions, and that the QUIC service drives back through the accept and route
 * handlers. The QUIC service is built through the injected factory from callbacks made by
 * quicCallbacks for one service generation, and a failure reported with an older generation can be
 * told apart from the current one. Recovery waits in a separately held task that holds the service
 * only weakly and can be cancelled through its token. Admitted sessions are tracked as a pointer
 * plus a session generation, and late state changes, activation and cleanup are each matched
 * against a stored generation before they act.
 */
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kestrand/daemon/LockedHostNetworkService.hpp"
#include "kestrand/locked-session/LockedHostClientSession.hpp"
#include "kestrand/locked-session/LockedHostQUICServing.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/Task.hpp"

namespace kestrand {

// The network side of a remote login: runs the direct QUIC service (restarting it after failures
// with a back-off), watches the Wi-Fi interfaces of a peer-to-peer-only provision, admits one
// authenticated client at a time as a `LockedHostClientSession`, follows its state and forwards its
// input to the controller. Lives on the controller's executor; every late callback carries the
// generation of what armed it and is dropped once that generation has moved on.
class LockedHostQUICNetworkService final : public LockedHostNetworkService,
                                           public std::enable_shared_from_this<LockedHostQUICNetworkService> {
public:
    using QUICServiceFactory =
        std::function<std::shared_ptr<LockedHostQUICServing>(LockedHostQUICServing::Callbacks)>;
    // Starts a path monitor that reports the names of the available Wi-Fi interfaces on every update;
    // returns the function that cancels it.
    using PathMonitorStarter =
        std::function<std::function<void()>(std::string label, std::function<void(std::set<std::string>)>)>;

    // Everything the service reaches outside itself is injected here, so the QUIC service and the
    // Wi-Fi path monitor can be replaced, for example by tests, through the two factory functions.
    struct Dependencies {
        asio::any_io_executor executor;
        olvista::ProtocolClock clock;
        std::shared_ptr<LockedHostSessionControlGate> controlGate;
        QUICServiceFactory makeQUICService;
        PathMonitorStarter startPathMonitor;
    };

    static constexpr const char* interfaceMonitorLabel =
        "com.quendal.Brivon.lockedAccess.peerToPeerOnly.interfaceMonitor";
    static constexpr const char* serviceStoppedText = "locked host service stopped";
    static constexpr const char* notPeerToPeerReason = "connection is not peer-to-peer";
    static constexpr const char* peerToPeerViolationDiagnostic =
        "This Mac only accepts peer-to-peer Wi-Fi on this network.";
    static constexpr const char* pairingRevokedText = "pairing revoked";
    static constexpr const char* noCodecText = "video codec was not negotiated";
    static constexpr const char* captureUnavailableText = "lock-screen capture unavailable";
    static constexpr const char* activationFailedReason = "QUIC activation failed";
    static constexpr const char* quicClosedReason = "QUIC session closed";
    static constexpr int maximumRecoveryAttempt = 5;

    // The constructor is private, so instances come only from here, already owned by a
    // `shared_ptr`; `shared_from_this` and the weak pointer handed to the recovery task depend on
    // that ownership.
    static std::shared_ptr<LockedHostQUICNetworkService> make(Configuration configuration,
                                                              Dependencies dependencies);

    asio::awaitable<void> start() override;
    asio::awaitable<void> stop(bool allowsRetry, std::optional<olvista::Termination> termination) override;
    asio::awaitable<void> revokeClients(std::set<std::string> clientIdentifiers) override;
    asio::awaitable<void> endSession(std::string diagnostic, olvista::TerminationCode code,
                                     olvista::RetryDisposition retryDisposition) override;
    asio::awaitable<void> submitStreamConfiguration(std::vector<std::uint8_t> json) override;
    asio::awaitable<void> submitVideoFrame(std::vector<std::uint8_t> frame,
                                           std::uint64_t presentationTimestamp, bool isKeyframe) override;
    // True for any held session, whether or not it has authenticated, and for as long as the
    // pointer is kept.
    bool hasSession() const override { return session_ != nullptr; }
    bool hasAuthenticatedSession() const override;
    bool isListening() const override;
    bool hasControlReservation() const override;

    // The delay before the restart that follows `attempt` earlier consecutive failures.
    static std::chrono::nanoseconds recoveryDelay(int attempt);

    // The QUIC service's handlers (public so that the QUIC service, and tests, can drive them).
    asio::awaitable<void> acceptAuthenticatedQUICSession(olvista::UUID identifier,
                                                         AuthenticatedQUICSessionTransport transport);
    asio::awaitable<void> routeControl(olvista::UUID identifier, olvista::QUICControlMessage message);
    asio::awaitable<void> routeClose(olvista::UUID identifier);
    void routePeerToPeerViolation(olvista::UUID identifier);
    void recordPeerToPeerOnlySnapshot(const std::vector<std::string>& interfaceNames);
    void updateLatestWiFiInterfaceNames(std::set<std::string> names);

    bool isRunning() const noexcept { return isRunning_; }
    const std::shared_ptr<LockedHostClientSession>& session() const noexcept { return session_; }
    const std::optional<LockedHostClientSession::State>& sessionState() const noexcept {
        return sessionState_;
    }
    const std::shared_ptr<LockedHostQUICServing>& quicService() const noexcept { return quicService_; }
    std::uint64_t quicServiceGeneration() const noexcept { return quicServiceGeneration_; }
    int quicRecoveryAttempt() const noexcept { return quicRecoveryAttempt_; }
    // A default-constructed task, or one that has already finished, counts as no pending recovery.
    bool hasPendingRecovery() const noexcept { return quicRecoveryTask_ && !quicRecoveryTask_.isFinished(); }

private:
    LockedHostQUICNetworkService(Configuration configuration, Dependencies dependencies);

    // Pairs the QUIC session identifier with a generation, so that a control message or close for
    // one identifier can be checked against the connection currently admitted.
    struct ActiveConnection {
        olvista::UUID identifier;
        std::uint64_t generation = 0;
    };

    asio::awaitable<void> startQUICService();
    void handleQUICServiceFailure(std::string message, std::uint64_t generation);
    // Being static and given only a weak pointer, the delayed restart does not keep the service
    // alive while it waits. It gets the failed service, the clock and the delay by value, and the
    // token lets the wait be cancelled.
    static asio::awaitable<void> recoveryBody(std::weak_ptr<LockedHostQUICNetworkService> weak,
                                              std::shared_ptr<LockedHostQUICServing> failed,
                                              olvista::ProtocolClock clock, std::chrono::nanoseconds delay,
                                              platform::CancellationToken token);
    // Each set of callbacks carries the service generation it was made for, so a report from a
    // replaced service can be recognised as stale.
    LockedHostQUICServing::Callbacks quicCallbacks(std::uint64_t generation);
    void evaluatePeerToPeerRestriction();

    asio::awaitable<void> endSessionWith(std::shared_ptr<LockedHostClientSession> session,
                                         olvista::Termination termination, std::string reason);
    asio::awaitable<void> handleSessionStateChange(LockedHostClientSession::State state,
                                                   std::uint64_t generation);
    asio::awaitable<void> activate(std::uint64_t generation);
    // Tells the controller that the session is over and waits until it has wound the session down.
    asio::awaitable<void> tellSessionEnded();
    // A session is current only if both the pointer and the generation match. The generation check
    // stops an older callback from acting on a newer session that reuses the slot.
    bool isCurrentSession(const std::shared_ptr<LockedHostClientSession>& session,
                          std::uint64_t generation) const;
    bool stillClosing(const std::shared_ptr<LockedHostClientSession>& session,
                      std::uint64_t generation) const;
    void releaseEndedSession(const std::shared_ptr<LockedHostClientSession>& session,
                             std::uint64_t generation);
    void freeSlot();
    bool hasCredential(const std::string& clientIdentifier) const;
    void updateAdvertisement(bool authenticated);

    Configuration configuration_;
    Dependencies dependencies_;
    // Being optional, it keeps "no restriction known" apart from a restriction with no interfaces.
    std::optional<std::set<std::string>> restrictedInterfaceNames_;
    // Nullopt until the monitor reports. After that it holds the last reported set, which may be
    // empty.
    std::optional<std::set<std::string>> latestWiFiInterfaceNames_;
    // The cancel function that startPathMonitor returned. Calling it stops further interface
    // updates.
    std::function<void()> cancelInterfaceMonitor_;
    std::shared_ptr<LockedHostQUICServing> quicService_;
    // Compared with the generation that each QUIC callback and failure report carries.
    std::uint64_t quicServiceGeneration_ = 0;
    platform::Task<void> quicRecoveryTask_;
    // Count of consecutive failures, passed to recoveryDelay to choose the back-off before the
    // next restart.
    int quicRecoveryAttempt_ = 0;
    std::optional<ActiveConnection> activeQUICConnection_;
    std::shared_ptr<LockedHostClientSession> session_;
    std::optional<LockedHostClientSession::State> sessionState_;
    // Generation tagged onto the admitted session's callbacks, compared by isCurrentSession and
    // stillClosing.
    std::uint64_t sessionGeneration_ = 0;
    // Set while an activation for that session generation is in flight or due, so a repeated
    // authenticated state does not activate twice.
    std::optional<std::uint64_t> authenticationActivationGeneration_;
    // The session generation whose cleanup is under way, letting stillClosing tell a closing
    // session from a fresh one.
    std::optional<std::uint64_t> sessionCleanupGeneration_;
    bool isRunning_ = false;
};

}  // namespace kestrand
