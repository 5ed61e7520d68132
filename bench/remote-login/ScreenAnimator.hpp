#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace remotelogin {

// A second X client that animates the whole screen at a fixed rate: a window over everything whose
// picture (diagonal coloured tiles) moves by a few pixels every frame, so every pixel changes every
// frame. Drawn from its own thread until the object goes; the window goes with it.
class ScreenAnimator {
public:
    // Throws std::runtime_error when the display cannot be opened.
    ScreenAnimator(const std::string& display, int framesPerSecond);
    ~ScreenAnimator();
    ScreenAnimator(const ScreenAnimator&) = delete;
    ScreenAnimator& operator=(const ScreenAnimator&) = delete;

    std::uint64_t framesDrawn() const { return framesDrawn_.load(); }

private:
    void run(int framesPerSecond);

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_pixmap_t pattern_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> framesDrawn_{0};
    std::thread thread_;
};

}  // namespace remotelogin
