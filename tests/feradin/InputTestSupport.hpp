/*
 * Shared helpers for feradin input tests: short names for the modifier flags and builders for Key
 * events. down and up build keys without characters, while key also takes the text a key event
 * carries. TestInputRules is the LockedInputRules the injector tests plug in.
 */
#pragma once

#include <optional>
#include <string>

#include "feradin/LockedInputRules.hpp"
#include "olvista/messages/InputEvent.hpp"

namespace feradin::testing {

using olvista::InputEvent;
using Flags = InputEvent::ModifierFlags;
using Key = InputEvent::Key;

constexpr std::uint32_t shift = Flags::shift;
constexpr std::uint32_t control = Flags::control;
constexpr std::uint32_t option = Flags::option;
constexpr std::uint32_t command = Flags::command;
constexpr std::uint32_t capsLock = Flags::capsLock;
constexpr std::uint32_t function = Flags::function;

inline Key key(std::uint16_t usage, bool pressed, std::uint32_t modifiers = 0,
               std::optional<std::string> characters = std::nullopt) {
    return Key{usage, pressed, Flags{modifiers}, std::move(characters)};
}
inline Key down(std::uint16_t usage, std::uint32_t modifiers = 0) {
    return key(usage, true, modifiers);
}
inline Key up(std::uint16_t usage, std::uint32_t modifiers = 0) {
    return key(usage, false, modifiers);
}

// A small stand-in for the shared input policy with the rules the injector's behaviour depends
// on: right and middle buttons, magnify and system actions are refused; Command keys pass alone;
// with Command only Command+A passes; Control and Function keys and combinations are refused.
class TestInputRules final : public LockedInputRules {
public:
    // Refuses non-left buttons, magnify, system actions and any key allowsKey refuses, and returns
    // every other event unchanged. The display bounds are ignored.
    std::optional<InputEvent> sanitizedEvent(const InputEvent& event,
                                             const std::optional<DisplayBounds>&) const override {
        if (const auto* button = event.getIf<InputEvent::MouseButton>()) {
            if (button->button != InputEvent::MouseButtonType::left)
                return std::nullopt;
        }
        if (event.type() == InputEvent::Type::magnify || event.type() == InputEvent::Type::systemAction) {
            return std::nullopt;
        }
        if (const auto* k = event.getIf<Key>()) {
            if (!allowsKey(*k))
                return std::nullopt;
        }
        return event;
    }
    bool allowsKey(const Key& k) const override {
        // Usages 227 and 231 pass only when no flag other than command and capsLock is set, so
        // command|shift is refused.
        if (k.keyCode == 227 || k.keyCode == 231)
            return (k.modifiers.rawValue & ~(command | capsLock)) == 0;
        // Any other key with command set passes only if it is Command+A.
        if (k.modifiers.contains(command))
            return isCommandA(k);
        if ((k.modifiers.rawValue & (control | function)) != 0)
            return false;
        // Usages 224, 228 and 101, which modifierFlag maps to control and function, and usages 58
        // to 78 are refused even without any flag.
        return k.keyCode != 224 && k.keyCode != 228 && k.keyCode != 101 &&
               !(k.keyCode >= 58 && k.keyCode <= 78);
    }
    bool isCommandA(const Key& k) const override {
        // capsLock is masked off, so command|capsLock still counts as plain command.
        if ((k.modifiers.rawValue & ~capsLock) != command)
            return false;
        // A key with usage 0 is matched by its characters instead, in either letter case.
        return k.keyCode == 4 || (k.keyCode == 0 && (k.characters == "a" || k.characters == "A"));
    }
};

}  // namespace feradin::testing
