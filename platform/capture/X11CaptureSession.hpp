#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture/ScreenCaptureSource.hpp"

namespace platform {

// The capture of one display on one X connection, used from one thread: DAMAGE tells what
// changed, MIT-SHM reads the pixels, XFIXES gives the cursor, BgrxToNv12Converter converts to NV12
// into a pooled buffer. Throws CaptureError when the display or an extension is missing.
class X11CaptureSession {
public:
    // How long the last capture spent reading the screen and converting it.
    struct StageTimes {
        std::int64_t grabNanoseconds = 0;
        std::int64_t convertNanoseconds = 0;
    };

    X11CaptureSession(const std::optional<std::string>& displayName, const CaptureDisplay& display,
                      const CaptureConfiguration& configuration);
    ~X11CaptureSession();

    int fileDescriptor() const;
    bool hasError() const;
    // Reads the pending events (changes to the screen).
    void pollEvents();
    // True when the screen changed since the last capture (or nothing was captured yet).
    bool hasDamage() const;
    // True when the session hears of every move and change of the cursor; otherwise the cursor
    // must be polled.
    bool followsCursorByEvents() const;
    // True when the cursor moved or changed since the last capture (only while followed by events).
    bool cursorMayHaveChanged() const;
    // The next capture takes the whole display as changed.
    void markAllDirty();
    // One capture: none when nothing changed or every pooled buffer is in use (the change then
    // waits for the next call).
    std::optional<ScreenSample> capture();
    StageTimes lastStageTimes() const;

private:
    std::unique_ptr<class CaptureSessionImpl> impl_;
};

}  // namespace platform
