#include "feradin/HostModifierTransitionState.hpp"

namespace feradin {

namespace {

using Flags = olvista::InputEvent::ModifierFlags;

Flags operator|(Flags a, Flags b) {
    return Flags{a.rawValue | b.rawValue};
}
Flags minus(Flags a, Flags b) {
    return Flags{a.rawValue & ~b.rawValue};
}
Flags only(Flags a, std::uint32_t mask) {
    return Flags{a.rawValue & mask};
}

HostModifierTransitionState::Key makeKey(std::uint16_t usage, bool pressed, Flags modifiers) {
    return {.keyCode = usage, .pressed = pressed, .modifiers = modifiers, .characters = std::nullopt};
}

void append(std::vector<HostModifierTransitionState::Key>& out,
            std::vector<HostModifierTransitionState::Key> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

std::optional<std::uint32_t> HostModifierTransitionState::modifierFlag(std::uint16_t hidUsage) noexcept {
    switch (hidUsage) {
        case 101:
            return Flags::function;
        case 224:
        case 228:
            return Flags::control;
        case 225:
        case 229:
            return Flags::shift;
        case 226:
        case 230:
            return Flags::option;
        case 227:
        case 231:
            return Flags::command;
        default:
            return std::nullopt;
    }
}

Flags HostModifierTransitionState::heldModifiers() const noexcept {
    Flags held;
    for (const auto usage : heldModifierKeyCodes) {
        if (const auto flag = modifierFlag(usage))
            held.rawValue |= *flag;
    }
    return held;
}

Flags HostModifierTransitionState::effectiveModifiers(Flags adding) const noexcept {
    return adding | lockedModifiers | heldModifiers();
}

std::vector<HostModifierTransitionState::Key> HostModifierTransitionState::keyTransitions(const Key& key) {
    std::vector<Key> out;
    const Flags wanted = only(key.modifiers, Flags::capsLock);
    if (!hasSynchronizedLockedModifiers || lockedModifiers != wanted || key.keyCode == capsLockUsage) {
        lockedModifiers = wanted;
        hasSynchronizedLockedModifiers = true;
        out.push_back(makeKey(capsLockUsage, wanted.contains(Flags::capsLock),
                              heldModifiers() | syntheticModifiers | wanted));
    }
    if (key.keyCode == capsLockUsage)
        return out;

    if (modifierFlag(key.keyCode)) {
        if (key.pressed) {
            heldModifierKeyCodes.insert(key.keyCode);
        } else {
            heldModifierKeyCodes.erase(key.keyCode);
        }
        Key passed = key;
        passed.modifiers = heldModifiers() | syntheticModifiers | key.modifiers;
        out.push_back(std::move(passed));
        return out;
    }

    if (key.pressed) {
        activeKeySyntheticModifiers[key.keyCode] =
            minus(key.modifiers, heldModifiers() | Flags{Flags::capsLock});
    }
    append(out, syntheticTransitions(desiredSyntheticModifiers()));
    Key passed = key;
    passed.modifiers = heldModifiers() | syntheticModifiers | key.modifiers;
    out.push_back(std::move(passed));
    if (!key.pressed) {
        activeKeySyntheticModifiers.erase(key.keyCode);
        append(out, syntheticTransitions(desiredSyntheticModifiers()));
    }
    return out;
}

Flags HostModifierTransitionState::desiredSyntheticModifiers() const noexcept {
    Flags wanted;
    for (const auto& [usage, modifiers] : activeKeySyntheticModifiers)
        wanted.rawValue |= modifiers.rawValue;
    return minus(wanted, heldModifiers());
}

std::vector<HostModifierTransitionState::Key> HostModifierTransitionState::syntheticTransitions(
    Flags wanted) {
    std::vector<Key> out;
    for (const auto& [flag, usage] : syntheticModifierKeys) {
        if (wanted.contains(flag) && !syntheticModifiers.contains(flag)) {
            syntheticModifiers.rawValue |= flag;
            out.push_back(makeKey(usage, true, heldModifiers() | syntheticModifiers | lockedModifiers));
        }
    }
    for (auto it = syntheticModifierKeys.rbegin(); it != syntheticModifierKeys.rend(); ++it) {
        const auto [flag, usage] = *it;
        if (syntheticModifiers.contains(flag) && !wanted.contains(flag)) {
            syntheticModifiers.rawValue &= ~flag;
            out.push_back(makeKey(usage, false, heldModifiers() | syntheticModifiers | lockedModifiers));
        }
    }
    return out;
}

std::vector<HostModifierTransitionState::Key> HostModifierTransitionState::transitions(
    const std::vector<Key>& keys, std::optional<Flags> textModifiers) {
    std::optional<Flags> restore;
    if (textModifiers)
        restore = only(lockedModifiers | *textModifiers, Flags::capsLock);

    std::vector<Key> out;
    for (const auto& key : keys)
        append(out, keyTransitions(key));
    if (restore && *restore != lockedModifiers) {
        append(out, keyTransitions(makeKey(capsLockUsage, restore->contains(Flags::capsLock),
                                           heldModifiers() | syntheticModifiers | *restore)));
    }
    return out;
}

std::vector<HostModifierTransitionState::Key> HostModifierTransitionState::releaseAll() {
    std::vector<Key> out;
    for (const auto usage : releasableModifierKeys) {
        const auto flag = modifierFlag(usage);
        bool isSyntheticKey = false;
        for (const auto& [syntheticFlag, syntheticUsage] : syntheticModifierKeys) {
            if (syntheticUsage == usage)
                isSyntheticKey = true;
        }
        const bool pressedSynthetically = flag && syntheticModifiers.contains(*flag) && isSyntheticKey;
        if (pressedSynthetically || heldModifierKeyCodes.contains(usage)) {
            out.push_back(makeKey(usage, false, lockedModifiers));
        }
    }
    heldModifierKeyCodes.clear();
    syntheticModifiers = {};
    activeKeySyntheticModifiers.clear();
    hasSynchronizedLockedModifiers = false;
    return out;
}

}  // namespace feradin
