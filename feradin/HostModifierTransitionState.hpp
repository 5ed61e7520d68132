#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "olvista/messages/InputEvent.hpp"

namespace feradin {

// Turns the client's keys (HID usages) into a stream in which a modifier key goes down before the
// key it modifies and up after it, and in which Caps Lock has a defined state. Owned by the
// injector and used only on its queue.
struct HostModifierTransitionState {
    using Key = olvista::InputEvent::Key;
    using ModifierFlags = olvista::InputEvent::ModifierFlags;

    static constexpr std::uint16_t capsLockUsage = 57;
    static constexpr std::array<std::pair<std::uint32_t, std::uint16_t>, 5> syntheticModifierKeys{{
        {ModifierFlags::control, 224},
        {ModifierFlags::shift, 225},
        {ModifierFlags::option, 226},
        {ModifierFlags::command, 227},
        {ModifierFlags::function, 101},
    }};
    static constexpr std::array<std::uint16_t, 9> releasableModifierKeys{225, 229, 224, 228, 226,
                                                                         230, 227, 231, 101};

    std::set<std::uint16_t> heldModifierKeyCodes;
    ModifierFlags lockedModifiers;
    bool hasSynchronizedLockedModifiers = false;
    ModifierFlags syntheticModifiers;
    std::map<std::uint16_t, ModifierFlags> activeKeySyntheticModifiers;

    // The modifier a HID usage stands for; nothing for an ordinary key (and for Caps Lock).
    static std::optional<std::uint32_t> modifierFlag(std::uint16_t hidUsage) noexcept;

    ModifierFlags heldModifiers() const noexcept;
    ModifierFlags effectiveModifiers(ModifierFlags adding) const noexcept;

    std::vector<Key> transitions(const std::vector<Key>& keys, std::optional<ModifierFlags> textModifiers);
    std::vector<Key> keyTransitions(const Key& key);
    ModifierFlags desiredSyntheticModifiers() const noexcept;
    std::vector<Key> syntheticTransitions(ModifierFlags wanted);
    std::vector<Key> releaseAll();

    bool operator==(const HostModifierTransitionState&) const = default;
};

}  // namespace feradin
