#pragma once

#include <memory>

#include "kestrand/daemon/LockedHostAgentLink.hpp"
#include "platform/ipc/IpcConnection.hpp"

namespace kestrand {

// The agent's methods over its connection. The controller holds the link, and the link holds the
// connection, for as long as the agent is registered.
class IpcAgentLink final : public LockedHostAgentLink {
public:
    explicit IpcAgentLink(std::shared_ptr<platform::IpcConnection> connection)
        : connection_(std::move(connection)) {}

    void startCapture(std::vector<std::uint8_t> requestJson, CaptureCompletion completion) override;
    void stopCapture(std::function<void()> reply) override;
    void physicalInteractionPreventsRelock(RelockCompletion completion) override;
    void handleInput(std::vector<std::uint8_t> eventJson) override;
    void resetInputState() override;
    void requestKeyframe() override;
    void invalidate() override { connection_->invalidate(); }

    const std::shared_ptr<platform::IpcConnection>& connection() const noexcept { return connection_; }

private:
    std::shared_ptr<platform::IpcConnection> connection_;
};

}  // namespace kestrand
