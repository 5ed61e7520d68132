/*
 * Reads the X server's core keyboard map through xkbcommon and keeps a snapshot layout that turns
 * a virtual key code at a shift level into UTF-8 text. The constructor connects, sets up the XKB
 * extension, subscribes to keyboard, map and group-state events, builds the first snapshot, and
 * then starts a watcher thread. That thread drains X events, rebuilds the snapshot after a
 * relevant change and calls the handler; it exits when the destructor signals an eventfd. layout_
 * and handler_ are shared with callers on other threads and guarded by mutex_. A snapshot is never
 * modified, so a caller may keep one after it has been replaced.
 */
#include "platform/keyboard/XkbKeyboardLayoutSource.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// xcb/xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

#include "platform/events/X11KeyCodes.hpp"

namespace platform {

namespace {

// The option key, which the agent presses for the third level.
constexpr std::uint16_t optionVirtualKeyCode = 58;

// Dead keysyms (dead_grave ... dead_lowline and friends) only act on the next key.
bool isDeadKeysym(xkb_keysym_t keysym) {
    return keysym >= 0xfe50 && keysym <= 0xfe93;
}

// Holds one reference to a compiled keymap, released in its destructor, along with the group that
// was active when it was captured.
class XkbKeyboardLayout final : public KeyboardLayout {
public:
    XkbKeyboardLayout(xkb_keymap* keymap, xkb_layout_index_t group) : keymap_(keymap), group_(group) {
        shiftMask_ = maskOf(XKB_MOD_NAME_SHIFT);
        // The third level is reached through the modifier ISO_Level3_Shift sets: the virtual
        // "LevelThree", which xkbcommon resolves to its real modifier (usually Mod5).
        levelThreeMask_ = maskOf("LevelThree");
        // When the keymap names no LevelThree modifier, Mod5 is tried; if neither exists, the mask
        // stays 0 and third-level lookups return nothing.
        if (levelThreeMask_ == 0)
            levelThreeMask_ = maskOf("Mod5");
        // Text reaches the third level by pressing the key the option key is posted on (right
        // Alt). Where that key is not ISO_Level3_Shift (plain Alt, for instance), pressing it would
        // not select the third level, so no character is offered there.
        if (!optionKeySelectsLevelThree())
            levelThreeMask_ = 0;
    }
    ~XkbKeyboardLayout() override { xkb_keymap_unref(keymap_); }
    XkbKeyboardLayout(const XkbKeyboardLayout&) = delete;
    XkbKeyboardLayout& operator=(const XkbKeyboardLayout&) = delete;

    // For shiftLevelThree both masks are combined. If the third level is unavailable, the whole
    // request fails rather than falling back to Shift alone.
    std::optional<std::string> translate(std::uint16_t virtualKeyCode, KeyLevel level) const override {
        const auto keycode = X11KeyCodes::keycode(virtualKeyCode);
        if (!keycode)
            return std::nullopt;
        xkb_mod_mask_t mods = 0;
        if (level == KeyLevel::shift || level == KeyLevel::shiftLevelThree)
            mods |= shiftMask_;
        if (level == KeyLevel::levelThree || level == KeyLevel::shiftLevelThree) {
            if (levelThreeMask_ == 0)
                return std::nullopt;
            mods |= levelThreeMask_;
        }
        // A new state per call means no modifier from an earlier call carries over.
        xkb_state* state = xkb_state_new(keymap_);
        if (state == nullptr)
            return std::nullopt;
        // The modifiers go in as depressed, with none latched or locked, and the snapshot's group
        // as the locked layout.
        xkb_state_update_mask(state, mods, 0, 0, 0, 0, group_);
        // get_one_sym yields NoSymbol when a key produces several keysyms, so such keys also
        // translate to nothing.
        const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state, *keycode);
        xkb_state_unref(state);
        if (keysym == XKB_KEY_NoSymbol || isDeadKeysym(keysym))
            return std::nullopt;
        // Eight bytes hold the longest UTF-8 character (4 bytes) plus its terminator. The returned
        // length counts the terminator, so "é" returns 3 and yields 2 bytes.
        char buffer[8] = {};
        const int length = xkb_keysym_to_utf8(keysym, buffer, sizeof buffer);
        if (length <= 1)
            return std::nullopt;  // no character (the count includes the terminator)
        return std::string(buffer, static_cast<std::size_t>(length - 1));
    }

private:
    bool optionKeySelectsLevelThree() const {
        const auto keycode = X11KeyCodes::keycode(optionVirtualKeyCode);
        if (!keycode)
            return false;
        const xkb_keysym_t* keysyms = nullptr;
        // Only level 0 of the option key is checked: pressed on its own in this group, the key
        // must produce ISO_Level3_Shift.
        const int count = xkb_keymap_key_get_syms_by_level(keymap_, *keycode, group_, 0, &keysyms);
        for (int i = 0; i < count; ++i) {
            if (keysyms[i] == XKB_KEY_ISO_Level3_Shift)
                return true;
        }
        return false;
    }

    xkb_mod_mask_t maskOf(const char* name) const {
        const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_, name);
        // An unknown modifier name gives 0, which callers treat as that modifier being
        // unavailable.
        return index == XKB_MOD_INVALID ? 0 : (xkb_mod_mask_t{1} << index);
    }

    xkb_keymap* keymap_;
    xkb_layout_index_t group_;
    xkb_mod_mask_t shiftMask_ = 0;
    xkb_mod_mask_t levelThreeMask_ = 0;
};

}  // namespace

XkbKeyboardLayoutSource::XkbKeyboardLayoutSource(const std::string& displayName) {
    // An empty display name passes null, so xcb falls back to the DISPLAY environment variable.
    connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    // xcb_connect returns a connection object even on failure, and that object must still be
    // disconnected.
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        throw KeyboardError("cannot open the X display for the keyboard layout");
    }
    std::uint8_t firstError = 0;
    // Records the first XKB event number, which watch compares with response_type to recognise XKB
    // events.
    if (xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &firstXkbEvent_,
                                    &firstError) == 0) {
        xcb_disconnect(connection_);
        throw KeyboardError("the X server has no usable keyboard extension");
    }
    deviceId_ = xkb_x11_get_core_keyboard_device_id(connection_);
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // Each failure path frees what has been created so far, because the destructor does not run
    // when the constructor throws.
    if (deviceId_ < 0 || context_ == nullptr) {
        if (context_ != nullptr)
            xkb_context_unref(context_);
        xcb_disconnect(connection_);
        throw KeyboardError("the X server's core keyboard cannot be read");
    }

    constexpr std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                     XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    constexpr std::uint16_t mapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                       XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                       XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                       XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    // Only group changes matter among state changes.
    xcb_xkb_select_events_details_t details{};
    // For new-keyboard events only keycode changes are requested; for state events only group
    // changes.
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.affectState = XCB_XKB_STATE_PART_GROUP_STATE;
    details.stateDetails = XCB_XKB_STATE_PART_GROUP_STATE;
    // The same map parts are passed as both the affect and the detail masks, so a change to any
    // listed part is reported.
    xcb_xkb_select_events_aux(connection_, static_cast<xcb_xkb_device_spec_t>(deviceId_), events, 0, 0,
                              mapParts, mapParts, &details);
    // The selection is sent before the first keymap is read, so changes made after that read
    // produce events.
    xcb_flush(connection_);

    // The first snapshot is built before the watcher starts, so currentLayout has its value (null
    // if the keymap could not be read) from construction on.
    reload();
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    // The watcher starts last, after every member it uses has been set.
    watcher_ = std::thread([this] { watch(); });
}

// Writing to the eventfd wakes the watcher's poll. Joining before closing the fd and disconnecting
// keeps the thread from using either after release.
XkbKeyboardLayoutSource::~XkbKeyboardLayoutSource() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(stopFd_, &one, sizeof one);
    watcher_.join();
    close(stopFd_);
    xkb_context_unref(context_);
    xcb_disconnect(connection_);
}

std::shared_ptr<const KeyboardLayout> XkbKeyboardLayoutSource::currentLayout() {
    const std::scoped_lock guard(mutex_);
    return layout_;
}

void XkbKeyboardLayoutSource::setLayoutChangedHandler(std::function<void()> handler) {
    const std::scoped_lock guard(mutex_);
    handler_ = std::move(handler);
}

void XkbKeyboardLayoutSource::reload() {
    // The keymap reference passes to the new XkbKeyboardLayout, which releases it. The X calls run
    // outside the lock, so readers of layout_ are not held up.
    xkb_keymap* keymap =
        xkb_x11_keymap_new_from_device(context_, connection_, deviceId_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::shared_ptr<const KeyboardLayout> layout;
    if (keymap != nullptr) {
        xkb_state* state = xkb_x11_state_new_from_device(keymap, connection_, deviceId_);
        // The effective group is read once here, or 0 without a state; a later group switch
        // arrives as a state event and triggers another reload.
        const xkb_layout_index_t group =
            state == nullptr ? 0 : xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
        if (state != nullptr)
            xkb_state_unref(state);
        layout = std::make_shared<XkbKeyboardLayout>(keymap, group);
    }
    const std::scoped_lock guard(mutex_);
    // When the keymap cannot be read, the snapshot becomes null instead of keeping the old one.
    layout_ = std::move(layout);
}

void XkbKeyboardLayoutSource::watch() {
    // Two descriptors are watched: the X connection and the stop eventfd.
    pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        bool changed = false;
        // All queued events are drained before polling, because xcb may already hold read events
        // in its queue that a poll on the socket would not report.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            // Every XKB event shares the base event number, and its subtype is in xkbType; the
            // field is read through the new-keyboard layout because it sits at the same offset in
            // each XKB event.
            if (event->response_type == firstXkbEvent_) {
                const auto xkbType =
                    reinterpret_cast<const xcb_xkb_new_keyboard_notify_event_t*>(event)->xkbType;
                if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY)
                    changed = true;
                if (xkbType == XCB_XKB_STATE_NOTIFY) {
                    const auto* state = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event);
                    if ((state->changed & XCB_XKB_STATE_PART_GROUP_STATE) != 0)
                        changed = true;
                }
            }
            // Events from xcb_poll_for_event are allocated with malloc and belong to the caller.
            std::free(event);
        }
        if (xcb_connection_has_error(connection_) != 0)
            return;
        // Several events in one batch cause a single reload and a single handler call.
        if (changed) {
            reload();
            // The handler is copied under the lock and called outside it, so it may call
            // currentLayout or setLayoutChangedHandler without deadlocking.
            std::function<void()> handler;
            {
                const std::scoped_lock guard(mutex_);
                handler = handler_;
            }
            if (handler)
                handler();
        }
        // poll blocks without a timeout; on EINTR the loop simply drains and polls again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // A readable eventfd means the destructor has asked the thread to stop.
        if ((fds[1].revents & POLLIN) != 0)
            return;
    }
}

}  // namespace platform
