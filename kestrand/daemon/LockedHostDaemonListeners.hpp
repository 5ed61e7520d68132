#pragma once

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <memory>

#include "kestrand/daemon/LockedHostDaemonController.hpp"
#include "olvista/core/UUID.hpp"
#include "platform/ipc/IpcListener.hpp"
#include "platform/ipc/PeerVerifier.hpp"

namespace kestrand {

// The two services of the host service and how they accept connections. The application service
// is open to every local user (each call then checks the caller); the agent service accepts only
// root. Both require the peer program named by the connection's requirement.
class LockedHostDaemonListeners {
public:
    struct Paths {
        std::filesystem::path application;
        std::filesystem::path agent;
        // Under the service manager's runtime directory.
        static Paths standard();
    };

    LockedHostDaemonListeners(std::shared_ptr<LockedHostDaemonController> controller, Paths paths,
                              const platform::PeerVerifier& verifier,
                              std::function<olvista::UUID()> makeIdentifier);

    // The application service, then the agent service.
    void resume();
    void stop();
    // Ends the connections both services accepted.
    void endConnections();

    bool shouldAcceptApplicationConnection(const std::shared_ptr<platform::IpcConnection>& connection);
    bool shouldAcceptAgentConnection(const std::shared_ptr<platform::IpcConnection>& connection);

private:
    std::shared_ptr<LockedHostDaemonController> controller_;
    const platform::PeerVerifier& verifier_;
    std::function<olvista::UUID()> makeIdentifier_;
    std::shared_ptr<platform::IpcListener> applicationListener_;
    std::shared_ptr<platform::IpcListener> agentListener_;
};

}  // namespace kestrand
