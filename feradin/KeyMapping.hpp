#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "olvista/messages/InputEvent.hpp"
#include "platform/events/SyntheticEvent.hpp"

namespace feradin {

// Translates the client's keys (USB HID keyboard usages) into the agent's virtual key codes and
// builds keyboard events with the flags a real keyboard would give them.
struct KeyMapping {
    using ModifierFlags = olvista::InputEvent::ModifierFlags;

    struct ModifierKey {
        std::uint16_t hidUsage = 0;
        std::uint16_t cgKeyCode = 0;
        std::uint32_t flag = 0;  // one ModifierFlags bit
        std::uint64_t deviceFlag = 0;
        bool operator==(const ModifierKey&) const = default;
    };

    struct KeyboardEventState {
        // Virtual key codes of modifier keys posted as down and not yet up.
        std::set<std::uint16_t> heldModifierKeyCodes;
        bool operator==(const KeyboardEventState&) const = default;
    };

    static constexpr std::uint64_t nonCoalescedFlag = 0x100;
    static constexpr std::uint64_t numericPadFlag = 0x200000;
    // Modifier and Caps Lock keys: their events are flags-changed events.
    static constexpr std::uint16_t firstModifierKeyCode = 54;
    static constexpr std::uint16_t lastModifierKeyCode = 63;

    static bool isModifierRange(std::uint16_t virtualKeyCode) noexcept {
        return virtualKeyCode >= firstModifierKeyCode && virtualKeyCode <= lastModifierKeyCode;
    }

    static std::optional<std::uint16_t> hidToVirtualKeyCode(std::uint16_t hidUsage) noexcept;
    static const std::array<ModifierKey, 8>& modifierKeys() noexcept;
    static const ModifierKey* modifierKey(std::uint16_t cgKeyCode) noexcept;
    static std::uint64_t functionKeyFlags(std::uint16_t virtualKeyCode) noexcept;

    // `characters` is UTF-8; the event carries it as UTF-16 code units.
    static platform::SyntheticEvent makeKeyboardEvent(std::uint16_t virtualKeyCode, bool keyDown,
                                                      ModifierFlags modifiers,
                                                      const std::optional<std::string>& characters,
                                                      const std::set<std::uint16_t>& heldModifierKeyCodes);

    static std::set<std::uint16_t> inferredModifierKeyCodes(std::uint64_t flags,
                                                            std::optional<std::uint16_t> pressedKeyCode,
                                                            const std::set<std::uint16_t>& held);
};

// UTF-16 code units of UTF-8 text; invalid sequences become U+FFFD.
std::u16string utf16Units(const std::string& utf8);

}  // namespace feradin
