#pragma once

#include <cstdint>
#include <string>

namespace platform {

// One synthetic pointer, scroll or keyboard event in the agent's own event model, independent of
// the window system: the injector builds these and an event poster turns them into window-system
// input. Keeping the model separate lets the injector's output be checked exactly without a display.
struct SyntheticEvent {
    // Raw values follow the event-type numbering the agent's physical-input mask also uses.
    enum class Type : std::uint8_t {
        leftMouseDown = 1,
        leftMouseUp = 2,
        mouseMoved = 5,
        leftMouseDragged = 6,
        keyDown = 10,
        keyUp = 11,
        flagsChanged = 12,
        scrollWheel = 22,
    };
    enum class ScrollUnit : std::uint8_t { pixel, line };

    Type type = Type::mouseMoved;
    double x = 0;
    double y = 0;
    // Click count of a left-button or drag event.
    std::int64_t clickState = 0;
    // Generic modifier bits, device bits and the non-coalesced, numeric-pad and function bits.
    std::uint64_t flags = 0;

    // Keyboard events. `keyDown` is kept for flags-changed events too: it says whether the
    // modifier key (or, for Caps Lock, the wanted lock state) is down.
    std::uint16_t virtualKeyCode = 0;
    bool keyDown = false;
    // UTF-16 code units exactly as given; typed instead of the key when the key code is 0.
    std::u16string unicodeString;

    // Scroll events: wheel 1 is vertical, wheel 2 horizontal, wheel 3 unused.
    ScrollUnit scrollUnit = ScrollUnit::line;
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    std::int32_t wheel3 = 0;
    double fixedPtDeltaAxis1 = 0;
    double fixedPtDeltaAxis2 = 0;
    std::int64_t isContinuous = 0;
    std::int64_t scrollPhase = 0;
    std::int64_t momentumPhase = 0;

    // The source user-data field: the agent writes its own-event marker here.
    std::int64_t sourceUserData = 0;

    bool operator==(const SyntheticEvent&) const = default;
};

}  // namespace platform
