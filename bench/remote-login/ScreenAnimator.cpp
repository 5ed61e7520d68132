#include "bench/remote-login/ScreenAnimator.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace remotelogin {
namespace {

constexpr std::uint16_t tile = 64;
// How far the picture moves each frame, both ways.
constexpr int step = 4;

}  // namespace

ScreenAnimator::ScreenAnimator(const std::string& display, int framesPerSecond) {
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

    // The pattern is one tile larger than the screen each way, so any offset below a tile still
    // covers the screen; moving by `step` pixels a frame wraps around every tile.
    const auto patternWidth = static_cast<std::uint16_t>(width_ + 2 * tile);
    const auto patternHeight = static_cast<std::uint16_t>(height_ + 2 * tile);
    pattern_ = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen->root_depth, pattern_, window_, patternWidth, patternHeight);
    for (int row = 0; row * tile < patternHeight; ++row) {
        for (int column = 0; column * tile < patternWidth; ++column) {
            // Tiles repeat every two tiles, so the picture at offset (tile*2) equals offset 0.
            const int kind = (row % 2) * 2 + (column % 2);
            static constexpr std::uint32_t colours[] = {0xd04020, 0x2080d0, 0x30b050, 0xe0c040};
            const std::uint32_t colour = colours[kind];
            xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t r{static_cast<std::int16_t>(column * tile),
                                    static_cast<std::int16_t>(row * tile), tile, tile};
            xcb_poly_fill_rectangle(connection_, pattern_, gc_, 1, &r);
            // A lighter inner square, so the edges inside each tile move too.
            const std::uint32_t inner = colour ^ 0x606060;
            xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &inner);
            const xcb_rectangle_t s{static_cast<std::int16_t>(column * tile + tile / 4),
                                    static_cast<std::int16_t>(row * tile + tile / 4), tile / 2, tile / 2};
            xcb_poly_fill_rectangle(connection_, pattern_, gc_, 1, &s);
        }
    }
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
    thread_ = std::thread([this, framesPerSecond] { run(framesPerSecond); });
}

ScreenAnimator::~ScreenAnimator() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    xcb_destroy_window(connection_, window_);
    xcb_free_pixmap(connection_, pattern_);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    xcb_disconnect(connection_);
}

void ScreenAnimator::run(int framesPerSecond) {
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / framesPerSecond);
    auto next = std::chrono::steady_clock::now();
    std::uint64_t frame = 0;
    while (!stopping_) {
        const auto offset = static_cast<std::int16_t>((frame * step) % (2 * tile));
        xcb_copy_area(connection_, pattern_, window_, gc_, offset, offset, 0, 0, width_, height_);
        // A round trip: the frame is on the screen before the next one is timed.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        ++frame;
        framesDrawn_ = frame;
        next += interval;
        std::this_thread::sleep_until(next);  // the animation's own pace
    }
}

}  // namespace remotelogin
