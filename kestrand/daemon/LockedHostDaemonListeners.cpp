/*
 * Sets up the two local IPC listeners of the host service, one for the application and one for the
 * agent, on the controller's executor. Each new connection goes to a delegate that decides whether
 * to accept it. An accepted connection gets a code-signing peer requirement checked by the shared
 * verifier and an exported object bound to the controller, and is then resumed. The delegates
 * capture `this`, so this object must outlive any delegate call either listener makes.
 */
#include "kestrand/daemon/LockedHostDaemonListeners.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kestrand/daemon/IpcAgentLink.hpp"
#include "kestrand/daemon/LockedHostAgentDaemonConnection.hpp"
#include "kestrand/daemon/LockedHostApplicationDaemonConnection.hpp"
#include "shared/LockedHostXPCPeer.hpp"
#include "shared/LockedHostXPCProtocols.hpp"

namespace kestrand {

// Built from the shared service names, application path first and agent path second, in the field
// order of `Paths`.
LockedHostDaemonListeners::Paths LockedHostDaemonListeners::Paths::standard() {
    return {LockedHostXPCServices::socketPath(LockedHostXPCServices::applicationServiceName),
            LockedHostXPCServices::socketPath(LockedHostXPCServices::agentServiceName)};
}

LockedHostDaemonListeners::LockedHostDaemonListeners(std::shared_ptr<LockedHostDaemonController> controller,
                                                     Paths paths, const platform::PeerVerifier& verifier,
                                                     std::function<olvista::UUID()> makeIdentifier)
    : controller_(std::move(controller)), verifier_(verifier), makeIdentifier_(std::move(makeIdentifier)) {
    // Each service gets its own message limit from the shared protocol constants.
    applicationListener_ = platform::IpcListener::make(controller_->executor(), paths.application,
                                                       LockedHostXPCServices::applicationMessageLimit, 0666);
    agentListener_ = platform::IpcListener::make(controller_->executor(), paths.agent,
                                                 LockedHostXPCServices::agentMessageLimit, 0600);
    // The listener calls each delegate once per incoming connection, and the delegate's return
    // value decides whether the connection is accepted.
    applicationListener_->setDelegate([this](const std::shared_ptr<platform::IpcConnection>& connection) {
        return shouldAcceptApplicationConnection(connection);
    });
    agentListener_->setDelegate([this](const std::shared_ptr<platform::IpcConnection>& connection) {
        return shouldAcceptAgentConnection(connection);
    });
}

void LockedHostDaemonListeners::resume() {
    applicationListener_->resume();
    agentListener_->resume();
}

void LockedHostDaemonListeners::stop() {
    applicationListener_->stop();
    agentListener_->stop();
}

void LockedHostDaemonListeners::endConnections() {
    applicationListener_->endConnections();
    agentListener_->endConnections();
}

bool LockedHostDaemonListeners::shouldAcceptApplicationConnection(
    const std::shared_ptr<platform::IpcConnection>& connection) {
    // A connection that reports no peer is refused before anything is attached to it, because the
    // exported object needs the peer's user identifier.
    if (!connection->peer()) {
        return false;
    }
    connection->setPeerRequirement(codeSigningRequirement(LockedHostXPCPeer::application), verifier_);
    // Each application connection gets its own exported object carrying the caller's user
    // identifier, which its per-call checks can use.
    connection->setExportedObject(std::make_shared<LockedHostApplicationDaemonConnection>(
        controller_, connection->peer()->userIdentifier));
    // `resume()` comes last, so the connection starts with its requirement and exported object
    // already in place.
    connection->resume();
    return true;
}

bool LockedHostDaemonListeners::shouldAcceptAgentConnection(
    const std::shared_ptr<platform::IpcConnection>& connection) {
    // Only user identifier 0 (root) may use the agent service. Any other user, or a missing peer,
    // is refused.
    if (!connection->peer() || connection->peer()->userIdentifier != 0) {
        return false;
    }
    connection->setPeerRequirement(codeSigningRequirement(LockedHostXPCPeer::loginWindowAgent), verifier_);
    // One identifier is made per agent connection and shared by the exported object and the
    // invalidation handler, so the controller can tell which agent ended.
    const auto identifier = makeIdentifier_();
    auto link = std::make_shared<IpcAgentLink>(connection);
    connection->setExportedObject(
        std::make_shared<LockedHostAgentDaemonConnection>(identifier, controller_, link));
    // Interruption and invalidation are one event here.
    connection->setInvalidationHandler([controller = std::weak_ptr(controller_), identifier] {
        // The handler holds only a weak reference, so a lingering connection does not keep the
        // controller alive. Once the controller is gone, the end is ignored.
        auto strong = controller.lock();
        if (!strong) {
            return;
        }
        // The end is reported on the controller's executor in a detached coroutine. Its `strong`
        // copy keeps the controller alive until `agentConnectionDidEnd` finishes, and exceptions
        // are swallowed because a detached coroutine has no one to report to.
        asio::co_spawn(
            strong->executor(),
            [strong, identifier]() -> asio::awaitable<void> {
                try {
                    co_await strong->agentConnectionDidEnd(identifier);
                } catch (const std::exception&) {
                }
            },
            asio::detached);
    });
    connection->resume();
    return true;
}

}  // namespace kestrand
