#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/encoder/VideoFrame.hpp"

namespace platform {

// A rectangle in pixels of the captured display.
struct PixelRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const PixelRect&) const = default;
};

struct CaptureDisplay {
    std::string identifier;  // decimal text of the output's id, or "0" for the whole screen
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::optional<double> refreshRate;  // hertz; absent when the mode does not say
    bool operator==(const CaptureDisplay&) const = default;
};

// What a content query finds: the displays and the windows the caller may exclude.
struct ShareableContent {
    std::vector<CaptureDisplay> displays;
    std::vector<std::uint32_t> windowIdentifiers;
};

// One sample of the screen stream.
struct ScreenSample {
    enum class Status { complete, idle };
    Status status = Status::complete;
    VideoFramePtr image;
    // The changed rectangles since the previous sample, in display pixels; absent when unknown.
    std::optional<std::vector<PixelRect>> dirtyRects;
    std::optional<PixelRect> contentRect;
};

struct CaptureConfiguration {
    int width = 0;  // the output size; the display is scaled to fit
    int height = 0;
    int framesPerSecond = 60;  // the highest rate; ignored when unbounded
    bool unbounded = false;    // capture on every change
    bool showsCursor = true;
};

struct CaptureOutput {
    std::function<void(ScreenSample)> onScreenSample;   // on the capture thread
    std::function<void(std::exception_ptr)> onStopped;  // the stream died; on the capture thread
};

class ScreenCaptureStream {
public:
    virtual ~ScreenCaptureStream() = default;
    // Starts capturing; `completion` runs once, on any thread, with null or the failure.
    virtual void start(std::function<void(std::exception_ptr)> completion) = 0;
    // Stops capturing and waits until no callback runs any more. Never fails.
    virtual void stop() = 0;
};

class ScreenCaptureSource {
public:
    virtual ~ScreenCaptureSource() = default;
    // Throws CaptureError.
    virtual ShareableContent shareableContent() = 0;
    virtual std::unique_ptr<ScreenCaptureStream> makeStream(const CaptureDisplay& display,
                                                            const CaptureConfiguration& configuration,
                                                            CaptureOutput output) = 0;
};

}  // namespace platform
