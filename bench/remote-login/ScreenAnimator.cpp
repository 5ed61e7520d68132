#include "bench/remote-login/ScreenAnimator.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace remotelogin {
namespace {

constexpr std::uint16_t tile = 64;
// How far the scrolled picture moves each frame, both ways.
constexpr int step = 4;

std::uint32_t rgb(double red, double green, double blue) {
    const auto channel = [](double value) {
        return static_cast<std::uint32_t>(std::lround(value * 255)) & 0xFF;
    };
    return channel(red) << 16 | channel(green) << 8 | channel(blue);
}

// A colour that goes round the hues as `phase` goes from 0 to 1.
std::uint32_t hue(double phase) {
    constexpr double turn = 6.283185307179586;
    return rgb(0.5 + 0.4 * std::cos(turn * phase), 0.5 + 0.4 * std::cos(turn * (phase - 1.0 / 3)),
               0.5 + 0.4 * std::cos(turn * (phase - 2.0 / 3)));
}

}  // namespace

ScreenAnimator::ScreenAnimator(const std::string& display, int framesPerSecond, Motion motion)
    : motion_(motion) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        throw std::runtime_error("cannot open display " + display);
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;

    window_ = xcb_generate_id(connection_);
    const std::uint32_t values[] = {0, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, width_, height_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, window_, 0, nullptr);

    // The scrolled pattern is one tile pair larger than the screen each way, so any offset below
    // two tiles still covers the screen; the pattern repeats every two tiles. A recoloured frame is
    // drawn off screen in it and copied in one request, so a capture never sees half a frame.
    const auto patternWidth = static_cast<std::uint16_t>(width_ + 2 * tile);
    const auto patternHeight = static_cast<std::uint16_t>(height_ + 2 * tile);
    pattern_ = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen->root_depth, pattern_, window_, patternWidth, patternHeight);
    drawTiles(pattern_, patternWidth, patternHeight, 0);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
    thread_ = std::thread([this, framesPerSecond] { run(framesPerSecond); });
}

ScreenAnimator::~ScreenAnimator() {
    freeze();
    xcb_destroy_window(connection_, window_);
    xcb_free_pixmap(connection_, pattern_);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    xcb_disconnect(connection_);
}

void ScreenAnimator::freeze() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ScreenAnimator::drawTiles(xcb_drawable_t target, int width, int height, std::uint64_t frame) {
    static constexpr std::uint32_t fixed[] = {0xd04020, 0x2080d0, 0x30b050, 0xe0c040};
    std::vector<xcb_rectangle_t> outer(1), inner(1);
    for (int row = 0; row * tile < height; ++row) {
        for (int column = 0; column * tile < width; ++column) {
            // A wave that crosses the screen in about two seconds at 60 Hz.
            const double phase =
                static_cast<double>(row + column) / 24.0 - static_cast<double>(frame) / 120.0;
            const std::uint32_t colour =
                motion_ == Motion::recolour ? hue(phase) : fixed[(row % 2) * 2 + (column % 2)];
            outer[0] = {static_cast<std::int16_t>(column * tile), static_cast<std::int16_t>(row * tile), tile,
                        tile};
            xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
            xcb_poly_fill_rectangle(connection_, target, gc_, 1, outer.data());
            // A lighter inner square, so there are edges inside each tile too.
            const std::uint32_t light = colour ^ 0x606060;
            inner[0] = {static_cast<std::int16_t>(column * tile + tile / 4),
                        static_cast<std::int16_t>(row * tile + tile / 4), tile / 2, tile / 2};
            xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &light);
            xcb_poly_fill_rectangle(connection_, target, gc_, 1, inner.data());
        }
    }
}

void ScreenAnimator::run(int framesPerSecond) {
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / framesPerSecond);
    auto next = std::chrono::steady_clock::now();
    std::uint64_t frame = 0;
    while (!stopping_) {
        if (motion_ == Motion::scroll) {
            const auto offset = static_cast<std::int16_t>((frame * step) % (2 * tile));
            xcb_copy_area(connection_, pattern_, window_, gc_, offset, offset, 0, 0, width_, height_);
        } else {
            drawTiles(pattern_, width_, height_, frame);
            xcb_copy_area(connection_, pattern_, window_, gc_, 0, 0, 0, 0, width_, height_);
        }
        // A round trip: the frame is on the screen before the next one is timed.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        ++frame;
        framesDrawn_ = frame;
        next += interval;
        std::this_thread::sleep_until(next);  // the animation's own pace
    }
}

}  // namespace remotelogin
