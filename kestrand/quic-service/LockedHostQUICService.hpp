#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/quic-service/AuthenticatedQUICSession.hpp"
#include "kestrand/quic-service/HostQUICIdentity.hpp"
#include "kestrand/quic-service/HostQUICServiceAdvertisement.hpp"
#include "kestrand/quic-service/HostQUICSessionService.hpp"
#include "kestrand/quic-service/HostSessionControlGate.hpp"
#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "kestrand/quic-transport/QUICNativeHostSessionConfiguration.hpp"
#include "shared/LockedHostProvision.hpp"

namespace kestrand {

// The features the locked host offers in every session, in canonical order: the compact control
// coding and the focused-input context (which tells the client the login field is a password
// field). Direct admission is added to each grant's offer; nothing else is offered.
const std::vector<std::string>& lockedHostSupportedFeatures();

// The locked host's direct QUIC service: one run at a time of the session service with its
// listener, built from the provision and the stored identity; the DNS-SD registration of the
// listener's port with retries; identity renewal a week before expiry. Lives on the daemon's
// executor; deferred work holds it weakly and carries the generation it was made under.
class LockedHostQUICService : public std::enable_shared_from_this<LockedHostQUICService> {
public:
    struct Dependencies {
        Dependencies(asio::any_io_executor executor, std::shared_ptr<const LockedHostProvision> provision)
            : executor(std::move(executor)), provision(std::move(provision)) {}
        asio::any_io_executor executor;
        std::shared_ptr<const LockedHostProvision> provision;
        olvista::QUICDirectAdmissionHostExchange::IdentitySigner identitySigner;
        // The paired clients' secrets, read at each direct admission, which tries every one.
        std::function<olvista::QUICDirectAdmissionHostExchange::Credentials()> credentials;
        // One paired client's secret, read at each call: session setup asks for the client it
        // admits and copies no other client's secret.
        QUICNativeHostSessionConfiguration::CredentialResolver credentialResolver;
        std::shared_ptr<HostSessionControlGate> controlGate;
        // Loads (or creates, or renews) the identity for "now" in seconds since 1970.
        std::function<asio::awaitable<HostQUICIdentity::Material>(double)> loadIdentity;
        std::function<double()> wallClock;
        olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
        std::shared_ptr<platform::DnssdService> dnssd;
        // The infrastructure interfaces to prohibit when peer-to-peer only, or none in time.
        std::function<asio::awaitable<std::optional<std::vector<platform::NetInterface>>>()>
            peerToPeerSnapshot;
        // The indexes of the peer-to-peer interfaces that are up, read at each advertisement update:
        // a peer-to-peer-only host is advertised on these.
        std::function<std::vector<std::uint32_t>()> peerToPeerInterfaceIndexes;
        std::function<asio::awaitable<void>(QUICNativeListenerParameters)> runListener =
            runQUICNativeListener;
        // Builds the session of an admitted arrival; empty means the real session connection
        // (HostQUICPeerSession) prepared from its grant's configuration.
        std::function<std::shared_ptr<HostPeerSession>(HostPeerSessionSetup)> makePeerSession;
        // The network service receives each authenticated session here; its error refuses the
        // session. Sessions of the real session connection only.
        std::function<asio::awaitable<void>(AuthenticatedQUICSession)> onAuthenticatedSession;
        // Sees every authenticated peer session after the bridge's checks, whatever built it
        // (a replaced `makePeerSession` included); called before `onAuthenticatedSession`.
        std::function<asio::awaitable<void>(olvista::UUID, std::shared_ptr<HostPeerSession>,
                                            HostPeerAuthentication, std::uint64_t)>
            onAuthenticated;
        std::function<asio::awaitable<void>(olvista::UUID, olvista::QUICControlMessage)> onControl;
        std::function<asio::awaitable<void>(olvista::UUID)> onClose;
        std::function<void(olvista::UUID)> onPeerToPeerViolation = [](olvista::UUID) {};
        std::function<void(const std::vector<platform::NetInterface>&)> onPeerToPeerOnlySnapshot =
            [](const auto&) {};
        std::function<void(const std::string&)> onFailure = [](const std::string&) {};
        std::function<std::uint64_t()> uptime;
        // A new, empty connection-attempt limiter for each run.
        std::function<std::shared_ptr<HostConnectionAttemptLimiting>()> makeAttemptLimiter;
    };

    static constexpr std::int64_t renewalWindowSeconds = HostQUICIdentity::renewalWindowSeconds;

    static std::shared_ptr<LockedHostQUICService> make(Dependencies dependencies);

    asio::awaitable<void> start();
    asio::awaitable<void> stop();
    void updateAdvertisement();
    void renewIdentityIfNeeded();
    void advertisementRegistrationChanged(bool succeeded);
    void handleServiceFailure(const std::string& message, std::uint64_t failedGeneration);
    asio::awaitable<void> tearDown();
    void scheduleRenewal();
    std::optional<HostQUICServiceAdvertisement::Registration> makeAdvertisementRegistration(
        std::optional<std::uint16_t> port, bool advertises,
        std::optional<std::vector<std::uint32_t>> interfaceIndexes) const;
    // The port callback of a run: acts only while that run is the current one.
    void portChanged(std::optional<std::uint16_t> port, std::uint64_t startGeneration);

    bool isRunning = false;
    bool advertisesService = true;
    const std::shared_ptr<HostQUICSessionService>& sessionService() const { return sessionService_; }
    std::uint64_t generation() const { return generation_; }
    bool isRenewing() const { return isRenewing_; }
    std::optional<std::uint16_t> directPort() const { return directPort_; }
    const std::optional<HostQUICIdentity::Material>& material() const { return material_; }
    HostQUICServiceAdvertisement& advertisement() { return *directAdvertisement_; }
    std::uint64_t nextListenerGeneration() { return ++*listenerGenerations_; }

private:
    explicit LockedHostQUICService(Dependencies dependencies);
    static asio::awaitable<void> superviseSession(std::weak_ptr<LockedHostQUICService> weak,
                                                  std::shared_ptr<HostQUICSessionService> service,
                                                  std::uint64_t startGeneration,
                                                  platform::CancellationToken token);
    static asio::awaitable<void> renewalTimer(std::weak_ptr<LockedHostQUICService> weak,
                                              olvista::ProtocolClock clock,
                                              olvista::ProtocolClock::Duration delay,
                                              platform::CancellationToken token);
    static asio::awaitable<void> renew(std::weak_ptr<LockedHostQUICService> weak,
                                       platform::CancellationToken token);
    void finishSessionServiceLater(std::shared_ptr<HostQUICSessionService> service);

    Dependencies dependencies_;
    std::shared_ptr<QUICProbeSessionLifetime> lifetime_;
    std::shared_ptr<HostQUICSessionService> sessionService_;
    platform::Task<void> sessionTask_;
    platform::Task<void> renewalTask_;
    std::unique_ptr<HostQUICServiceAdvertisement> directAdvertisement_;
    std::optional<std::uint16_t> directPort_;
    platform::Task<void> advertisementRetryTask_;
    HostQUICServiceAdvertisementRetry advertisementRetry_;
    std::optional<HostQUICIdentity::Material> material_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> listenerGenerations_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    bool isRenewing_ = false;
};

}  // namespace kestrand
