#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrand {

// The controller's view of one agent connection: the agent's exported methods. Completions run on
// the controller's executor; an error completion means the connection failed (invalidated or
// lost) before the reply.
class LockedHostAgentLink {
public:
    using CaptureCompletion =
        std::function<void(std::exception_ptr, bool success, std::optional<std::string> text)>;
    using RelockCompletion = std::function<void(std::exception_ptr, bool preventsRelock)>;

    virtual ~LockedHostAgentLink() = default;

    virtual void startCapture(std::vector<std::uint8_t> requestJson, CaptureCompletion completion) = 0;
    // No error path: a reply that never comes is the caller's time limit to handle.
    virtual void stopCapture(std::function<void()> reply) = 0;
    virtual void physicalInteractionPreventsRelock(RelockCompletion completion) = 0;
    virtual void handleInput(std::vector<std::uint8_t> eventJson) = 0;
    virtual void resetInputState() = 0;
    virtual void requestKeyframe() = 0;
    virtual void invalidate() = 0;
};

}  // namespace kestrand
