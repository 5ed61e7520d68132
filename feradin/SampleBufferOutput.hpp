#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "feradin/ScreenFrameActivity.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "platform/capture/ScreenCaptureSource.hpp"

namespace feradin {

// Receives the capture stream's samples on the capture thread and hands each complete frame, with
// a summary of what changed, to the encoder; reports a stream that died.
class SampleBufferOutput {
public:
    struct Callbacks {
        std::function<void(platform::VideoFramePtr, ScreenFrameActivity)> onScreenSampleBuffer;
        std::function<void(std::exception_ptr)> onError;
    };

    SampleBufferOutput(Callbacks callbacks, olvista::ProtocolClock clock,
                       std::function<void(const std::string&)> log = {})
        : callbacks_(std::move(callbacks)), clock_(std::move(clock)), log_(std::move(log)) {}

    void didOutputSample(const platform::ScreenSample& sample);
    void didStopWithError(std::exception_ptr error);

    // The activity of a sample: its dirty rectangles against its content rectangle or image size.
    static ScreenFrameActivity frameActivity(const platform::ScreenSample& sample);

    // The callback budget: a frame callback this long or longer counts as slow.
    static constexpr std::uint64_t slowCallbackNanoseconds = 8'000'000;

private:
    void log(const std::string& line) const {
        if (log_) {
            log_(line);
        }
    }

    Callbacks callbacks_;
    olvista::ProtocolClock clock_;
    std::function<void(const std::string&)> log_;
    std::uint64_t lastLatencyWarningNanoseconds_ = 0;  // touched on the capture thread only
};

}  // namespace feradin
