#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace feradin {

// One connection from the agent to the host service, as the controller uses it. The host's calls
// into the agent arrive on the controller's own methods through whatever carries the connection.
class AgentDaemonConnection {
public:
    virtual ~AgentDaemonConnection() = default;
    // Registers this agent; the reply says whether the host service accepted it.
    virtual void registerLoginWindowAgent(std::function<void(bool accepted)> reply) = 0;
    // A media send's outcome: an error when the call itself failed (the link was lost before the
    // reply), else whether the host service accepted the data and its text when it refused.
    using SendReply =
        std::function<void(std::exception_ptr error, bool accepted, std::optional<std::string> text)>;
    // The stream configuration JSON, sent before the first frame of each stream.
    virtual void submitStreamConfiguration(std::vector<std::uint8_t> json, SendReply reply) = 0;
    // One encoded frame with its presentation timestamp in nanoseconds.
    virtual void submitVideoFrame(std::vector<std::uint8_t> data, std::uint64_t presentationTimestamp,
                                  bool isKeyframe, SendReply reply) = 0;
    // One-way.
    virtual void reportCaptureFailure(const std::string& text) = 0;
    // Ends the connection; its loss handler may still run once more.
    virtual void invalidate() = 0;
};

// Opens connections to the host service's agent endpoint.
class AgentDaemonConnector {
public:
    virtual ~AgentDaemonConnector() = default;
    // Opens and resumes a connection. `lost` runs on the controller's executor whenever the
    // connection is invalidated or interrupted or a call on it fails, possibly more than once.
    // Null when no usable connection could be made.
    virtual std::shared_ptr<AgentDaemonConnection> connect(std::function<void()> lost) = 0;
};

}  // namespace feradin
