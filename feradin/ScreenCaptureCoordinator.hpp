#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "feradin/SampleBufferOutput.hpp"
#include "feradin/VideoColorFormat.hpp"
#include "olvista/core/Error.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "platform/capture/ScreenCaptureSource.hpp"

namespace feradin {

// Owns the capture stream of one display: finds the shareable content, starts and stops the
// stream. Confined to the owner's (main) context; a start that a stop overtakes stops the stream
// it just started and fails with the cancellation error.
class ScreenCaptureCoordinator {
public:
    class CaptureError : public olvista::Error {
    public:
        enum class Code { noDisplay, configurationFailed, privacyWindowsUnavailable };
        explicit CaptureError(Code code);
        Code code;
    };

    struct Content {
        std::vector<platform::CaptureDisplay> displays;
        std::vector<std::uint32_t> excludedWindows;
    };

    static constexpr int discoveryAttempts = 10;
    static constexpr std::chrono::milliseconds discoveryRetryDelay{100};

    // Asks the source up to 10 times, 0.1 s apart, for displays and for every window in
    // `excludingWindowIDs`; throws the last failure.
    static asio::awaitable<Content> discoverContent(platform::ScreenCaptureSource& source,
                                                    std::set<std::uint32_t> excludingWindowIDs,
                                                    olvista::ProtocolClock clock,
                                                    std::function<void(const std::string&)> log = {});

    ScreenCaptureCoordinator(std::shared_ptr<platform::ScreenCaptureSource> source,
                             platform::CaptureDisplay display, std::vector<std::uint32_t> excludedWindows,
                             std::shared_ptr<SampleBufferOutput> output,
                             std::function<void(const std::string&)> log = {});
    ~ScreenCaptureCoordinator();

    // Starts capturing at `width` × `height`, at most `framesPerSecond` (or on every change when
    // unbounded). Returns at once when already running. Audio capture is not offered here, so
    // `capturesAudio` has no effect.
    asio::awaitable<void> start(int width, int height, int framesPerSecond, bool unbounded,
                                bool capturesAudio, VideoColorFormat colorFormat);
    void stop();

    bool isRunning() const { return stream_ != nullptr; }
    std::uint64_t lifecycleGeneration() const { return lifecycleGeneration_; }
    const std::optional<platform::CaptureConfiguration>& configuration() const { return configuration_; }

    bool desiredShowsCursor = true;

private:
    void log(const std::string& line) const {
        if (log_) {
            log_(line);
        }
    }

    std::shared_ptr<platform::ScreenCaptureSource> source_;
    platform::CaptureDisplay display_;
    std::vector<std::uint32_t> excludedWindows_;
    std::shared_ptr<SampleBufferOutput> output_;
    std::function<void(const std::string&)> log_;
    std::unique_ptr<platform::ScreenCaptureStream> stream_;
    std::optional<platform::CaptureConfiguration> configuration_;
    std::uint64_t lifecycleGeneration_ = 0;
};

}  // namespace feradin
