/*
 * Converts the client's modifier set into synthetic event flag bits, and a client scroll phase
 * into the pair of phase values a scroll event carries.
 */
#include "feradin/ModifierFlagsBridge.hpp"

namespace feradin {

using Flags = olvista::InputEvent::ModifierFlags;
using Phase = olvista::InputEvent::Scroll::Phase;

std::uint64_t ModifierFlagsBridge::eventFlags(Flags modifiers) noexcept {
    // Each named modifier adds its own bit: shift plus command gives 0x20000 | 0x100000 =
    // 0x120000, and any other client bits add nothing.
    std::uint64_t flags = 0;
    if (modifiers.contains(Flags::capsLock))
        flags |= capsLockFlag;
    if (modifiers.contains(Flags::shift))
        flags |= shiftFlag;
    if (modifiers.contains(Flags::control))
        flags |= controlFlag;
    if (modifiers.contains(Flags::option))
        flags |= optionFlag;
    if (modifiers.contains(Flags::command))
        flags |= commandFlag;
    if (modifiers.contains(Flags::function))
        flags |= functionFlag;
    return flags;
}

std::pair<std::int64_t, std::int64_t> ModifierFlagsBridge::scrollPhases(Phase phase) noexcept {
    // Direct phases fill only the first value and momentum phases only the second; stationary and
    // changed share 2, and momentum ended and cancelled share 3.
    switch (phase) {
        case Phase::none:
            return {0, 0};
        case Phase::mayBegin:
            return {128, 0};
        case Phase::began:
            return {1, 0};
        case Phase::stationary:
            return {2, 0};
        case Phase::changed:
            return {2, 0};
        case Phase::ended:
            return {4, 0};
        case Phase::cancelled:
            return {8, 0};
        case Phase::momentumBegan:
            return {0, 1};
        case Phase::momentumChanged:
            return {0, 2};
        case Phase::momentumEnded:
            return {0, 3};
        case Phase::momentumCancelled:
            return {0, 3};
    }
    // Reached only for a phase value outside the enum, which maps like none.
    return {0, 0};
}

}  // namespace feradin
