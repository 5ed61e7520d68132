#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrand/daemon/LockedConnectionAttemptLimiter.hpp"
#include "kestrand/quic-service/HostPeerSession.hpp"
#include "kestrand/quic-service/HostQUICSessionAdmission.hpp"
#include "kestrand/quic-service/HostSessionControlGate.hpp"
#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "kestrand/quic-transport/QUICDirectAdmissionPhase.hpp"
#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "kestrand/quic-transport/QUICProbeSessionLifetime.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/quic-session/QUICClientHello.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHostExchange.hpp"
#include "olvista/quic-session/QUICSessionGrant.hpp"
#include "olvista/quic-session/QUICSessionRequest.hpp"
#include "olvista/quic-session/QUICTransportBinding.hpp"
#include "platform/async/Task.hpp"
#include "platform/crypto/SecureBytes.hpp"
#include "platform/network/NetPath.hpp"

namespace kestrand {

// What the locked host grants over direct QUIC: session grants issued by direct admission, the
// admission of a granted session's client hello, and the peers that arrive on grants. One object
// per service run, used on one executor only (its operations are the serial steps of an actor;
// only `revoke` suspends).
class HostQUICSessionService : public std::enable_shared_from_this<HostQUICSessionService> {
public:
    // The identity of a peer's connection: compared, never dereferenced.
    using PeerIdentity = const void*;
    using Configuration = QUICNativeHostSessionConfiguration;
    using ConfigurationFactory =
        std::function<Configuration(const olvista::UUID& sessionIdentifier,
                                    const std::string& clientIdentifier, olvista::QUICSessionPolicy policy,
                                    std::uint64_t generation, const olvista::QUICTransportBinding& binding)>;
    using CloseSession = std::function<asio::awaitable<void>(olvista::Termination)>;
    using Diagnostic = std::function<void(const std::string&)>;
    using Connection = std::shared_ptr<QUICNativeConnection>;

    // What the service hands its listener closure: port reports, the body of each accepted
    // connection, the end of each connection the listener started, and the attempt limiter's door,
    // which the listener asks before a source's handshake.
    struct ListenerCallbacks {
        std::function<void(std::optional<std::uint16_t>)> port;
        std::function<asio::awaitable<void>(Connection)> handler;
        std::function<asio::awaitable<void>(Connection)> connectionEnded;
        std::function<bool(const std::string&)> sourceAllowed;
    };
    using ListenerClosure = std::function<asio::awaitable<void>(ListenerCallbacks)>;
    // Runs the session a grant admitted on its connection's interactive stream, until it ends.
    using SessionRunner =
        std::function<asio::awaitable<void>(std::shared_ptr<HostQUICSessionService>, Connection,
                                            olvista::UUID, std::shared_ptr<SessionByteTransport>)>;

    struct DirectAdmission {
        std::function<olvista::QUICDirectAdmissionHostExchange::Credentials()> credentials;
        olvista::QUICDirectAdmissionHostExchange::IdentitySigner identitySigner;
        std::function<asio::awaitable<void>(std::optional<std::uint16_t>)> onPortChange;
    };

    struct Dependencies {
        Dependencies(asio::any_io_executor executor, olvista::QUICTransportBinding binding)
            : executor(std::move(executor)), binding(std::move(binding)) {}
        asio::any_io_executor executor;
        olvista::QUICTransportBinding binding;
        std::function<std::uint64_t()> nextListenerGeneration;
        std::shared_ptr<HostSessionControlGate> controlGate;
        ConfigurationFactory configurationFactory;
        olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
        std::function<bool()> authorityIsCurrent;
        std::function<bool(const std::string&)> permitsNewAdmission;
        std::function<std::optional<olvista::Termination>(const std::string&)> admissionRefusal;
        bool requiresPeerToPeer = false;
        std::function<asio::awaitable<void>()> onAdmissionReleased;
        std::function<std::function<void()>(const std::optional<platform::NetInterface>&)>
            activatePeerToPeerLink;
        DirectAdmission directAdmission;
        std::shared_ptr<HostConnectionAttemptLimiting> attemptLimiter;
        // Monotonic nanoseconds for the limiter.
        std::function<std::uint64_t()> uptime;
        ListenerClosure runDirectListener;
        // Replaces the whole peer-session handling (tests of the listener side only).
        SessionRunner runSession;
        // Builds the session of an arrival (the session layer).
        std::function<std::shared_ptr<HostPeerSession>(HostPeerSessionSetup)> makePeerSession;
        std::function<bool(const platform::NetPath&)> pathPolicy = [](const platform::NetPath&) {
            return true;
        };
        // The network service's side of an admitted session.
        std::function<asio::awaitable<void>(olvista::UUID, std::shared_ptr<HostPeerSession>,
                                            HostPeerAuthentication, std::uint64_t)>
            onAuthenticated;
        std::function<asio::awaitable<void>(olvista::UUID, olvista::QUICControlMessage)> onControl;
        std::function<asio::awaitable<void>(olvista::UUID)> onClose;
        std::function<asio::awaitable<void>(olvista::UUID)> onPeerToPeerViolation;
        Diagnostic diagnostic = [](const std::string&) {};
    };

    // How long revocation waits for each close to be delivered before finishing the grant anyway.
    static constexpr std::chrono::seconds closeDeliveryLimit{3};
    static constexpr std::size_t maximumOutstandingGrants = 4;

    static std::shared_ptr<HostQUICSessionService> make(Dependencies dependencies);

    // Grants (issuing, finding, revoking, expiring, finishing).
    olvista::QUICSessionGrant issueAdmission(const olvista::QUICSessionRequest& request,
                                             const std::string& clientIdentifier, std::uint16_t port,
                                             PeerIdentity directPeer);
    std::shared_ptr<HostQUICSessionAdmission> currentAdmission(const olvista::UUID& sessionIdentifier);
    asio::awaitable<void> revoke(std::set<std::string> clientIdentifiers, olvista::Termination termination);
    bool registerTermination(const olvista::UUID& sessionIdentifier, PeerIdentity peer, CloseSession close);
    void advanceListenerGeneration();
    void expireAdmission(const olvista::UUID& sessionIdentifier);
    void finishGrant(const olvista::UUID& sessionIdentifier);
    void finish(QUICInteractiveConnectionError::Code error);

    // The direct-admission exchange on a connection's first stream: the signed answer, or none.
    std::optional<QUICDirectAdmissionReply> answerDirectAdmission(const QUICDirectAdmissionPrefix& prefix,
                                                                  std::span<const std::uint8_t> exporter,
                                                                  PeerIdentity peer,
                                                                  const std::string& source,
                                                                  std::function<void()> terminate);

    // Running: the listener task with its restarts, until the service ends; then throws the
    // terminal error's code as a QUICInteractiveConnectionError.
    asio::awaitable<void> run();
    static olvista::ProtocolClock::Duration quicRetryDelay(int attempt);
    struct RestartDecision {
        olvista::ProtocolClock::Duration delay{};
        bool stop = false;
    };
    asio::awaitable<RestartDecision> restartDirectListener(bool taskCancelled);
    asio::awaitable<void> directListenerPortChanged(std::optional<std::uint16_t> port);
    asio::awaitable<void> handleDirectConnection(Connection connection);
    asio::awaitable<void> directPeerEnded(Connection connection);
    int directListenerRestartAttempt() const { return directListenerRestartAttempt_; }
    // A client opened the interactive stream of a granted session on its connection.
    asio::awaitable<void> runSession(Connection connection, olvista::UUID sessionIdentifier,
                                     std::shared_ptr<SessionByteTransport> interactive);

    // Client hellos and the peers that arrive on grants.
    bool admitClientHello(const olvista::QUICClientHello& hello, const olvista::UUID& owner,
                          std::span<const std::uint8_t> exporter);
    std::shared_ptr<HostQUICSessionAdmission> holdPeerToPeerLink(
        PeerIdentity peer, const olvista::UUID& sessionIdentifier,
        const std::optional<platform::NetInterface>& interface, std::function<void()> cancel);
    asio::awaitable<void> releasePeerToPeerLink(PeerIdentity peer, olvista::UUID sessionIdentifier);

    // The listener's port (none between listener runs) and the connection bookkeeping of the
    // direct listener.
    void setDirectPort(std::optional<std::uint16_t> port) { directPort_ = port; }
    std::optional<std::uint16_t> directPort() const { return directPort_; }
    std::map<std::string, PeerIdentity>& directAdmissionSources() { return directAdmissionSources_; }
    std::set<PeerIdentity>& directAnsweredPeers() { return directAnsweredPeers_; }

    bool isCurrent() const { return lifetime_->isCurrent() && dependencies_.authorityIsCurrent(); }
    const std::shared_ptr<QUICProbeSessionLifetime>& lifetime() const { return lifetime_; }
    const olvista::QUICTransportBinding& binding() const { return binding_; }
    std::optional<QUICInteractiveConnectionError::Code> terminalError() const { return terminalError_; }
    std::size_t grantCount() const { return grants_.size(); }
    bool hasGrant(const olvista::UUID& sessionIdentifier) const {
        return grants_.contains(sessionIdentifier);
    }
    HostConnectionAttemptLimiting& attemptLimiter() { return *dependencies_.attemptLimiter; }

private:
    struct Grant {
        olvista::QUICSessionGrant record;
        std::shared_ptr<HostQUICSessionAdmission> admission;
        platform::Task<void> deadline;
        std::map<PeerIdentity, std::function<void()>> peers;
        std::map<PeerIdentity, CloseSession> terminations;
        std::map<PeerIdentity, std::function<void()>> peerToPeerLinks;
        PeerIdentity directPeer = nullptr;
    };

    explicit HostQUICSessionService(Dependencies dependencies);
    bool isAuthorised() const;
    void runDirectListener();
    static asio::awaitable<void> listenerLoop(std::weak_ptr<HostQUICSessionService> weak,
                                              platform::CancellationToken token);
    static asio::awaitable<void> reportPort(std::weak_ptr<HostQUICSessionService> weak,
                                            std::optional<std::uint16_t> port);
    static asio::awaitable<void> serveConnection(std::weak_ptr<HostQUICSessionService> weak,
                                                 Connection connection);
    static asio::awaitable<void> endConnection(std::weak_ptr<HostQUICSessionService> weak,
                                               Connection connection);
    static asio::awaitable<std::optional<QUICDirectAdmissionReply>> answerOn(
        std::weak_ptr<HostQUICSessionService> weak, std::weak_ptr<QUICNativeConnection> connection,
        QUICDirectAdmissionPrefix prefix, platform::SecureBytes exporter, std::string source);
    static asio::awaitable<void> sessionOn(std::weak_ptr<HostQUICSessionService> weak,
                                           std::weak_ptr<QUICNativeConnection> connection,
                                           olvista::UUID session,
                                           std::shared_ptr<SessionByteTransport> transport);
    platform::Task<void> startExpiry(const olvista::UUID& sessionIdentifier);

    Dependencies dependencies_;
    std::shared_ptr<QUICProbeSessionLifetime> lifetime_ = QUICProbeSessionLifetime::make();
    olvista::QUICTransportBinding binding_;
    std::optional<std::uint16_t> directPort_;
    std::map<std::string, PeerIdentity> directAdmissionSources_;
    std::set<PeerIdentity> directAnsweredPeers_;
    std::map<olvista::UUID, Grant> grants_;
    std::uint64_t nextGeneration_ = 0;
    std::optional<QUICInteractiveConnectionError::Code> terminalError_;
    bool didRun_ = false;
    int directListenerRestartAttempt_ = 0;
    platform::Task<void> directListenerTask_;
};

}  // namespace kestrand
