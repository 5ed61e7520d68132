// A login screen for a machine without a login manager: one window over the whole screen with a
// password field and a "log in" button. Each typed character shows as a dot in the field; a click
// on the button lights it. Everything the window receives is printed on stdout, one line per event,
// so a test or the demo can tell exactly what reached the login screen:
//
//   ready WIDTH HEIGHT FIELD-X FIELD-Y FIELD-W FIELD-H BUTTON-X BUTTON-Y BUTTON-W BUTTON-H
//   key-press KEYCODE STATE TEXT-HEX      (TEXT-HEX is "-" when the key types nothing)
//   key-release KEYCODE STATE
//   button-press BUTTON X Y STATE
//   button-release BUTTON X Y STATE
//   field TEXT-HEX                        (the password field's whole content, once it is on screen)
//   login-clicked COUNT                   (once the lit button is on screen)
//   submitted TEXT-HEX                    (Return pressed)
//   focus password-field                  (the window has the keyboard focus: keys go to the field)
//   focus none                            (the window lost the keyboard focus)
//
// With --animate the background moves 60 times a second over the whole screen (for measuring a
// busy screen); each drawn picture is then reported as `animated COUNT`.
//
// SIGTERM ends it (under the sanitizers, after a leak check).
//
// Usage: login-screen-stand-in DISPLAY [--animate]
#include <poll.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/LeakCheckAtTermination.hpp"
#include "tools/remote-login-rig/PlantedFault.hpp"

namespace {

constexpr std::uint32_t backgroundColour = 0x203040;
constexpr std::uint32_t panelColour = 0x40607a;
constexpr std::uint32_t fieldColour = 0xf0f0f0;
constexpr std::uint32_t dotColour = 0x101010;
constexpr std::uint32_t buttonColour = 0x808890;
const std::uint32_t animationColour = 0x7890b8;
constexpr std::uint32_t clickedButtonColour = 0x30b050;
constexpr std::uint16_t dotSize = 12;
constexpr std::uint16_t dotPitch = 18;

std::string hex(const std::string& text) {
    if (text.empty()) {
        return "-";
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

struct Rect {
    std::int16_t x, y;
    std::uint16_t width, height;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

class StandIn {
public:
    StandIn(const char* display, bool animates) : animates_(animates) {
        connection_ = xcb_connect(display, nullptr);
        if (xcb_connection_has_error(connection_) != 0) {
            std::fprintf(stderr, "login-screen-stand-in: cannot open display %s\n", display);
            std::exit(1);
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        width_ = screen_->width_in_pixels;
        height_ = screen_->height_in_pixels;
        const auto panelWidth = static_cast<std::uint16_t>(width_ / 2);
        const auto panelHeight = static_cast<std::uint16_t>(height_ / 3);
        panel_ = {static_cast<std::int16_t>((width_ - panelWidth) / 2),
                  static_cast<std::int16_t>((height_ - panelHeight) / 2), panelWidth, panelHeight};
        field_ = {static_cast<std::int16_t>(panel_.x + panelWidth / 10),
                  static_cast<std::int16_t>(panel_.y + panelHeight / 5),
                  static_cast<std::uint16_t>(panelWidth * 8 / 10),
                  static_cast<std::uint16_t>(panelHeight / 4)};
        button_ = {static_cast<std::int16_t>(panel_.x + panelWidth * 3 / 10),
                   static_cast<std::int16_t>(panel_.y + panelHeight * 3 / 5),
                   static_cast<std::uint16_t>(panelWidth * 4 / 10),
                   static_cast<std::uint16_t>(panelHeight / 4)};

        window_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {backgroundColour, 1,
                                        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS |
                                            XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_FOCUS_CHANGE};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, width_, height_, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, window_, 0, nullptr);
        // Drawn off screen and copied in one request, so a capture never sees half a picture.
        pixmap_ = xcb_generate_id(connection_);
        xcb_create_pixmap(connection_, screen_->root_depth, pixmap_, window_, width_, height_);
        // No autorepeat on this display: a key held while the release is still on its way over a lossy
        // network would otherwise type more than was sent, and the report is to show what was sent.
        const std::uint32_t autoRepeatOff[] = {XCB_AUTO_REPEAT_MODE_OFF};
        xcb_change_keyboard_control(connection_, XCB_KB_AUTO_REPEAT_MODE, autoRepeatOff);
        xcb_map_window(connection_, window_);
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr);
        context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    }

    ~StandIn() {
        if (keymap_ != nullptr) {
            xkb_keymap_unref(keymap_);
        }
        xkb_context_unref(context_);
        xcb_disconnect(connection_);
    }

    int run() {
        using Clock = std::chrono::steady_clock;
        constexpr auto framePeriod = std::chrono::microseconds(16'667);
        auto nextFrame = Clock::now() + framePeriod;
        pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                handle(event);
                std::free(event);
            }
            if (xcb_connection_has_error(connection_) != 0) {
                return 0;  // the server went away
            }
            int timeout = -1;
            if (animates_ && ready_) {
                const auto now = Clock::now();
                if (now >= nextFrame) {
                    ++animationFrame_;
                    draw();
                    std::printf("animated %u\n", animationFrame_);
                    std::fflush(stdout);
                    nextFrame += framePeriod;
                    if (nextFrame < now) {
                        nextFrame = now + framePeriod;  // fell behind: skip rather than burst
                    }
                }
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(nextFrame - Clock::now()).count());
                timeout = std::max(timeout, 0);
            }
            xcb_flush(connection_);
            ::poll(&readable, 1, timeout);
        }
    }

private:
    void handle(const xcb_generic_event_t* event) {
        switch (event->response_type & 0x7F) {
            case XCB_EXPOSE:
                if (reinterpret_cast<const xcb_expose_event_t*>(event)->count == 0) {
                    draw();
                    if (!ready_) {
                        ready_ = true;
                        std::printf("ready %u %u %d %d %u %u %d %d %u %u\n", width_, height_, field_.x,
                                    field_.y, field_.width, field_.height, button_.x, button_.y,
                                    button_.width, button_.height);
                        std::fflush(stdout);
                    }
                }
                break;
            case XCB_KEY_PRESS: {
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
                const auto typed = translate(key->detail, key->state);
                std::printf("key-press %u %u %s\n", key->detail, key->state, hex(typed).c_str());
                type(typed, key->state);
                std::fflush(stdout);
                break;
            }
            case XCB_KEY_RELEASE: {
                const auto* key = reinterpret_cast<const xcb_key_release_event_t*>(event);
                std::printf("key-release %u %u\n", key->detail, key->state);
                std::fflush(stdout);
                break;
            }
            case XCB_FOCUS_IN:
            case XCB_FOCUS_OUT: {
                // The password field is the window's only input: it has the focus exactly while the
                // window has the keyboard focus. Focus moving inside the window changes nothing.
                const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(event);
                if (focus->detail == XCB_NOTIFY_DETAIL_INFERIOR ||
                    focus->detail == XCB_NOTIFY_DETAIL_POINTER) {
                    break;
                }
                const bool focused = (event->response_type & 0x7F) == XCB_FOCUS_IN;
                if (focused != hasFocus_) {
                    hasFocus_ = focused;
                    std::printf("focus %s\n", focused ? "password-field" : "none");
                    std::fflush(stdout);
                }
                break;
            }
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: {
                const bool pressed = (event->response_type & 0x7F) == XCB_BUTTON_PRESS;
                const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
                std::printf("%s %u %d %d %u\n", pressed ? "button-press" : "button-release", button->detail,
                            button->root_x, button->root_y, button->state);
                if (pressed && button->detail == 1 && button_.contains(button->root_x, button->root_y)) {
                    ++loginClicks_;
                    draw();
                    std::printf("login-clicked %u\n", loginClicks_);
                }
                std::fflush(stdout);
                break;
            }
            default:
                break;
        }
    }

    // What a login screen does with a key: printable text goes into the field, Backspace takes the
    // last character out, Return submits; keys with Control or Alt (Mod1) type nothing.
    void type(const std::string& typed, std::uint16_t state) {
        if (typed.empty() || (state & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) != 0) {
            return;
        }
        const auto c = static_cast<unsigned char>(typed[0]);
        if (typed == "\r" || typed == "\n") {
            std::printf("submitted %s\n", hex(field_text_).c_str());
            return;
        }
        if (typed == "\b") {
            if (!field_text_.empty()) {
                // Whole UTF-8 characters: drop continuation bytes with the lead byte.
                while (!field_text_.empty() &&
                       (static_cast<unsigned char>(field_text_.back()) & 0xC0) == 0x80) {
                    field_text_.pop_back();
                }
                if (!field_text_.empty()) {
                    field_text_.pop_back();
                }
            }
        } else if (c < 0x20 || c == 0x7F) {
            return;
        } else {
            field_text_ += typed;
        }
        draw();
        std::printf("field %s\n", hex(field_text_).c_str());
    }

    std::size_t characterCount() const {
        std::size_t count = 0;
        for (const unsigned char c : field_text_) {
            count += (c & 0xC0) != 0x80 ? 1 : 0;
        }
        return count;
    }

    void fill(const Rect& rect, std::uint32_t colour) {
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{rect.x, rect.y, rect.width, rect.height};
        xcb_poly_fill_rectangle(connection_, pixmap_, gc_, 1, &r);
    }

    void draw() {
        fill({0, 0, width_, height_}, backgroundColour);
        if (animates_) {
            // Diagonal bands that move a few pixels each frame: every part of the screen changes.
            constexpr int bandWidth = 48;
            const int shift = static_cast<int>((animationFrame_ * 6) % (2 * bandWidth));
            std::vector<xcb_rectangle_t> bands;
            for (int y = 0; y < height_; y += 8) {
                for (int x = -2 * bandWidth + shift - y / 4; x < width_; x += 2 * bandWidth) {
                    bands.push_back(
                        {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), bandWidth, 8});
                }
            }
            xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &animationColour);
            xcb_poly_fill_rectangle(connection_, pixmap_, gc_, static_cast<std::uint32_t>(bands.size()),
                                    bands.data());
        }
        fill(panel_, panelColour);
        fill(field_, fieldColour);
        const auto dotY = static_cast<std::int16_t>(field_.y + (field_.height - dotSize) / 2);
        const std::size_t fits = (field_.width - dotPitch) / dotPitch;
        const std::size_t count = std::min(characterCount(), fits);
        for (std::size_t index = 0; index < count; ++index) {
            fill({static_cast<std::int16_t>(field_.x + dotPitch / 2 + index * dotPitch), dotY, dotSize,
                  dotSize},
                 dotColour);
        }
        fill(button_, loginClicks_ > 0 ? clickedButtonColour : buttonColour);
        xcb_copy_area(connection_, pixmap_, window_, gc_, 0, 0, 0, 0, width_, height_);
        // A round trip: the picture is on the screen before its change is reported.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    std::string translate(std::uint8_t keycode, std::uint16_t state) {
        // The keymap is read afresh for every key: the agent may have just given a spare keycode a
        // character of its own.
        if (keymap_ != nullptr) {
            xkb_keymap_unref(keymap_);
        }
        keymap_ = xkb_x11_keymap_new_from_device(context_, connection_,
                                                 xkb_x11_get_core_keyboard_device_id(connection_),
                                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (keymap_ == nullptr) {
            return {};
        }
        xkb_state* xkb = xkb_state_new(keymap_);
        // The core state: modifier bits, with the group in bits 13-14.
        xkb_state_update_mask(xkb, state & 0xFF & ~XCB_MOD_MASK_LOCK, 0, state & XCB_MOD_MASK_LOCK, 0, 0,
                              (state >> 13) & 0x3);
        char buffer[16] = {};
        xkb_state_key_get_utf8(xkb, keycode, buffer, sizeof buffer);
        xkb_state_unref(xkb);
        return buffer;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    Rect panel_{};
    Rect field_{};
    Rect button_{};
    std::string field_text_;
    unsigned loginClicks_ = 0;
    bool ready_ = false;
    bool hasFocus_ = false;
    bool animates_ = false;
    unsigned animationFrame_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    testsupport::checkLeaksAtTermination();
    remotelogin::plantFaultIfAsked("login-screen-stand-in");
    const bool animates = argc == 3 && std::string(argv[2]) == "--animate";
    if (argc != 2 && !animates) {
        std::fprintf(stderr, "usage: login-screen-stand-in DISPLAY [--animate]\n");
        return 2;
    }
    StandIn standIn(argv[1], animates);
    return standIn.run();
}
