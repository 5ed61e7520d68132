#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace remotelogin {

// A second X client that animates the whole screen at a fixed rate, from a window over everything,
// so that every pixel changes every frame:
//   scroll    a picture of coloured tiles moves diagonally by a few pixels a frame (what motion
//             compensation predicts well)
//   recolour  the tiles stay where they are and every one of them changes colour every frame, in a
//             wave across the screen (what it cannot predict)
// Drawn from its own thread until `freeze` or the object goes; the window goes with the object.
class ScreenAnimator {
public:
    enum class Motion { scroll, recolour };

    // Throws std::runtime_error when the display cannot be opened.
    ScreenAnimator(const std::string& display, int framesPerSecond, Motion motion);
    ~ScreenAnimator();
    ScreenAnimator(const ScreenAnimator&) = delete;
    ScreenAnimator& operator=(const ScreenAnimator&) = delete;

    std::uint64_t framesDrawn() const { return framesDrawn_.load(); }
    // Stops drawing; the last frame stays on the screen.
    void freeze();

private:
    void run(int framesPerSecond);
    void drawTiles(xcb_drawable_t target, int width, int height, std::uint64_t frame);

    Motion motion_;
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
