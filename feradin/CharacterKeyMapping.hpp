#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olvista/messages/InputEvent.hpp"
#include "platform/keyboard/KeyboardLayout.hpp"

namespace feradin {

// Types text with the keys of the active keyboard layout: a map from character to key, built from
// the layout, turns a text key into presses of the right keys with Shift or Option as needed.
struct CharacterKeyMapping {
    using Key = olvista::InputEvent::Key;
    using ModifierFlags = olvista::InputEvent::ModifierFlags;

    struct TextKey {
        std::uint16_t hidUsage = 0;
        ModifierFlags modifiers;
        bool operator==(const TextKey&) const = default;
    };
    // One character (an extended grapheme cluster, UTF-8) to its key.
    using LayoutMap = std::map<std::string, TextKey, std::less<>>;

    static constexpr std::array<std::pair<platform::KeyLevel, std::uint32_t>, 4> modifierStates{{
        {platform::KeyLevel::base, 0},
        {platform::KeyLevel::shift, ModifierFlags::shift},
        {platform::KeyLevel::levelThree, ModifierFlags::option},
        {platform::KeyLevel::shiftLevelThree, ModifierFlags::shift | ModifierFlags::option},
    }};

    static std::vector<Key> expandedKeys(const Key& key, const LayoutMap& layout);
    static std::array<Key, 2> keyEvents(const Key& textKey, const std::string& character,
                                        const LayoutMap& layout);
    static LayoutMap layoutMap(const platform::KeyboardLayout& layout);
    static std::optional<std::uint16_t> fallbackVirtualKeyCode(std::string_view character);
    static bool containsControlCharacter(std::string_view text) noexcept;

    // The text cut into characters as the user sees them (extended grapheme clusters).
    static std::vector<std::string> characters(std::string_view text);
    // Whether the modifiers leave a key-code-0 key as plain typed text.
    static bool isPlainText(ModifierFlags modifiers) noexcept;
};

}  // namespace feradin
