#pragma once

#include <functional>
#include <memory>
#include <string>

namespace feradin {

// One connection from the agent to the host service, as the controller uses it. The host's calls
// into the agent arrive on the controller's own methods through whatever carries the connection.
class AgentDaemonConnection {
public:
    virtual ~AgentDaemonConnection() = default;
    // Registers this agent; the reply says whether the host service accepted it.
    virtual void registerLoginWindowAgent(std::function<void(bool accepted)> reply) = 0;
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
