#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace bench {

// A full-screen window on top of the display that takes the keyboard focus and waits for the next
// pointer motion or key press the server delivers to it.
class XEventReceiver {
public:
    explicit XEventReceiver(const std::string& displayName) {
        connection_ = xcb_connect(displayName.c_str(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_window_t window = xcb_generate_id(connection_);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                          screen->width_in_pixels, screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window);
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    ~XEventReceiver() { xcb_disconnect(connection_); }
    XEventReceiver(const XEventReceiver&) = delete;
    XEventReceiver& operator=(const XEventReceiver&) = delete;

    // Waits for an event of the given core type; false when the connection broke or nothing came
    // within `limit` (an event that was dropped on its way must not hang the benchmark).
    bool waitFor(std::uint8_t type, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const bool match = (event->response_type & 0x7F) == type;
                std::free(event);
                if (match)
                    return true;
            }
            if (xcb_connection_has_error(connection_) != 0)
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left.count()));
        }
    }

private:
    xcb_connection_t* connection_ = nullptr;
};

}  // namespace bench
