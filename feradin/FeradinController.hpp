#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "feradin/AgentDaemonConnection.hpp"
#include "feradin/LockedHostPhysicalInteractionMonitor.hpp"
#include "feradin/LockedInputInjector.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/DeadlineTimer.hpp"

namespace feradin {

// The agent's one long-lived object: it keeps the link to the host service (registering, and
// reconnecting with back-off when the link drops), feeds the host's input to the injector and
// answers the relock question from the physical-interaction monitor. Everything but `handleInput`'s
// decoding runs on the main executor.
class FeradinController : public std::enable_shared_from_this<FeradinController> {
public:
    static constexpr std::size_t maximumPayloadByteCount = 65'536;
    static constexpr int maximumReconnectAttempt = 5;

    // min(0.5 s × 2^attempt, 8 s).
    static std::chrono::nanoseconds reconnectDelay(int attempt) noexcept;

    static std::shared_ptr<FeradinController> make(asio::any_io_executor mainExecutor,
                                                   olvista::ProtocolClock clock,
                                                   AgentDaemonConnector& connector,
                                                   LockedInputInjector& injector,
                                                   LockedHostPhysicalInteractionMonitor& monitor);

    void connectToDaemon();

    // The host service's calls. `handleInput` may be called on any thread: it checks the size,
    // decodes and stamps the time there and hands the event to the main executor.
    void handleInput(std::span<const std::uint8_t> json);
    void resetInputState();
    void physicalInteractionPreventsRelock(std::function<void(bool)> reply);
    // `reply` gets nothing on success, else the failure's text.
    void startCapture(std::span<const std::uint8_t> requestJson,
                      std::function<void(std::optional<std::string>)> reply);
    void stopCapture(std::function<void()> reply);
    void requestKeyframe();

    // Set while a capture runs: input is checked against the captured display's bounds.
    void setInputDisplayBounds(std::optional<DisplayBounds> bounds) { inputDisplayBounds_ = bounds; }
    // The input half of a capture teardown: held input is released once after injected events.
    void releaseInputAfterCapture();

    std::uint64_t connectionGeneration() const noexcept { return connectionGeneration_; }
    std::uint64_t captureGeneration() const noexcept { return captureGeneration_; }
    int reconnectAttempt() const noexcept { return reconnectAttempt_; }
    bool hasConnection() const noexcept { return daemonConnection_ != nullptr; }
    bool reconnectPending() const noexcept { return reconnectTask_.isArmed(); }

private:
    FeradinController(asio::any_io_executor mainExecutor, olvista::ProtocolClock clock,
                      AgentDaemonConnector& connector, LockedInputInjector& injector,
                      LockedHostPhysicalInteractionMonitor& monitor);

    void daemonConnectionLost(std::uint64_t generation);
    void scheduleReconnect();
    void submitInput(const olvista::InputEvent& event);
    void tearDownCapture();

    asio::any_io_executor mainExecutor_;
    olvista::ProtocolClock clock_;
    AgentDaemonConnector& connector_;
    LockedInputInjector& inputInjector_;
    LockedHostPhysicalInteractionMonitor& physicalInteractionMonitor_;

    std::shared_ptr<AgentDaemonConnection> daemonConnection_;
    std::uint64_t connectionGeneration_ = 0;
    platform::DeadlineTimer reconnectTask_;
    int reconnectAttempt_ = 0;
    std::uint64_t captureGeneration_ = 0;
    std::optional<DisplayBounds> inputDisplayBounds_;
    bool inputWasReleasedSinceLastEvent_ = true;
};

}  // namespace feradin
