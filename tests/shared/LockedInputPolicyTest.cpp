/*
 * Tests LockedInputPolicy::sanitizedEvent, which keeps or drops remote input events. Pointer
 * coordinates must be finite and within ±1,000,000, or, when display bounds are given, within
 * those bounds widened by 64 points. Only left-button clicks, bounded scrolls and a limited set of
 * keys and modifiers pass; magnify and system actions never do. The one passing event compared in
 * full comes back unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/LockedInputPolicy.hpp"

namespace kestrand {
namespace {

using olvista::InputEvent;
using Flags = InputEvent::ModifierFlags;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// An event passes when sanitizedEvent returns a value. These tests check only keep or drop.
bool passes(const InputEvent& event, std::optional<DisplayBounds> bounds = std::nullopt) {
    return LockedInputPolicy::sanitizedEvent(event, bounds).has_value();
}

InputEvent move(double x, double y, std::uint32_t modifiers = 0) {
    return InputEvent::MouseMove{x, y, {modifiers}};
}

InputEvent key(std::uint16_t code, std::uint32_t modifiers = 0,
               std::optional<std::string> text = std::nullopt) {
    return InputEvent::Key{code, true, {modifiers}, std::move(text)};
}

TEST(LockedInputPolicyTest, PointsWithoutBounds) {
    // Without bounds the limit is a magnitude of 1,000,000 inclusive. Half a unit past it, NaN or
    // infinity drops the event.
    const std::vector<std::tuple<double, double, bool>> cases = {
        {1'000'000, -1'000'000, true},
        {1'000'000.5, 0, false},
        {0, -1'000'000.5, false},
        {nan, 0, false},
        {0, inf, false},
        {-inf, 0, false},
    };
    for (const auto& [x, y, expected] : cases) {
        EXPECT_EQ(passes(move(x, y)), expected) << x << "," << y;
    }
}

TEST(LockedInputPolicyTest, PointsAgainstWidenedBounds) {
    const DisplayBounds bounds{0, 0, 1920, 1080};
    // Bounds of 1920×1080 at the origin, widened by 64, give x in [-64, 1984) and y in [-64,
    // 1144). The lower edge is inclusive, since -64 passes, and the upper exclusive, since 1984
    // fails.
    const std::vector<std::tuple<double, double, bool>> cases = {
        {-64, -64, true}, {-64.01, 0, false}, {1984, 0, false}, {0, 1144, false}, {1983.9, 1143.9, true},
    };
    for (const auto& [x, y, expected] : cases) {
        EXPECT_EQ(passes(move(x, y), bounds), expected) << x << "," << y;
    }
}

TEST(LockedInputPolicyTest, PointerModifiers) {
    // Shift, Option and Caps Lock may accompany pointer events. Control, Command, Function and the
    // 0x40 bit drop both moves and button events.
    for (const auto flag : {Flags::shift, Flags::option, Flags::capsLock}) {
        EXPECT_TRUE(passes(move(1, 1, flag)));
        EXPECT_TRUE(
            passes(InputEvent::MouseButton{InputEvent::MouseButtonType::left, true, 1, 1, {flag}, false, 1}));
    }
    for (const auto flag : {Flags::control, Flags::command, Flags::function, 0x40u}) {
        EXPECT_FALSE(passes(move(1, 1, flag)));
        EXPECT_FALSE(passes(
            InputEvent::MouseButton{InputEvent::MouseButtonType::left, true, 1, 1, {flag}, false, {}}));
    }
}

TEST(LockedInputPolicyTest, Buttons) {
    using Type = InputEvent::MouseButtonType;
    // Only the left button passes, with an absent click count or a positive one. A count of 0 or
    // -1, the Boolean after the modifiers set to true, a right or middle button, or a NaN
    // coordinate each drop the event.
    const std::vector<std::pair<InputEvent::MouseButton, bool>> cases = {
        {{Type::left, true, 5, 5, {}, false, std::nullopt}, true},
        {{Type::left, false, 5, 5, {}, false, 2}, true},
        {{Type::left, true, 5, 5, {}, false, 0}, false},
        {{Type::left, true, 5, 5, {}, false, -1}, false},
        {{Type::left, true, 5, 5, {}, true, 1}, false},
        {{Type::right, true, 5, 5, {}, false, 1}, false},
        {{Type::middle, true, 5, 5, {}, false, 1}, false},
        {{Type::left, true, nan, 5, {}, false, 1}, false},
    };
    for (const auto& [button, expected] : cases) {
        EXPECT_EQ(passes(button), expected);
    }
}

TEST(LockedInputPolicyTest, ScrollMagnitude) {
    const auto scroll = [](double dx, double dy) {
        return InputEvent::Scroll{dx, dy, 1, 1, {}, InputEvent::Scroll::Phase::changed, true, std::nullopt};
    };
    // Each scroll delta may be at most 200 in magnitude, inclusive. 200.0001, -200.5, NaN and
    // infinity are dropped.
    EXPECT_TRUE(passes(scroll(0, 200)));
    EXPECT_TRUE(passes(scroll(-200, 0)));
    EXPECT_FALSE(passes(scroll(0, 200.0001)));
    EXPECT_FALSE(passes(scroll(0, -200.5)));
    EXPECT_FALSE(passes(scroll(nan, 0)));
    EXPECT_FALSE(passes(scroll(0, inf)));
}

TEST(LockedInputPolicyTest, MagnifyAndSystemActionsNeverPass) {
    EXPECT_FALSE(passes(InputEvent::Magnify{0.1, 1, 1, {}, InputEvent::Magnify::Phase::changed}));
    EXPECT_FALSE(passes(InputEvent::Magnify{0, 0, 0, {}, InputEvent::Magnify::Phase::ended}));
    EXPECT_FALSE(passes(InputEvent::SystemAction::volumeUp));
    EXPECT_FALSE(passes(InputEvent::SystemAction::brightnessDown));
}

TEST(LockedInputPolicyTest, Keys) {
    // Command passes only with A, given as code 4 or as the text a or A, or alone on codes 227 and
    // 231. Caps Lock doesn't change either outcome, but Shift or Option does. Among the other
    // keys, F1, Home, Left Control, Application, F13 and a with Control drop, while the remaining
    // listed keys pass.
    const std::vector<std::tuple<std::string, InputEvent, bool>> cases = {
        {"Command+A", key(4, Flags::command), true},
        {"Command+A with Caps Lock", key(4, Flags::command | Flags::capsLock), true},
        {"Command+text a", key(0, Flags::command, "a"), true},
        {"Command+text A", key(0, Flags::command, "A"), true},
        {"Command+text b", key(0, Flags::command, "b"), false},
        {"Command+Shift+A", key(4, Flags::command | Flags::shift), false},
        {"Command+Option+A", key(4, Flags::command | Flags::option), false},
        {"Command+B", key(5, Flags::command), false},
        {"Left Command alone", key(227, Flags::command), true},
        {"Right Command with Caps Lock", key(231, Flags::command | Flags::capsLock), true},
        {"Left Command with Shift", key(227, Flags::command | Flags::shift), false},
        {"F1", key(58), false},
        {"Home", key(74), false},
        {"Left Control", key(224), false},
        {"Application", key(101), false},
        {"F13", key(104), false},
        {"Caps Lock", key(57), true},
        {"keypad Enter", key(88), true},
        {"a with Shift and Option", key(4, Flags::shift | Flags::option), true},
        {"a with Control", key(4, Flags::control), false},
        {"Return", key(40), true},
        {"Right Option", key(230), true},
        {"Right Shift", key(229), true},
        {"Up arrow", key(82), true},
    };
    for (const auto& [name, event, expected] : cases) {
        EXPECT_EQ(passes(event), expected) << name;
    }
}

TEST(LockedInputPolicyTest, TextOnlyKeys) {
    // Each emoji is one code point but two UTF-16 units. 63 of them count as 126 units, so two
    // letters reach the 128-unit limit exactly and a third exceeds it.
    std::string emoji63;
    for (int i = 0; i < 63; ++i)
        emoji63 += "\U0001F600";
    // Text must be present, nonempty, valid UTF-8 and free of tab, line feed, carriage return and
    // NUL. Escape and delete are allowed.
    const std::vector<std::tuple<std::string, std::optional<std::string>, bool>> cases = {
        {"128 units", std::string(128, 'x'), true},
        {"129 units", std::string(129, 'x'), false},
        {"63 emoji and two letters", emoji63 + "ab", true},
        {"63 emoji and three letters", emoji63 + "abc", false},
        {"empty", std::string(), false},
        {"absent", std::nullopt, false},
        {"tab", std::string("a\tb"), false},
        {"line feed", std::string("a\n"), false},
        {"carriage return", std::string("\r"), false},
        {"NUL", std::string("a\0b", 3), false},
        {"escape is allowed", std::string("\x1B"), true},
        {"delete is allowed", std::string("\x7F"), true},
        {"not UTF-8", std::string("\xC3\x28"), false},
    };
    for (const auto& [name, text, expected] : cases) {
        // Key code 0 with no modifiers leaves the text alone to decide the outcome.
        EXPECT_EQ(passes(key(0, 0, text)), expected) << name;
    }
}

TEST(LockedInputPolicyTest, PassedEventsAreUnchanged) {
    const InputEvent event = key(4, Flags::shift, "A");
    // The passed event equals the input, so sanitizing doesn't rewrite any of its fields.
    EXPECT_EQ(LockedInputPolicy::sanitizedEvent(event, std::nullopt), event);
}

}  // namespace
}  // namespace kestrand
