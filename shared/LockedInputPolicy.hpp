#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "olvista/messages/InputEvent.hpp"

namespace kestrand {

// A rectangle in global display points.
struct DisplayBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const DisplayBounds&) const = default;
};

// Which remote input may reach the machine while it sits at its login window: what a person needs
// to log in (pointer moves, left clicks and scrolls inside the display, typing, Command+A) and
// nothing else. Pure; events are passed through unchanged or refused.
namespace LockedInputPolicy {

inline constexpr double coordinateLimit = 1'000'000;
inline constexpr double boundsTolerance = 64;
inline constexpr std::size_t textLimitUtf16Units = 128;
// shift, option and capsLock.
inline constexpr std::uint32_t allowedModifiers = olvista::InputEvent::ModifierFlags::shift |
                                                  olvista::InputEvent::ModifierFlags::option |
                                                  olvista::InputEvent::ModifierFlags::capsLock;

std::optional<olvista::InputEvent> sanitizedEvent(const olvista::InputEvent& event,
                                                  const std::optional<DisplayBounds>& displayBounds);
bool isAcceptablePoint(double x, double y, const std::optional<DisplayBounds>& displayBounds) noexcept;
bool allowsKey(const olvista::InputEvent::Key& key) noexcept;
bool isCommandA(const olvista::InputEvent::Key& key) noexcept;
bool allowsKeyCodeOrText(std::uint16_t keyCode, const std::optional<std::string>& characters) noexcept;
// NUL, TAB, LF or CR anywhere in the text (text that is not UTF-8 counts as containing one).
bool containsForbiddenControlCharacter(std::string_view text) noexcept;

}  // namespace LockedInputPolicy

}  // namespace kestrand
