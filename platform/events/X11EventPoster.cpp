#include "platform/events/X11EventPoster.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
// xcb/xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/events/EventsError.hpp"
#include "platform/events/X11KeyCodes.hpp"

namespace platform {

namespace {

constexpr std::uint8_t leftButton = 1;
constexpr std::uint8_t wheelUp = 4;
constexpr std::uint8_t wheelDown = 5;
constexpr std::uint8_t wheelLeft = 6;
constexpr std::uint8_t wheelRight = 7;
// Enough distinct spare keycodes that a client still reading an older mapping is not handed a
// character typed after it.
constexpr std::size_t maximumSpareKeycodes = 16;

std::int16_t coordinate(double value) {
    if (!std::isfinite(value))
        return 0;
    return static_cast<std::int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
}

}  // namespace

X11EventPoster::X11EventPoster(const std::string& displayName) {
    int screenNumber = 0;
    connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        throw EventsError("cannot open the X display for posting input");
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    root_ = screens.data->root;

    auto* version = xcb_test_get_version_reply(connection_, xcb_test_get_version(connection_, 2, 2), nullptr);
    if (version == nullptr) {
        xcb_disconnect(connection_);
        throw EventsError("the X server has no XTEST extension");
    }
    std::free(version);
    auto* xkb = xcb_xkb_use_extension_reply(connection_, xcb_xkb_use_extension(connection_, 1, 0), nullptr);
    hasXkb_ = xkb != nullptr && xkb->supported != 0;
    std::free(xkb);

    findSpareKeycodes();
}

void X11EventPoster::findSpareKeycodes() {
    spareKeycodes_.clear();
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const std::uint8_t first = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    if (auto* mapping = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, first, count), nullptr)) {
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
        const int perKeycode = mapping->keysyms_per_keycode;
        // Walk down from the top: the low keycodes are the ones keyboards really have.
        for (int index = count - 1; index >= 0 && spareKeycodes_.size() < maximumSpareKeycodes; --index) {
            const bool empty = std::all_of(keysyms + index * perKeycode, keysyms + (index + 1) * perKeycode,
                                           [](xcb_keysym_t keysym) { return keysym == XCB_NO_SYMBOL; });
            if (empty)
                spareKeycodes_.push_back(static_cast<std::uint8_t>(first + index));
        }
        std::free(mapping);
    }
}

bool X11EventPoster::keycodeCarries(std::uint8_t keycode, std::uint32_t keysym) {
    auto* mapping = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, keycode, 1), nullptr);
    if (mapping == nullptr)
        return false;
    const bool carries = xcb_get_keyboard_mapping_keysyms_length(mapping) > 0 &&
                         xcb_get_keyboard_mapping_keysyms(mapping)[0] == keysym;
    std::free(mapping);
    return carries;
}

X11EventPoster::~X11EventPoster() {
    for (const auto& [keysym, keycode] : remapped_) {
        const xcb_keysym_t none[2] = {XCB_NO_SYMBOL, XCB_NO_SYMBOL};
        xcb_change_keyboard_mapping(connection_, 1, keycode, 2, none);
    }
    sync();
    xcb_disconnect(connection_);
}

void X11EventPoster::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    discardIncoming();
}

void X11EventPoster::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, root_, x, y, 0);
}

void X11EventPoster::moveTo(double x, double y) {
    fake(XCB_MOTION_NOTIFY, 0, coordinate(x), coordinate(y));
}

void X11EventPoster::tapButton(std::uint8_t button, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        fake(XCB_BUTTON_PRESS, button);
        fake(XCB_BUTTON_RELEASE, button);
    }
}

void X11EventPoster::post(const SyntheticEvent& event) {
    switch (event.type) {
        case SyntheticEvent::Type::mouseMoved:
        case SyntheticEvent::Type::leftMouseDragged:
            moveTo(event.x, event.y);
            break;
        case SyntheticEvent::Type::leftMouseDown:
            moveTo(event.x, event.y);
            fake(XCB_BUTTON_PRESS, leftButton);
            break;
        case SyntheticEvent::Type::leftMouseUp:
            moveTo(event.x, event.y);
            fake(XCB_BUTTON_RELEASE, leftButton);
            break;
        case SyntheticEvent::Type::scrollWheel:
            postScroll(event);
            break;
        case SyntheticEvent::Type::keyDown:
        case SyntheticEvent::Type::keyUp:
            postKey(event);
            break;
        case SyntheticEvent::Type::flagsChanged:
            postFlagsChanged(event);
            break;
    }
    xcb_flush(connection_);
    discardIncoming();
}

void X11EventPoster::discardIncoming() {
    // Nothing is selected here, but every client is told of keyboard mapping changes (ours among
    // them) and errors of unchecked requests queue up too: drop them rather than let them pile up.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
        std::free(event);
}

void X11EventPoster::postScroll(const SyntheticEvent& event) {
    std::int64_t vertical = event.wheel1;
    std::int64_t horizontal = event.wheel2;
    if (event.scrollUnit == SyntheticEvent::ScrollUnit::pixel) {
        // Gesture phases have no X counterpart; the pixels add up into whole wheel steps.
        const double sumY = pixelRemainderY_ + event.wheel1 / pixelsPerLine;
        const double sumX = pixelRemainderX_ + event.wheel2 / pixelsPerLine;
        vertical = static_cast<std::int64_t>(sumY);
        horizontal = static_cast<std::int64_t>(sumX);
        pixelRemainderY_ = sumY - static_cast<double>(vertical);
        pixelRemainderX_ = sumX - static_cast<double>(horizontal);
        if (event.scrollPhase == 4 || event.scrollPhase == 8 || event.momentumPhase == 3) {
            pixelRemainderX_ = 0;
            pixelRemainderY_ = 0;
        }
    }
    if (vertical == 0 && horizontal == 0)
        return;
    moveTo(event.x, event.y);
    // Positive deltas scroll towards the top and the left.
    tapButton(vertical > 0 ? wheelUp : wheelDown, std::abs(vertical));
    tapButton(horizontal > 0 ? wheelLeft : wheelRight, std::abs(horizontal));
}

void X11EventPoster::postKey(const SyntheticEvent& event) {
    if (event.virtualKeyCode == 0 && !event.unicodeString.empty()) {
        // Text: typed on the press; the release has nothing left to do.
        if (event.keyDown)
            typeText(event.unicodeString);
        return;
    }
    const auto keycode = X11KeyCodes::keycode(event.virtualKeyCode);
    if (!keycode)
        return;
    fake(event.keyDown ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
}

void X11EventPoster::postFlagsChanged(const SyntheticEvent& event) {
    const auto keycode = X11KeyCodes::keycode(event.virtualKeyCode);
    if (!keycode)
        return;
    if (event.virtualKeyCode == X11KeyCodes::capsLockVirtualKeyCode) {
        // The event states the wanted lock: tap Caps Lock only when the server's lock differs.
        if (capsLockIsLocked() != event.keyDown) {
            fake(XCB_KEY_PRESS, *keycode);
            fake(XCB_KEY_RELEASE, *keycode);
        }
        return;
    }
    fake(event.keyDown ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
}

bool X11EventPoster::capsLockIsLocked() {
    if (!hasXkb_)
        return false;
    auto* state = xcb_xkb_get_state_reply(connection_,
                                          xcb_xkb_get_state(connection_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (state == nullptr)
        return false;
    const bool locked = (state->lockedMods & XCB_MOD_MASK_LOCK) != 0;
    std::free(state);
    return locked;
}

void X11EventPoster::typeText(const std::u16string& units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t scalar = units[i];
        if (scalar >= 0xD800 && scalar <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        const xkb_keysym_t keysym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(scalar));
        if (keysym == XKB_KEY_NoSymbol)
            continue;
        const std::uint8_t keycode = keycodeForKeysym(keysym);
        if (keycode == 0)
            return;
        fake(XCB_KEY_PRESS, keycode);
        fake(XCB_KEY_RELEASE, keycode);
    }
}

std::uint8_t X11EventPoster::keycodeForKeysym(std::uint32_t keysym) {
    if (const auto found = remapped_.find(keysym); found != remapped_.end()) {
        if (keycodeCarries(found->second, keysym)) {
            std::erase(leastRecentlyUsed_, found->second);
            leastRecentlyUsed_.push_back(found->second);
            return found->second;
        }
        // A new keymap (a layout switch) replaced every mapping, ours included: start afresh.
        remapped_.clear();
        leastRecentlyUsed_.clear();
        findSpareKeycodes();
    }
    std::uint8_t keycode = 0;
    if (remapped_.size() < spareKeycodes_.size()) {
        keycode = spareKeycodes_[remapped_.size()];
    } else if (!leastRecentlyUsed_.empty()) {
        keycode = leastRecentlyUsed_.front();
        leastRecentlyUsed_.pop_front();
        std::erase_if(remapped_, [keycode](const auto& entry) { return entry.second == keycode; });
    } else {
        return 0;  // no spare keycode: the character cannot be typed
    }
    // The same symbol on both levels, so a held Shift does not change it.
    const xcb_keysym_t keysyms[2] = {keysym, keysym};
    xcb_change_keyboard_mapping(connection_, 1, keycode, 2, keysyms);
    remapped_[keysym] = keycode;
    leastRecentlyUsed_.push_back(keycode);
    return keycode;
}

}  // namespace platform
