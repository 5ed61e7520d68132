#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "platform/capture/ScreenCaptureSource.hpp"

namespace platform {

// Captures one display on its own thread and X connection. A change reported by DAMAGE is grabbed
// when it arrives if the last grab is at least one frame interval old (always when unbounded), and
// otherwise at the next slot; the cursor, which reports no changes, is polled once per interval, and
// a poll without cursor movement delivers nothing. Otherwise the display is read through MIT-SHM, the
// cursor drawn in, and the picture converted to NV12 into a pooled buffer. Frames carry their
// changed rectangles and the capture's monotonic time in nanoseconds.
class X11ScreenCaptureStream final : public ScreenCaptureStream {
public:
    X11ScreenCaptureStream(std::optional<std::string> displayName, CaptureDisplay display,
                           CaptureConfiguration configuration, CaptureOutput output);
    ~X11ScreenCaptureStream() override;

    void start(std::function<void(std::exception_ptr)> completion) override;
    void stop() override;

private:
    void run(std::function<void(std::exception_ptr)> completion);

    const std::optional<std::string> displayName_;
    const CaptureDisplay display_;
    const CaptureConfiguration configuration_;
    const CaptureOutput output_;
    std::atomic<bool> stopping_{false};
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace platform
