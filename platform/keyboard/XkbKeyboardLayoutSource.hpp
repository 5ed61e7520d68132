#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/keyboard/KeyboardLayout.hpp"

struct xcb_connection_t;
struct xkb_context;
struct xkb_keymap;

namespace platform {

struct KeyboardError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The X server's core keyboard layout through xkbcommon-x11, on its own X connection. A thread
// follows the keyboard's new-keyboard, map and group-change notifications.
class XkbKeyboardLayoutSource final : public KeyboardLayoutSource {
public:
    // `displayName` empty means the display named by DISPLAY. Throws KeyboardError when the
    // display or its keyboard extension cannot be used.
    explicit XkbKeyboardLayoutSource(const std::string& displayName = {});
    ~XkbKeyboardLayoutSource() override;
    XkbKeyboardLayoutSource(const XkbKeyboardLayoutSource&) = delete;
    XkbKeyboardLayoutSource& operator=(const XkbKeyboardLayoutSource&) = delete;

    std::shared_ptr<const KeyboardLayout> currentLayout() override;
    void setLayoutChangedHandler(std::function<void()> handler) override;

private:
    void reload();
    void watch();

    xcb_connection_t* connection_ = nullptr;
    xkb_context* context_ = nullptr;
    std::int32_t deviceId_ = -1;
    std::uint8_t firstXkbEvent_ = 0;
    int stopFd_ = -1;

    std::mutex mutex_;
    std::shared_ptr<const KeyboardLayout> layout_;
    std::function<void()> handler_;
    std::thread watcher_;
};

}  // namespace platform
