/*
 * Table tests for LockedInputPolicyRules. injectionKeys turns one client key event into the list
 * of key events that are actually injected, and sanitizedEvent keeps or drops a pointer event
 * against the display bounds. Each case compares the whole result, so the order and count of
 * output events matter as much as their content.
 */
#include <gtest/gtest.h>

#include "InputTestSupport.hpp"
#include "feradin/LockedInputRules.hpp"

namespace feradin {
namespace {

using namespace feradin::testing;

TEST(LockedInputRulesTest, InjectionKeysWithTheSharedPolicy) {
    const LockedInputPolicyRules rules;
    const struct {
        const char* name;
        Key input;
        std::vector<Key> output;
    } cases[] = {
        {"ordinary key", down(4, shift), {down(4, shift)}},
        {"left command alone is never injected", down(227, command), {}},
        {"right command release", up(231, command | capsLock), {}},
        {"command+A press becomes an A press and release",
         down(4, command),
         {down(4, command), up(4, command)}},
        {"command+A as text",
         key(0, true, command | capsLock, "A"),
         {down(4, command | capsLock), up(4, command | capsLock)}},
        {"command+A release gives nothing", up(4, command), {}},
        {"refused key", down(58), {}},
        {"command+B is refused", down(5, command), {}},
        {"control key is refused", down(224, control), {}},
    };
    // On the press, command+A yields its own press and release, and its release yields nothing, so
    // one client press and release injects exactly one A.
    for (const auto& c : cases)
        EXPECT_EQ(rules.injectionKeys(c.input), c.output) << c.name;
}

TEST(LockedInputRulesTest, SharedPolicyFiltersWithTheDisplayBounds) {
    const LockedInputPolicyRules rules;
    const DisplayBounds bounds{0, 0, 1920, 1080};
    // With bounds 0 to 1920, x 1984 is 64 past the right edge and is dropped, while -64 on both
    // axes is kept. The right-button press at 1,1 is dropped even though it lies inside the
    // bounds.
    EXPECT_TRUE(rules.sanitizedEvent(InputEvent::MouseMove{-64, -64, {}}, bounds));
    EXPECT_FALSE(rules.sanitizedEvent(InputEvent::MouseMove{1984, 0, {}}, bounds));
    EXPECT_FALSE(rules.sanitizedEvent(
        InputEvent::MouseButton{InputEvent::MouseButtonType::right, true, 1, 1, {}, false, std::nullopt},
        bounds));
}

}  // namespace
}  // namespace feradin
