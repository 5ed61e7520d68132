/*
 * Wraps an XCB connection and the screen it selects, and gives XCB replies an owner that releases
 * them with std::free, the way XCB allocates them. The constructor opens the connection and the
 * destructor disconnects it. If the connection fails, or the screen number is past the last root,
 * the constructor disconnects and then throws CaptureError with displayUnavailable.
 */
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture/CaptureError.hpp"

namespace platform {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// An open X connection and its screen; closes on destruction.
class X11Connection {
public:
    explicit X11Connection(const std::optional<std::string>& displayName) {
        int screenNumber = 0;
        // xcb_connect fills screenNumber from the display name, or from DISPLAY when no name is
        // given.
        connection_ = xcb_connect(displayName ? displayName->c_str() : nullptr, &screenNumber);
        // XCB returns a connection object even when connecting fails, so it must still be
        // disconnected before throwing.
        if (xcb_connection_has_error(connection_)) {
            xcb_disconnect(connection_);
            connection_ = nullptr;
            throw CaptureError(CaptureError::Code::displayUnavailable, "The X display could not be opened");
        }
        auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // Steps through the root screens screenNumber times. If the list runs out first, rem ends
        // at 0 and the check below throws.
        for (int i = 0; i < screenNumber && iterator.rem > 0; ++i) {
            xcb_screen_next(&iterator);
        }
        if (iterator.rem == 0) {
            xcb_disconnect(connection_);
            connection_ = nullptr;
            throw CaptureError(CaptureError::Code::displayUnavailable, "The X display has no such screen");
        }
        screen_ = iterator.data;
    }
    ~X11Connection() {
        if (connection_) {
            xcb_disconnect(connection_);
        }
    }
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    bool hasError() const { return xcb_connection_has_error(connection_) != 0; }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

}  // namespace platform
