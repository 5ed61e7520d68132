/*
 * Translates the agent's methods into IPC messages on one shared connection. Calls with a reply
 * check the shape of the reply values before completing, and turn a wrong shape into a
 * malformed-message error. Input, input reset and keyframe requests are one-way sends with no
 * reply.
 */
#include "kestrand/daemon/IpcAgentLink.hpp"

#include "platform/ipc/IpcError.hpp"
#include "shared/LockedHostXPCProtocols.hpp"

namespace kestrand {
namespace {

// Reports a reply whose values do not have the expected count or types.
std::exception_ptr malformedReply() {
    return std::make_exception_ptr(platform::IpcError(platform::IpcError::Code::malformedMessage));
}

}  // namespace

void IpcAgentLink::startCapture(std::vector<std::uint8_t> requestJson, CaptureCompletion completion) {
    connection_->call(
        std::string(LockedHostSessionAgentProtocol::startCapture), {std::move(requestJson)},
        [completion = std::move(completion)](std::exception_ptr error, platform::IpcValues values) {
            if (error) {
                completion(error, false, std::nullopt);
                return;
            }
            // The reply must hold exactly two values, and the first must be a bool. Any other
            // count or type fails the call.
            const bool* success = values.size() == 2 ? std::get_if<bool>(&values[0]) : nullptr;
            if (!success) {
                completion(malformedReply(), false, std::nullopt);
                return;
            }
            std::optional<std::string> text;
            // The second value becomes the text only when it is a string. Any other variant leaves
            // it empty without failing the call.
            if (const auto* message = std::get_if<std::string>(&values[1])) {
                text = *message;
            }
            completion(nullptr, *success, std::move(text));
        });
}

void IpcAgentLink::stopCapture(std::function<void()> reply) {
    connection_->call(std::string(LockedHostSessionAgentProtocol::stopCapture), {},
                      [reply = std::move(reply)](std::exception_ptr error, platform::IpcValues) {
                          // On error the reply callback is never run, so the caller must time out
                          // on its own.
                          if (!error) {
                              reply();
                          }
                      });
}

void IpcAgentLink::physicalInteractionPreventsRelock(RelockCompletion completion) {
    connection_->call(
        std::string(LockedHostSessionAgentProtocol::physicalInteractionPreventsRelock), {},
        [completion = std::move(completion)](std::exception_ptr error, platform::IpcValues values) {
            if (error) {
                completion(error, false);
                return;
            }
            // The reply must hold exactly one bool.
            const bool* answer = values.size() == 1 ? std::get_if<bool>(&values[0]) : nullptr;
            if (!answer) {
                completion(malformedReply(), false);
                return;
            }
            completion(nullptr, *answer);
        });
}

// The event is sent one-way: no reply is awaited and no error reaches the caller.
void IpcAgentLink::handleInput(std::vector<std::uint8_t> eventJson) {
    connection_->send(std::string(LockedHostSessionAgentProtocol::handleInput), {std::move(eventJson)});
}

void IpcAgentLink::resetInputState() {
    connection_->send(std::string(LockedHostSessionAgentProtocol::resetInputState), {});
}

void IpcAgentLink::requestKeyframe() {
    connection_->send(std::string(LockedHostSessionAgentProtocol::requestKeyframe), {});
}

}  // namespace kestrand
