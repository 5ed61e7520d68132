/*
 * Tests HostModifierTransitionState, which turns each incoming key into the transitions sent to
 * the host. It synthesises modifier presses that a key's flags ask for but no held key provides,
 * and releases them after the last key that needs them. It also brings the host's lock state in
 * line with the key's flags before the key itself. Streams are fed one key at a time through run,
 * and releaseAll, transitions with text modifiers and effectiveModifiers are checked against the
 * state's fields afterwards.
 */
#include <gtest/gtest.h>

#include "InputTestSupport.hpp"
#include "feradin/HostModifierTransitionState.hpp"

namespace feradin {
namespace {

using namespace feradin::testing;
using Keys = std::vector<Key>;

// Order matters: each keyTransitions call depends on the synthetic and held modifiers left by the
// calls before it.
std::vector<Key> run(HostModifierTransitionState& state, const Keys& keys) {
    Keys out;
    for (const auto& k : keys) {
        auto step = state.keyTransitions(k);
        out.insert(out.end(), step.begin(), step.end());
    }
    return out;
}

// A state whose Caps Lock is already synchronised as unlocked.
HostModifierTransitionState synchronised() {
    HostModifierTransitionState state;
    // Without this flag, the first key is preceded by a lock-state key, as the first KeyStreams
    // case shows with up(57).
    state.hasSynchronizedLockedModifiers = true;
    return state;
}

TEST(HostModifierTransitionStateTest, ModifierFlagOfUsages) {
    const struct {
        std::uint16_t usage;
        std::optional<std::uint32_t> flag;
    } cases[] = {{101, function}, {224, control},     {228, control},    {225, shift},
                 {229, shift},    {226, option},      {230, option},     {227, command},
                 {231, command},  {57, std::nullopt}, {4, std::nullopt}, {232, std::nullopt}};
    // Left and right usages give the same flag, and usages such as 57, 4 and 232 give none.
    for (const auto& c : cases)
        EXPECT_EQ(HostModifierTransitionState::modifierFlag(c.usage), c.flag) << c.usage;
}

// In the command-and-option case, synthetic presses follow the modifierFlag table order: option
// (226) before command (227), each press carrying the flags gathered so far. Releases undo them in
// reverse, each carrying only the flags still held.
TEST(HostModifierTransitionStateTest, KeyStreams) {
    const struct {
        const char* name;
        bool synchronised;
        Keys input;
        Keys output;
    } cases[] = {
        {"shifted key without shift key, first sync",
         false,
         {down(4, shift), up(4, shift)},
         {up(57), down(225, shift), down(4, shift), up(4, shift), up(225)}},
        {"client holds shift itself",
         true,
         {down(225, shift), down(4, shift), up(4, shift), up(225)},
         {down(225, shift), down(4, shift), up(4, shift), up(225)}},
        {"two shifted keys share one synthetic shift",
         true,
         {down(4, shift), down(5, shift), up(4, shift), up(5, shift)},
         {down(225, shift), down(4, shift), down(5, shift), up(4, shift), up(5, shift), up(225)}},
        {"command and option: pressed in table order, released in reverse",
         true,
         {down(4, command | option), up(4, command | option)},
         {down(226, option), down(227, option | command), down(4, option | command), up(4, option | command),
          up(227, option), up(226)}},
        {"caps lock press and release with caps lock, then a plain key",
         true,
         {down(57, capsLock), up(57, capsLock), down(4)},
         {down(57, capsLock), down(57, capsLock), up(57), down(4)}},
        {"ordinary key while shift is synthetic and caps locked",
         true,
         {down(4, shift | capsLock)},
         {down(57, capsLock), down(225, shift | capsLock), down(4, shift | capsLock)}},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh state, so no held or synthetic modifiers carry over from
        // earlier cases.
        auto state = c.synchronised ? synchronised() : HostModifierTransitionState{};
        EXPECT_EQ(run(state, c.input), c.output) << c.name;
        // At most one key at a time has synthetic modifiers recorded for it, even when several
        // shifted keys overlap.
        EXPECT_TRUE(state.activeKeySyntheticModifiers.size() <= 1) << c.name;
    }
}

TEST(HostModifierTransitionStateTest, ReleaseAllReleasesSyntheticAndHeldModifiers) {
    auto state = synchronised();
    // Afterwards the lock is on, usage 230 is held as option, and key 4 still needs shift, so
    // shift is the only synthetic modifier.
    run(state, {down(57, capsLock), down(230, option | capsLock), down(4, shift | option | capsLock)});
    EXPECT_EQ(state.syntheticModifiers, Flags{shift});
    // Both releases still carry capsLock because releaseAll keeps the lock state. It only clears
    // held and synthetic keys and forgets that the lock was synchronised.
    EXPECT_EQ(state.releaseAll(), (Keys{up(225, capsLock), up(230, capsLock)}));
    EXPECT_TRUE(state.heldModifierKeyCodes.empty());
    EXPECT_TRUE(state.activeKeySyntheticModifiers.empty());
    EXPECT_EQ(state.syntheticModifiers, Flags{});
    EXPECT_EQ(state.lockedModifiers, Flags{capsLock});
    EXPECT_FALSE(state.hasSynchronizedLockedModifiers);

    // The next key of any kind first sends the lock state its modifiers ask for.
    EXPECT_EQ(state.keyTransitions(up(4)), (Keys{up(57), up(4)}));
    auto again = synchronised();
    again.releaseAll();
    EXPECT_EQ(again.keyTransitions(down(225, shift | capsLock)),
              (Keys{down(57, capsLock), down(225, shift | capsLock)}));
}

TEST(HostModifierTransitionStateTest, ReleaseAllWithNothingPressedEmitsNothing) {
    HostModifierTransitionState state;
    EXPECT_TRUE(state.releaseAll().empty());
}

TEST(HostModifierTransitionStateTest, TextWhileCapsLockedUnlocksAroundIt) {
    auto state = synchronised();
    run(state, {down(57, capsLock)});
    const Keys text{key(4, true, 0, "a"), key(4, false, 0, "a"), key(5, true, shift, "B"),
                    key(5, false, shift, "B")};
    // With the lock on, text is typed unlocked: up(57) comes first so the lock cannot change the
    // characters, a synthetic shift surrounds the shifted B, and down(57, capsLock) restores the
    // lock at the end.
    EXPECT_EQ(state.transitions(text, Flags{capsLock}),
              (Keys{up(57), key(4, true, 0, "a"), key(4, false, 0, "a"), down(225, shift),
                    key(5, true, shift, "B"), key(5, false, shift, "B"), up(225), down(57, capsLock)}));
}

TEST(HostModifierTransitionStateTest, TextEventCarryingCapsLockLocksAfterwards) {
    auto state = synchronised();
    // Here the lock was off, but the text modifiers carry capsLock, so the lock is pressed after
    // the text.
    EXPECT_EQ(state.transitions({key(4, true, 0, "a"), key(4, false, 0, "a")}, Flags{capsLock}),
              (Keys{key(4, true, 0, "a"), key(4, false, 0, "a"), down(57, capsLock)}));
    // Without text modifiers nothing is restored.
    auto plain = synchronised();
    EXPECT_EQ(plain.transitions({down(4), up(4)}, std::nullopt), (Keys{down(4), up(4)}));
}

TEST(HostModifierTransitionStateTest, EffectiveModifiersAddLockedAndHeld) {
    auto state = synchronised();
    run(state, {down(57, capsLock), down(226, option | capsLock)});
    // Shift comes from the argument, capsLock from the lock state, and option from the held usage
    // 226.
    EXPECT_EQ(state.effectiveModifiers(Flags{shift}), Flags{shift | option | capsLock});
}

}  // namespace
}  // namespace feradin
