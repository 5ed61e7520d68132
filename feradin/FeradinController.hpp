#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "feradin/AgentDaemonConnection.hpp"
#include "feradin/LockedHostPhysicalInteractionMonitor.hpp"
#include "feradin/LockedInputInjector.hpp"
#include "feradin/ScreenCaptureCoordinator.hpp"
#include "feradin/VideoEncoder.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/DeadlineTimer.hpp"
#include "platform/power/PowerBackend.hpp"
#include "shared/LockedCaptureRequest.hpp"
#include "shared/PowerAssertion.hpp"

namespace feradin {

// The agent's one long-lived object: it keeps the link to the host service (registering, and
// reconnecting with back-off when the link drops), feeds the host's input to the injector and
// answers the relock question from the physical-interaction monitor. On the host's request it runs
// one capture pipeline (screen capture into the video encoder) whose stream configuration and
// frames go back over the link. Everything but `handleInput`'s decoding runs on the main executor;
// overlapping capture operations are ordered by the capture generation.
class FeradinController : public std::enable_shared_from_this<FeradinController> {
public:
    static constexpr std::size_t maximumPayloadByteCount = 65'536;
    static constexpr int maximumReconnectAttempt = 5;
    // Lets the display wake before its content is asked for: the longest the start waits for it.
    static constexpr std::chrono::milliseconds captureSettleDelay{200};
    // How often the start looks whether the display is on yet, while it waits.
    static constexpr std::chrono::milliseconds displayWakePollInterval{5};
    static constexpr std::string_view displayAssertionReason = "Brivon is streaming the Mac login window";
    static constexpr std::string_view userActivityReason = "Brivon received a remote login connection";
    static constexpr std::string_view configurationEncodingFailure = "stream configuration encoding failed";
    static constexpr std::string_view rejectedDataText = "locked host service rejected data";

    // What a capture needs of the machine. Until it is given, every start fails plainly.
    struct CaptureEnvironment {
        std::shared_ptr<platform::ScreenCaptureSource> source;
        std::shared_ptr<platform::EncoderSessionFactory> encoderSessions;
        asio::any_io_executor encodeExecutor;  // serial
        // Keeps the display awake while capture runs; none skips that.
        platform::PowerBackend* powerBackend = nullptr;
        // Tells the machine a user is active, so the screen lights up; optional.
        std::function<void(std::string_view reason)> declareUserActivity;
        // Answers for automatic quality; none means not high-end.
        std::function<bool()> isHighEnd;
        // Whether the display is on now (not blanked by the screen saver or power saving); none
        // when that cannot be told, and the start then waits the whole settle delay.
        std::function<bool()> displayIsOn;
        // Gives the memory a torn-down pipeline freed back to the system; optional.
        std::function<void()> releaseFreedMemory;
    };

    // min(0.5 s × 2^attempt, 8 s).
    static std::chrono::nanoseconds reconnectDelay(int attempt) noexcept;

    static std::shared_ptr<FeradinController> make(asio::any_io_executor mainExecutor,
                                                   olvista::ProtocolClock clock,
                                                   AgentDaemonConnector& connector,
                                                   LockedInputInjector& injector,
                                                   LockedHostPhysicalInteractionMonitor& monitor);

    void setCaptureEnvironment(CaptureEnvironment environment);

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
    bool isCapturing() const noexcept { return encoder_ != nullptr && captureCoordinator_ != nullptr; }
    bool holdsDisplayAssertion() const noexcept { return displayAssertion_ && displayAssertion_->isActive(); }
    const std::optional<DisplayBounds>& inputDisplayBounds() const noexcept { return inputDisplayBounds_; }

private:
    FeradinController(asio::any_io_executor mainExecutor, olvista::ProtocolClock clock,
                      AgentDaemonConnector& connector, LockedInputInjector& injector,
                      LockedHostPhysicalInteractionMonitor& monitor);

    void daemonConnectionLost(std::uint64_t generation);
    void scheduleReconnect();
    void submitInput(const olvista::InputEvent& event);
    void tearDownCapture();

    asio::awaitable<void> beginCapture(kestrand::LockedCaptureRequest request);
    asio::awaitable<void> waitForDisplayToWake(const CaptureEnvironment& environment);
    asio::awaitable<void> performCaptureStart(const kestrand::LockedCaptureRequest& request,
                                              std::uint64_t generation);
    asio::awaitable<void> handleEncoderConfiguration(VideoEncoder::Config config,
                                                     platform::CaptureDisplay display,
                                                     std::uint64_t generation);
    asio::awaitable<void> handleEncodedFrame(VideoEncoder::EncodedFrame frame, std::uint64_t generation);
    void captureDidFail(const std::string& text, std::uint64_t generation);
    // Ends the capture of `generation` after a failed send, if it is still the current one.
    void endCaptureAfterSendFailure(std::uint64_t generation);
    asio::awaitable<void> sendStreamConfiguration(std::vector<std::uint8_t> json);
    asio::awaitable<void> sendVideoFrame(VideoEncoder::EncodedFrame frame);

    asio::any_io_executor mainExecutor_;
    olvista::ProtocolClock clock_;
    AgentDaemonConnector& connector_;
    LockedInputInjector& inputInjector_;
    LockedHostPhysicalInteractionMonitor& physicalInteractionMonitor_;

    std::shared_ptr<AgentDaemonConnection> daemonConnection_;
    std::uint64_t connectionGeneration_ = 0;
    platform::DeadlineTimer reconnectTask_;
    int reconnectAttempt_ = 0;
    std::optional<CaptureEnvironment> captureEnvironment_;
    std::unique_ptr<kestrand::PowerAssertion> displayAssertion_;
    std::shared_ptr<ScreenCaptureCoordinator> captureCoordinator_;
    std::shared_ptr<VideoEncoder> encoder_;
    std::uint64_t captureGeneration_ = 0;
    std::optional<DisplayBounds> inputDisplayBounds_;
    bool inputWasReleasedSinceLastEvent_ = true;
};

}  // namespace feradin
