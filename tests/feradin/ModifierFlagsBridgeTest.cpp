/*
 * Checks the two pure mappings in ModifierFlagsBridge: modifier flags to a 64-bit event flag word,
 * with one fixed bit for each named modifier, and a scroll phase to a pair of scroll and momentum
 * phase codes.
 */
#include <gtest/gtest.h>

#include "feradin/ModifierFlagsBridge.hpp"

namespace feradin {
namespace {

using Flags = olvista::InputEvent::ModifierFlags;
using Phase = olvista::InputEvent::Scroll::Phase;

TEST(ModifierFlagsBridgeTest, EventFlagsSetOnlyTheGenericBits) {
    const struct {
        std::uint32_t modifiers;
        std::uint64_t flags;
    } cases[] = {
        {0, 0},
        {Flags::capsLock, 0x10000},
        {Flags::shift, 0x20000},
        {Flags::control, 0x40000},
        {Flags::option, 0x80000},
        {Flags::command, 0x100000},
        {Flags::function, 0x800000},
        {Flags::shift | Flags::option | Flags::capsLock, 0xB0000},
        // Bits without a name are not passed on.
        {0x40 | 0x80000000u, 0},
    };
    // Bits combine by addition, so shift, option and caps lock give 0x20000 + 0x80000 + 0x10000 =
    // 0xB0000. Unnamed bits such as 0x40 and the top bit add nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(ModifierFlagsBridge::eventFlags(Flags{c.modifiers}), c.flags) << c.modifiers;
    }
}

TEST(ModifierFlagsBridgeTest, ScrollPhasesFollowTheTable) {
    const struct {
        Phase phase;
        std::int64_t scroll;
        std::int64_t momentum;
    } cases[] = {
        {Phase::none, 0, 0},          {Phase::mayBegin, 128, 0},        {Phase::began, 1, 0},
        {Phase::stationary, 2, 0},    {Phase::changed, 2, 0},           {Phase::ended, 4, 0},
        {Phase::cancelled, 8, 0},     {Phase::momentumBegan, 0, 1},     {Phase::momentumChanged, 0, 2},
        {Phase::momentumEnded, 0, 3}, {Phase::momentumCancelled, 0, 3},
    };
    // Each row sets at most one of the two codes. Stationary and changed share scroll code 2, and
    // momentumCancelled shares momentum code 3 with momentumEnded.
    for (const auto& c : cases) {
        const auto [scroll, momentum] = ModifierFlagsBridge::scrollPhases(c.phase);
        EXPECT_EQ(scroll, c.scroll) << static_cast<int>(c.phase);
        EXPECT_EQ(momentum, c.momentum) << static_cast<int>(c.phase);
    }
}

}  // namespace
}  // namespace feradin
