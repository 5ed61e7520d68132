#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/daemon/LockedHostAgentLink.hpp"
#include "kestrand/daemon/LockedHostIdentitySigner.hpp"
#include "kestrand/daemon/LockedHostNetworkService.hpp"
#include "olvista/core/Date.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/messages/InputEvent.hpp"
#include "platform/power/PowerBackend.hpp"
#include "platform/session/ConsoleUserSource.hpp"
#include "shared/LockedHostDaemonStatus.hpp"
#include "shared/LockedHostProvision.hpp"
#include "shared/PowerAssertion.hpp"

namespace kestrand {

// The host service's one long-lived object. It holds the provision in memory, decides by one rule
// when the network service runs, and relays between that service, the desktop application and the
// login-window agent. Everything runs on one executor (the main thread's); operations that wait
// are coroutines, and other work may run while they wait. Two means keep that safe: the stopping
// flag, which keeps reconciles away from the network service while a stop sequence runs, and the
// generation that every network-service handler carries, which drops callbacks of a service that
// has been stopped or replaced.
class LockedHostDaemonController : public std::enable_shared_from_this<LockedHostDaemonController> {
public:
    using Duration = std::chrono::nanoseconds;

    static constexpr const char* sleepAssertionReason = "Brivon is available at the Mac login window";
    static constexpr const char* peerToPeerViolationText =
        "A connection left peer-to-peer Wi-Fi. Zadivi Doziro stays off until you unlock this Mac.";
    static constexpr const char* stoppedDiagnostic = "locked host service stopped";
    static constexpr const char* captureUnavailableDiagnostic = "lock-screen capture unavailable";
    static constexpr const char* identityChangeRefusal = "Disconnect before changing the QUIC identity";
    static constexpr const char* unknownAgentError = "unknown error";
    static constexpr std::chrono::milliseconds relockQuestionLimit{500};
    static constexpr std::chrono::seconds stopCaptureLimit{2};

    struct Dependencies {
        asio::any_io_executor executor;
        olvista::ProtocolClock clock;
        platform::PowerBackend* powerBackend = nullptr;
        platform::ConsoleUserSource* consoleUsers = nullptr;
        LockedHostNetworkServiceFactory networkServiceFactory;
        std::shared_ptr<LockedHostQUICIdentityStore> quicIdentity;
        std::function<olvista::Date()> now;
        std::optional<olvista::Date> helperExecutableModificationDate;
    };

    static std::shared_ptr<LockedHostDaemonController> make(Dependencies dependencies);

    // Sleep assertion and network service.
    void reconcileSleepAssertion();
    asio::awaitable<void> reconcileNetworkService();
    asio::awaitable<void> stopNetworkService(bool allowsRetry,
                                             std::optional<olvista::Termination> termination);
    // The program's own stop: from now on the run rule never holds, so the network service stops
    // as any deactivation stops it (a client hears its suspension) and never starts again, and the
    // sleep assertion is released. Returns once that stop has ended; a stop sequence already under
    // way goes on by itself.
    asio::awaitable<void> shutDown();

    // Access records.
    void recordActiveConnection(const std::string& clientIdentifier);
    void closeActiveConnection();
    asio::awaitable<void> recordPhysicalInteractionIfDetected();

    void relayInput(const olvista::InputEvent& event);
    void handlePeerToPeerViolation(olvista::Termination termination, std::uint64_t generation);

    // The desktop application's operations; a refused caller fails with unauthorizedPeer.
    void authorizeCaller(std::uint32_t userIdentifier, bool allowsOwnerChange);
    asio::awaitable<LockedHostDaemonStatus> status(std::uint32_t callerUserIdentifier);
    asio::awaitable<void> applyProvision(LockedHostProvision provision, std::uint32_t callerUserIdentifier);
    // The checks `applyProvision` starts with, for callers that hold the provision still encoded:
    // nothing of it is read before its caller passed.
    void authorizeProvisionCaller(std::uint32_t callerUserIdentifier);
    asio::awaitable<void> clearProvision(std::uint32_t callerUserIdentifier);
    asio::awaitable<void> changeQUICIdentity(bool reset, std::uint32_t callerUserIdentifier);
    asio::awaitable<void> setAquaSessionActive(bool value, std::uint32_t callerUserIdentifier);

    // The agent link.
    asio::awaitable<void> registerAgent(std::shared_ptr<LockedHostAgentLink> connection,
                                        olvista::UUID identifier);
    asio::awaitable<void> agentConnectionDidEnd(olvista::UUID identifier);
    asio::awaitable<void> submitStreamConfiguration(std::vector<std::uint8_t> json,
                                                    olvista::UUID agentIdentifier);
    asio::awaitable<void> submitVideoFrame(std::vector<std::uint8_t> frame,
                                           std::uint64_t presentationTimestamp, bool isKeyframe,
                                           olvista::UUID agentIdentifier);
    asio::awaitable<void> reportCaptureFailure(std::string text, olvista::UUID agentIdentifier);
    asio::awaitable<void> startAgentCapture(olvista::control_message::VideoCodec codec);
    asio::awaitable<void> stopAgentCapture();
    asio::awaitable<bool> physicalInteractionPreventsRelock(std::shared_ptr<LockedHostAgentLink> connection,
                                                            Duration timeout);

    // State, for the status and for tests.
    const std::optional<LockedHostProvision>& provision() const noexcept { return provision_; }
    bool hasSigner() const noexcept { return provisionIdentitySigner_ != nullptr; }
    std::optional<std::uint32_t> ownerUserIdentifier() const noexcept { return ownerUserIdentifier_; }
    bool isAquaSessionActive() const noexcept { return isAquaSessionActive_; }
    const std::shared_ptr<LockedHostAgentLink>& agentConnection() const noexcept { return agentConnection_; }
    std::optional<olvista::UUID> agentEndpointIdentifier() const noexcept { return agentEndpointIdentifier_; }
    const std::shared_ptr<LockedHostNetworkService>& networkService() const noexcept {
        return networkService_;
    }
    std::uint64_t networkServiceGeneration() const noexcept { return networkServiceGeneration_; }
    bool isStoppingNetworkService() const noexcept { return isStoppingNetworkService_; }
    bool isChangingQUICIdentity() const noexcept { return isChangingQUICIdentity_; }
    bool isShuttingDown() const noexcept { return isShuttingDown_; }
    const std::optional<LockedHostAccessRecord>& activeConnection() const noexcept {
        return activeConnection_;
    }
    const std::optional<LockedHostAccessRecord>& lastConnection() const noexcept { return lastConnection_; }
    const std::optional<std::string>& lastError() const noexcept { return lastError_; }
    bool stoppedByPeerToPeerViolation() const noexcept { return stoppedByPeerToPeerViolation_; }
    const PowerAssertion& sleepAssertion() const noexcept { return sleepAssertion_; }
    const asio::any_io_executor& executor() const noexcept { return dependencies_.executor; }

private:
    explicit LockedHostDaemonController(Dependencies dependencies);

    bool runRuleHolds() const;
    asio::awaitable<void> startNetworkService();
    LockedHostNetworkService::Handlers makeHandlers(std::uint64_t generation);
    bool consoleAllowsOwner(std::uint32_t userIdentifier) const;
    bool isConsoleUser(std::uint32_t userIdentifier) const;

    Dependencies dependencies_;
    PowerAssertion sleepAssertion_;
    std::optional<LockedHostProvision> provision_;
    std::shared_ptr<const LockedHostIdentitySigner> provisionIdentitySigner_;
    std::optional<std::uint32_t> ownerUserIdentifier_;
    bool isAquaSessionActive_ = true;
    std::shared_ptr<LockedHostAgentLink> agentConnection_;
    std::optional<olvista::UUID> agentEndpointIdentifier_;
    std::shared_ptr<LockedHostNetworkService> networkService_;
    std::uint64_t networkServiceGeneration_ = 0;
    bool isStoppingNetworkService_ = false;
    bool isChangingQUICIdentity_ = false;
    bool isShuttingDown_ = false;
    std::optional<LockedHostAccessRecord> activeConnection_;
    std::optional<LockedHostAccessRecord> lastConnection_;
    std::optional<std::string> lastError_;
    bool stoppedByPeerToPeerViolation_ = false;
};

}  // namespace kestrand
