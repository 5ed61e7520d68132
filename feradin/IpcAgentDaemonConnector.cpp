#include "feradin/IpcAgentDaemonConnector.hpp"

#include "feradin/FeradinController.hpp"
#include "platform/ipc/IpcError.hpp"
#include "shared/LockedHostXPCPeer.hpp"

namespace feradin {

namespace {

using platform::IpcValue;
using platform::IpcValues;
namespace HostMethods = kestrand::LockedHostAgentDaemonProtocol;
namespace AgentMethods = kestrand::LockedHostSessionAgentProtocol;

// (false, text) or (true, none), as the host service reads every (success, error text) reply.
IpcValues outcomeReply(const std::optional<std::string>& failure) {
    if (failure)
        return {IpcValue(false), IpcValue(*failure)};
    return {IpcValue(true), IpcValue(std::monostate{})};
}

const std::vector<std::uint8_t>* dataArgument(const IpcValues& arguments) {
    return arguments.empty() ? nullptr : std::get_if<std::vector<std::uint8_t>>(&arguments[0]);
}

// A host reply of (success, optional text); anything else is a malformed reply.
void deliverOutcome(const AgentDaemonConnection::SendReply& reply, std::exception_ptr error,
                    const IpcValues& values) {
    if (error) {
        reply(error, false, std::nullopt);
        return;
    }
    const bool* accepted = values.size() == 2 ? std::get_if<bool>(&values[0]) : nullptr;
    if (accepted == nullptr) {
        reply(std::make_exception_ptr(platform::IpcError(platform::IpcError::Code::malformedMessage)), false,
              std::nullopt);
        return;
    }
    std::optional<std::string> text;
    if (const auto* message = std::get_if<std::string>(&values[1]))
        text = *message;
    reply(nullptr, *accepted, std::move(text));
}

// The host's calls into the agent, handed to the controller while it exists.
class AgentExportedObject final : public platform::IpcExportedObject {
public:
    explicit AgentExportedObject(std::weak_ptr<FeradinController> controller)
        : controller_(std::move(controller)) {}

    bool handleCall(const std::string& method, IpcValues arguments, Reply reply) override {
        const auto controller = controller_.lock();
        if (!controller)
            return false;
        if (method == AgentMethods::physicalInteractionPreventsRelock) {
            controller->physicalInteractionPreventsRelock(
                [reply](bool answer) { reply({IpcValue(answer)}); });
            return true;
        }
        if (method == AgentMethods::stopCapture) {
            controller->stopCapture([reply] { reply({}); });
            return true;
        }
        if (method == AgentMethods::startCapture) {
            const auto* request = dataArgument(arguments);
            controller->startCapture(
                request == nullptr ? std::span<const std::uint8_t>() : std::span(*request),
                [reply](std::optional<std::string> failure) { reply(outcomeReply(failure)); });
            return true;
        }
        return false;
    }

    bool handleOneWay(const std::string& method, IpcValues arguments) override {
        const auto controller = controller_.lock();
        if (!controller)
            return false;
        if (method == AgentMethods::handleInput) {
            if (const auto* json = dataArgument(arguments))
                controller->handleInput(*json);
            return true;
        }
        if (method == AgentMethods::resetInputState) {
            controller->resetInputState();
            return true;
        }
        if (method == AgentMethods::requestKeyframe) {
            controller->requestKeyframe();
            return true;
        }
        return false;
    }

private:
    std::weak_ptr<FeradinController> controller_;
};

class IpcAgentDaemonConnection final : public AgentDaemonConnection {
public:
    explicit IpcAgentDaemonConnection(std::shared_ptr<platform::IpcConnection> connection)
        : connection_(std::move(connection)) {}
    ~IpcAgentDaemonConnection() override { connection_->invalidate(); }

    void registerLoginWindowAgent(std::function<void(bool)> reply) override {
        connection_->call(std::string(HostMethods::registerLoginWindowAgent), {},
                          [reply = std::move(reply)](std::exception_ptr error, IpcValues values) {
                              // A failed call is reported as the connection's loss; the error text
                              // of a refusal is not used.
                              if (error)
                                  return;
                              const auto* accepted = values.empty() ? nullptr : std::get_if<bool>(&values[0]);
                              reply(accepted != nullptr && *accepted);
                          });
    }
    void submitStreamConfiguration(std::vector<std::uint8_t> json, SendReply reply) override {
        connection_->call(std::string(HostMethods::submitStreamConfiguration), {IpcValue(std::move(json))},
                          [reply = std::move(reply)](std::exception_ptr error, IpcValues values) {
                              deliverOutcome(reply, error, values);
                          });
    }
    void submitVideoFrame(std::vector<std::uint8_t> data, std::uint64_t presentationTimestamp,
                          bool isKeyframe, SendReply reply) override {
        connection_->call(std::string(HostMethods::submitVideoFrame),
                          {IpcValue(std::move(data)), IpcValue(presentationTimestamp), IpcValue(isKeyframe)},
                          [reply = std::move(reply)](std::exception_ptr error, IpcValues values) {
                              deliverOutcome(reply, error, values);
                          });
    }
    void reportCaptureFailure(const std::string& text) override {
        connection_->send(std::string(HostMethods::reportCaptureFailure), {IpcValue(text)});
    }
    void invalidate() override { connection_->invalidate(); }

private:
    std::shared_ptr<platform::IpcConnection> connection_;
};

}  // namespace

std::filesystem::path IpcAgentDaemonConnector::defaultSocketPath() {
    return kestrand::LockedHostXPCServices::socketPath(kestrand::LockedHostXPCServices::agentServiceName);
}

IpcAgentDaemonConnector::IpcAgentDaemonConnector(asio::any_io_executor executor,
                                                 std::filesystem::path socketPath,
                                                 const platform::PeerVerifier* verifier)
    : executor_(std::move(executor)), socketPath_(std::move(socketPath)), verifier_(verifier) {}

std::shared_ptr<AgentDaemonConnection> IpcAgentDaemonConnector::connect(std::function<void()> lost) {
    platform::IpcConnection::Socket socket(executor_);
    std::error_code error;
    socket.connect(asio::local::stream_protocol::endpoint(socketPath_.string()), error);
    if (error)
        return nullptr;  // no host service listening: retried after the back-off
    auto connection = platform::IpcConnection::make(std::move(socket), maximumMessageByteCount);
    if (verifier_ != nullptr) {
        connection->setPeerRequirement(
            kestrand::codeSigningRequirement(kestrand::LockedHostXPCPeer::hostDaemon), *verifier_);
    }
    connection->setExportedObject(std::make_shared<AgentExportedObject>(controller_));
    connection->setInvalidationHandler(std::move(lost));
    connection->resume();
    return std::make_shared<IpcAgentDaemonConnection>(std::move(connection));
}

}  // namespace feradin
