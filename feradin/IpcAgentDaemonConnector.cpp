#include "feradin/IpcAgentDaemonConnector.hpp"

#include "feradin/FeradinController.hpp"
#include "shared/LockedHostXPCPeer.hpp"

namespace feradin {

namespace {

using platform::IpcValue;
using platform::IpcValues;

// The host's calls into the agent, handed to the controller while it exists.
class AgentExportedObject final : public platform::IpcExportedObject {
public:
    explicit AgentExportedObject(std::weak_ptr<FeradinController> controller)
        : controller_(std::move(controller)) {}

    bool handleCall(const std::string& method, IpcValues arguments, Reply reply) override {
        const auto controller = controller_.lock();
        if (!controller)
            return false;
        if (method == "physicalInteractionPreventsRelockWithReply:") {
            controller->physicalInteractionPreventsRelock(
                [reply](bool answer) { reply({IpcValue(answer)}); });
            return true;
        }
        if (method == "stopCaptureWithReply:") {
            controller->stopCapture([reply] { reply({}); });
            return true;
        }
        if (method == "startCaptureWithRequest:withReply:") {
            const auto* request =
                arguments.empty() ? nullptr : std::get_if<std::vector<std::uint8_t>>(&arguments[0]);
            controller->startCapture(
                request == nullptr ? std::span<const std::uint8_t>() : std::span(*request),
                [reply](std::optional<std::string> failure) {
                    reply({IpcValue(!failure.has_value()), IpcValue(failure.value_or(""))});
                });
            return true;
        }
        return false;
    }

    bool handleOneWay(const std::string& method, IpcValues arguments) override {
        const auto controller = controller_.lock();
        if (!controller)
            return false;
        if (method == "handleInput:") {
            if (!arguments.empty()) {
                if (const auto* json = std::get_if<std::vector<std::uint8_t>>(&arguments[0])) {
                    controller->handleInput(*json);
                }
            }
            return true;
        }
        if (method == "resetInputState") {
            controller->resetInputState();
            return true;
        }
        if (method == "requestKeyframe") {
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
        connection_->call("registerLoginWindowAgentWithReply:", {},
                          [reply = std::move(reply)](std::exception_ptr error, IpcValues values) {
                              // A failed call is reported as the connection's loss; the error text
                              // of a refusal is not used.
                              if (error)
                                  return;
                              const auto* accepted = values.empty() ? nullptr : std::get_if<bool>(&values[0]);
                              reply(accepted != nullptr && *accepted);
                          });
    }
    void reportCaptureFailure(const std::string& text) override {
        connection_->send("reportCaptureFailure:", {IpcValue(text)});
    }
    void invalidate() override { connection_->invalidate(); }

private:
    std::shared_ptr<platform::IpcConnection> connection_;
};

}  // namespace

std::filesystem::path IpcAgentDaemonConnector::defaultSocketPath() {
    return std::filesystem::path("/run/brivon") / serviceName;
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
