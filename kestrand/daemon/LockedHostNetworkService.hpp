#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrand/daemon/HostCredentialCache.hpp"
#include "kestrand/daemon/LockedConnectionAttemptLimiter.hpp"
#include "kestrand/daemon/LockedHostIdentitySigner.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/messages/InputEvent.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "shared/LockedHostProvision.hpp"

namespace kestrand {

// The network side the controller starts and stops: the QUIC service with its one client
// session. The controller sees it only through this interface; every handler it is given runs on
// the controller's executor.
class LockedHostNetworkService {
public:
    struct Handlers {
        // Awaited when a client session becomes authenticated; a failure ends that session.
        std::function<asio::awaitable<void>(olvista::control_message::VideoCodec,
                                            std::string clientIdentifier)>
            onAuthenticated;
        // Awaited when the client session has become disconnected, and last in `stop`.
        std::function<asio::awaitable<void>()> onSessionEnded;
        std::function<void(olvista::InputEvent)> onInput;
        std::function<void()> onInputReset;
        std::function<void()> onRequestKeyframe;
        std::function<void(std::string)> onFailure;
        std::function<void(olvista::Termination)> onPeerToPeerViolation;
        std::function<void()> onPeerToPeerRestrictionStale;
    };

    // What the controller hands a new service; the service makes its own session control gate.
    struct Configuration {
        LockedHostProvision provision;
        std::shared_ptr<const LockedHostIdentitySigner> identitySigner;
        std::shared_ptr<HostCredentialCache> credentialCache;
        std::shared_ptr<LockedConnectionAttemptLimiter> connectionAttemptLimiter;
        Handlers handlers;
    };

    virtual ~LockedHostNetworkService() = default;

    // Returns once the first attempt to start the QUIC service has ended; failures go to onFailure.
    virtual asio::awaitable<void> start() = 0;
    // Ends any session (with `termination`, or a suspension that allows a retry or not), stops the
    // QUIC service and finally awaits onSessionEnded.
    virtual asio::awaitable<void> stop(bool allowsRetry, std::optional<olvista::Termination> termination) = 0;
    virtual asio::awaitable<void> revokeClients(std::set<std::string> clientIdentifiers) = 0;
    virtual asio::awaitable<void> endSession(std::string diagnostic, olvista::TerminationCode code,
                                             olvista::RetryDisposition retryDisposition) = 0;
    // Both fail with the access error daemonUnavailable unless a session is authenticated.
    virtual asio::awaitable<void> submitStreamConfiguration(std::vector<std::uint8_t> json) = 0;
    virtual asio::awaitable<void> submitVideoFrame(std::vector<std::uint8_t> frame,
                                                   std::uint64_t presentationTimestamp, bool isKeyframe) = 0;

    virtual bool hasSession() const = 0;
    virtual bool hasAuthenticatedSession() const = 0;
    // The QUIC listener has a bound port.
    virtual bool isListening() const = 0;
    // The session control gate holds a reservation (read under the gate's lock).
    virtual bool hasControlReservation() const = 0;
};

using LockedHostNetworkServiceFactory =
    std::function<std::shared_ptr<LockedHostNetworkService>(LockedHostNetworkService::Configuration)>;

// The host's QUIC TLS identity, as the application's rotate and reset commands need it.
class LockedHostQUICIdentityStore {
public:
    virtual ~LockedHostQUICIdentityStore() = default;
    virtual asio::awaitable<void> rotate() = 0;
    virtual asio::awaitable<void> reset() = 0;
};

}  // namespace kestrand
