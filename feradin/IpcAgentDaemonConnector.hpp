#pragma once

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

#include "feradin/AgentDaemonConnection.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/PeerVerifier.hpp"

namespace feradin {

class FeradinController;

// The agent's side of the link to the host service over the local IPC layer: it connects to the
// host service's agent socket, requires the peer to be the installed host service, registers, and
// routes the host's calls to the controller.
//
// Methods and values on the link. Agent to host: "registerLoginWindowAgentWithReply:" () →
// (accepted: Boolean, error text); "reportCaptureFailure:" (text), one-way. Host to agent:
// "startCaptureWithRequest:withReply:" (request JSON bytes) → (succeeded: Boolean, error text);
// "stopCaptureWithReply:" () → (); "handleInput:" (event JSON bytes), "resetInputState" and
// "requestKeyframe", one-way; "physicalInteractionPreventsRelockWithReply:" () → (Boolean).
class IpcAgentDaemonConnector final : public AgentDaemonConnector {
public:
    static constexpr const char* serviceName = "com.quendal.Brivon.HostDaemon.LoginWindowAgent";
    static constexpr std::size_t maximumMessageByteCount = 16 * 1024 * 1024;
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
