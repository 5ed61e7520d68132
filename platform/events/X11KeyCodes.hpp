#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// The agent's virtual key codes on the X server's keyboard. X keycodes are evdev codes plus 8.
// The command keys land on Control, which is what select-all and friends use here, and the
// option keys on the right Alt key, which carries the third shift level (AltGr) in the layouts
// that have one. The function key has no X keycode.
struct X11KeyCodes {
    static constexpr std::uint8_t evdevOffset = 8;
    static std::optional<std::uint8_t> keycode(std::uint16_t virtualKeyCode) noexcept;
    static constexpr std::uint16_t capsLockVirtualKeyCode = 57;
};

}  // namespace platform
