/*
 * Gives tests an X11 client that receives injected input. runProgram forks, execs a command
 * directly and waits for it. X11TestWindow creates an override-redirect window on the first
 * screen, maps it, gives it the input focus and subscribes to key and button events. Tests then
 * call waitUntil or drain, which read the queued events into the public text, clicks and keysDown.
 * Key presses become text through xkbcommon, with the keymap fetched from the server on every
 * press, so keymap changes made during the test are seen.
 */
#pragma once

#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// Runs a program with arguments (no shell) and returns whether it exited with 0.
inline bool runProgram(const std::vector<std::string>& arguments) {
    // A failed fork returns false without running anything.
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // argv points into the caller's strings and ends with the null pointer that execvp
        // requires. The const_cast is needed only because execvp takes char* pointers.
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // execvp searches PATH for the first argument.
        execvp(argv[0], argv.data());
        // _exit is reached only if exec failed. It skips the parent's exit handlers in the child,
        // and status 127 counts as failure below.
        _exit(127);
    }
    int status = 0;
    // A program killed by a signal, or one that exits with a nonzero status, yields false.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A window standing in for the login screen: it takes the keyboard focus and records the text its
// key presses type (through the server's current keymap) and where its buttons were pressed.
class X11TestWindow {
public:
    struct Click {
        std::uint8_t button;
        std::int16_t x;
        std::int16_t y;
        bool operator==(const Click&) const = default;
    };

    X11TestWindow(const std::string& displayName, std::int16_t x, std::int16_t y, std::uint16_t width,
                  std::uint16_t height) {
        connection_ = xcb_connect(displayName.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        // The values must follow the bit order of the mask below: background pixel,
        // override-redirect, then event mask.
        const std::uint32_t values[] = {screen_->white_pixel, 1,
                                        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                            XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
        // Override-redirect places the window at exactly (x, y) and size, with no window manager
        // involved.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window_);
        // If the window goes away, focus reverts to the pointer root.
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        // The round trip ensures the map and focus requests are done before the test starts
        // sending input.
        sync();
        // The XKB extension must be set up on the connection before the xkb_x11 keymap calls in
        // translate. Its result is not checked.
        xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr);
        context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    }
    ~X11TestWindow() {
        if (keymap_ != nullptr)
            xkb_keymap_unref(keymap_);
        xkb_context_unref(context_);
        xcb_disconnect(connection_);
    }
    X11TestWindow(const X11TestWindow&) = delete;
    X11TestWindow& operator=(const X11TestWindow&) = delete;

    void sync() {
        // Any request with a reply waits until the server has handled everything sent before it;
        // the reply itself is discarded.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    // Handles arriving events until `done` holds or the time is up; returns `done()`.
    bool waitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Polling never blocks: every event already received is handled before `done` is
            // checked, then the loop sleeps 2 ms.
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                handle(event);
                std::free(event);
            }
            if (done())
                return true;
            // `done` is checked before the deadline, so even a zero limit handles the queued
            // events once and returns `done()`.
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Handles everything the server has queued for this window so far.
    void drain() {
        // After the round trip, events the server produced for earlier requests are already
        // queued. The zero-limit wait with an always-false condition handles them once.
        sync();
        waitUntil([] { return false; }, std::chrono::milliseconds(0));
    }

    std::string text;
    std::vector<Click> clicks;
    std::vector<std::uint8_t> keysDown;

private:
    void handle(const xcb_generic_event_t* event) {
        // Masking with 0x7F drops the bit that marks events sent with SendEvent, so those are
        // handled like real ones.
        switch (event->response_type & 0x7F) {
            case XCB_KEY_PRESS: {
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
                // A keycode is recorded on every press. A release removes every equal entry, so
                // keysDown lists the keys still held.
                keysDown.push_back(key->detail);
                text += translate(key->detail, key->state);
                break;
            }
            case XCB_KEY_RELEASE: {
                const auto* key = reinterpret_cast<const xcb_key_release_event_t*>(event);
                std::erase(keysDown, key->detail);
                break;
            }
            case XCB_BUTTON_PRESS: {
                const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
                // The event_x and event_y coordinates are relative to this window, not to the
                // root.
                clicks.push_back({button->detail, button->event_x, button->event_y});
                break;
            }
            default:
                break;
        }
    }

    std::string translate(std::uint8_t keycode, std::uint16_t state) {
        // Read the keymap afresh for every key: the poster may have just given a spare keycode a character.
        {
            if (keymap_ != nullptr)
                xkb_keymap_unref(keymap_);
            keymap_ = xkb_x11_keymap_new_from_device(context_, connection_,
                                                     xkb_x11_get_core_keyboard_device_id(connection_),
                                                     XKB_KEYMAP_COMPILE_NO_FLAGS);
        }
        // If fetching the keymap fails, the press adds no text.
        if (keymap_ == nullptr)
            return {};
        xkb_state* xkb = xkb_state_new(keymap_);
        // The core state: modifier bits, with the group in bits 13-14.
        xkb_state_update_mask(xkb, state & 0xFF & ~XCB_MOD_MASK_LOCK, 0, state & XCB_MOD_MASK_LOCK, 0, 0,
                              (state >> 13) & 0x3);
        // The buffer starts zeroed and the call writes a terminated string, so a key with no
        // character adds an empty string.
        char buffer[16] = {};
        xkb_state_key_get_utf8(xkb, keycode, buffer, sizeof buffer);
        xkb_state_unref(xkb);
        return buffer;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
};

}  // namespace fakes
