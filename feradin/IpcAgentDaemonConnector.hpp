#pragma once

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

#include "feradin/AgentDaemonConnection.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/PeerVerifier.hpp"
#include "shared/LockedHostXPCProtocols.hpp"

namespace feradin {

class FeradinController;

// The agent's side of the link to the host service over the local IPC layer: it connects to the
// host service's agent socket, requires the peer to be the installed host service, registers, and
// routes the host's calls to the controller.
// The method names, argument and reply shapes and socket are the host service's own
// (shared/LockedHostXPCProtocols.hpp); replies with a text carry none on success.
class IpcAgentDaemonConnector final : public AgentDaemonConnector {
public:
    // Large enough for the largest frame the host service accepts plus the call around it.
    static constexpr std::size_t maximumMessageByteCount = kestrand::LockedHostXPCServices::agentMessageLimit;
    // Where the host service listens for agents.
    static std::filesystem::path defaultSocketPath();

    // `verifier` null skips the peer check (tests only).
    IpcAgentDaemonConnector(asio::any_io_executor executor, std::filesystem::path socketPath,
                            const platform::PeerVerifier* verifier);

    // The controller that receives the host's calls; held weakly.
    void setController(std::weak_ptr<FeradinController> controller) { controller_ = std::move(controller); }

    std::shared_ptr<AgentDaemonConnection> connect(std::function<void()> lost) override;

private:
    asio::any_io_executor executor_;
    std::filesystem::path socketPath_;
    const platform::PeerVerifier* verifier_;
    std::weak_ptr<FeradinController> controller_;
};

}  // namespace feradin
