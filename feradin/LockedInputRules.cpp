/*
 * Turns one client key into the keys to inject, applying the policy's key filter and then the
 * Command rules.
 */
#include "feradin/LockedInputRules.hpp"

namespace feradin {

namespace {
constexpr std::uint16_t leftCommandUsage = 227;
constexpr std::uint16_t rightCommandUsage = 231;
constexpr std::uint16_t aKeyUsage = 4;
}  // namespace

std::vector<olvista::InputEvent::Key> LockedInputRules::injectionKeys(
    const olvista::InputEvent::Key& key) const {
    // Both Command keys are rejected here, so neither ever reaches the Command+A check below.
    if (!allowsKey(key) || key.keyCode == leftCommandUsage || key.keyCode == rightCommandUsage)
        return {};
    if (!isCommandA(key))
        return {key};
    // Only the press of Command+A yields keys, so its release adds nothing.
    if (!key.pressed)
        return {};
    return {
        olvista::InputEvent::Key{aKeyUsage, true, key.modifiers, std::nullopt},
        olvista::InputEvent::Key{aKeyUsage, false, key.modifiers, std::nullopt},
    };
}

}  // namespace feradin
