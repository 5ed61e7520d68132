#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The shift levels the agent types text with: none, Shift, the third level (the AltGr key, which
// the agent's option modifier stands for) and both.
enum class KeyLevel : std::uint8_t { base, shift, levelThree, shiftLevelThree };

// A snapshot of the active keyboard layout, read through the agent's virtual key codes.
class KeyboardLayout {
public:
    virtual ~KeyboardLayout() = default;
    // UTF-8 text the key types at that level in the current group; nothing when the key has no
    // symbol there or is a dead key (its character only comes after a second key).
    virtual std::optional<std::string> translate(std::uint16_t virtualKeyCode, KeyLevel level) const = 0;
};

// The keyboard layout of the login screen and its changes.
class KeyboardLayoutSource {
public:
    virtual ~KeyboardLayoutSource() = default;
    // Null when no layout can be read.
    virtual std::shared_ptr<const KeyboardLayout> currentLayout() = 0;
    // Called (on any thread) after the layout or its active group changed. Replaces the earlier handler.
    virtual void setLayoutChangedHandler(std::function<void()> handler) = 0;
};

}  // namespace platform
