/*
 * Decides which remote input events pass while the host is locked. sanitizedEvent dispatches on
 * the payload: pointer events must have finite coordinates within a limit, and must lie near the
 * display bounds when those are known. Buttons must be the left button, and keys go through
 * allowsKey; every other payload is dropped. An event that passes is returned unchanged and
 * nothing is clamped.
 */
#include "shared/LockedInputPolicy.hpp"

#include <cmath>
#include <type_traits>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/UTF8.hpp"

namespace kestrand::LockedInputPolicy {
namespace {

using Flags = olvista::InputEvent::ModifierFlags;

constexpr std::uint16_t leftCommandKey = 227;
constexpr std::uint16_t rightCommandKey = 231;
constexpr std::uint16_t keyA = 4;

// Any bit outside allowedModifiers refuses the event, while an event with no modifiers always
// passes.
bool modifiersAllowed(Flags modifiers) noexcept {
    return (modifiers.rawValue & ~allowedModifiers) == 0;
}

}  // namespace

// NaN and infinities fail before the bounds are read. The bounds are half-open and widened on both
// sides: with x 0, width 100 and a tolerance of 2, x -2 passes and x 102 fails.
bool isAcceptablePoint(double x, double y, const std::optional<DisplayBounds>& displayBounds) noexcept {
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > coordinateLimit ||
        std::fabs(y) > coordinateLimit) {
        return false;
    }
    if (!displayBounds) {
        return true;
    }
    const auto& bounds = *displayBounds;
    return bounds.x - boundsTolerance <= x && x < bounds.x + bounds.width + boundsTolerance &&
           bounds.y - boundsTolerance <= y && y < bounds.y + bounds.height + boundsTolerance;
}

bool isCommandA(const olvista::InputEvent::Key& key) noexcept {
    // Caps lock is ignored, but the remaining bits must be exactly command, so command with shift
    // fails.
    if ((key.modifiers.rawValue & ~Flags::capsLock) != Flags::command) {
        return false;
    }
    if (key.keyCode == keyA) {
        return true;
    }
    // A key code of zero falls back to the typed text, which may be either case of the letter.
    return key.keyCode == 0 && key.characters && (*key.characters == "a" || *key.characters == "A");
}

bool containsForbiddenControlCharacter(std::string_view text) noexcept {
    // Invalid UTF-8 counts as forbidden, so malformed text is refused in the same way as a control
    // character.
    if (!olvista::UTF8::isValid(text)) {
        return true;
    }
    for (const char byte : text) {
        // In UTF-8 these bytes only ever stand for the scalars themselves.
        if (byte == '\0' || byte == '\t' || byte == '\n' || byte == '\r') {
            return true;
        }
    }
    return false;
}

bool allowsKeyCodeOrText(std::uint16_t keyCode, const std::optional<std::string>& characters) noexcept {
    if (keyCode != 0) {
        // A non-zero code must fall in one of the two ranges or be one of the four single codes,
        // and its text is not checked.
        return (keyCode >= 4 && keyCode <= 57) || (keyCode >= 79 && keyCode <= 99) || keyCode == 225 ||
               keyCode == 229 || keyCode == 226 || keyCode == 230;
    }
    // With code zero the text decides. It must be non-empty, valid, free of the four control
    // bytes, and no longer than textLimitUtf16Units counted in UTF-16 units, so a character
    // outside the basic plane counts as two.
    if (!characters || characters->empty() || containsForbiddenControlCharacter(*characters)) {
        return false;
    }
    const auto units = olvista::UTF8::utf16Length(*characters);
    return units && *units <= textLimitUtf16Units;
}

bool allowsKey(const olvista::InputEvent::Key& key) noexcept {
    // The command keys themselves may carry only command and caps lock, so pressing command alone
    // passes.
    if (key.keyCode == leftCommandKey || key.keyCode == rightCommandKey) {
        return (key.modifiers.rawValue & ~(Flags::command | Flags::capsLock)) == 0;
    }
    // Any other key held with command passes only as command-A.
    if (key.modifiers.contains(Flags::command)) {
        return isCommandA(key);
    }
    return modifiersAllowed(key.modifiers) && allowsKeyCodeOrText(key.keyCode, key.characters);
}

std::optional<olvista::InputEvent> sanitizedEvent(const olvista::InputEvent& event,
                                                  const std::optional<DisplayBounds>& displayBounds) {
    const bool passes = std::visit(
        [&](const auto& payload) -> bool {
            using Payload = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<Payload, olvista::InputEvent::MouseMove>) {
                return isAcceptablePoint(payload.x, payload.y, displayBounds) &&
                       modifiersAllowed(payload.modifiers);
            } else if constexpr (std::is_same_v<Payload, olvista::InputEvent::MouseButton>) {
                // A missing clickCount passes, and a present one must be at least 1.
                return payload.button == olvista::InputEvent::MouseButtonType::left &&
                       !payload.dismissesContextMenu && (!payload.clickCount || *payload.clickCount >= 1) &&
                       isAcceptablePoint(payload.x, payload.y, displayBounds) &&
                       modifiersAllowed(payload.modifiers);
            } else if constexpr (std::is_same_v<Payload, olvista::InputEvent::Scroll>) {
                constexpr double limit = olvista::ProtocolLimits::maximumScrollMagnitude;
                return isAcceptablePoint(payload.x, payload.y, displayBounds) &&
                       std::isfinite(payload.deltaX) && std::isfinite(payload.deltaY) &&
                       std::fabs(payload.deltaX) <= limit && std::fabs(payload.deltaY) <= limit &&
                       modifiersAllowed(payload.modifiers);
            } else if constexpr (std::is_same_v<Payload, olvista::InputEvent::Key>) {
                return allowsKey(payload);
            } else {
                return false;  // magnify and system actions never pass
            }
        },
        event.payload);
    if (!passes) {
        return std::nullopt;
    }
    // A passing event is returned as a copy of the input, unmodified.
    return event;
}

}  // namespace kestrand::LockedInputPolicy
