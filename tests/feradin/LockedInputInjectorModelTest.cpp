#include <gtest/gtest.h>

#include <random>
#include <set>

#include "InputTestSupport.hpp"
#include "feradin/LockedInputInjector.hpp"
#include "tests/fakes/FakeKeyboardLayout.hpp"
#include "tests/fakes/ManualSerialQueue.hpp"
#include "tests/fakes/RecordingEventPoster.hpp"

namespace feradin {
namespace {

using namespace feradin::testing;
using platform::SyntheticEvent;

// What the login screen would believe is held, rebuilt from the posted events alone.
struct HeldState {
    std::set<std::uint16_t> keys;
    bool button = false;

    void apply(const SyntheticEvent& event) {
        switch (event.type) {
            case SyntheticEvent::Type::keyDown:
                if (event.virtualKeyCode != 0 || event.unicodeString.empty())
                    keys.insert(event.virtualKeyCode);
                break;
            case SyntheticEvent::Type::keyUp:
                keys.erase(event.virtualKeyCode);
                break;
            case SyntheticEvent::Type::flagsChanged:
                if (event.virtualKeyCode == 57)
                    break;  // Caps Lock states a lock, not a held key
                if (event.keyDown) {
                    keys.insert(event.virtualKeyCode);
                } else {
                    keys.erase(event.virtualKeyCode);
                }
                break;
            case SyntheticEvent::Type::leftMouseDown:
                button = true;
                break;
            case SyntheticEvent::Type::leftMouseUp:
                button = false;
                break;
            default:
                break;
        }
    }
};

InputEvent randomEvent(std::mt19937& random) {
    static constexpr std::uint16_t usages[] = {4,   5,   30,  40,  44,  57, 79, 225,
                                               226, 227, 229, 230, 231, 58, 224};
    static constexpr std::uint32_t modifierSets[] = {
        0, shift, option, capsLock, shift | option, command, command | capsLock, shift | capsLock};
    std::uniform_int_distribution<int> pick(0, 99);
    const int kind = pick(random);
    const auto modifiers =
        Flags{modifierSets[static_cast<std::size_t>(pick(random)) % std::size(modifierSets)]};
    const bool pressed = pick(random) < 55;
    if (kind < 50) {
        return Key{usages[static_cast<std::size_t>(pick(random)) % std::size(usages)], pressed, modifiers,
                   std::nullopt};
    }
    if (kind < 65)
        return Key{0, pressed, modifiers, pick(random) < 50 ? "aZ" : "\xC3\xA9!"};
    if (kind < 80) {
        return InputEvent::MouseButton{InputEvent::MouseButtonType::left,
                                       pressed,
                                       double(pick(random)),
                                       double(pick(random)),
                                       modifiers,
                                       false,
                                       std::nullopt};
    }
    if (kind < 90)
        return InputEvent::MouseMove{double(pick(random)), double(pick(random)), modifiers};
    const auto phase = static_cast<InputEvent::Scroll::Phase>(pick(random) % 11);
    return InputEvent::Scroll{pick(random) / 10.0, -pick(random) / 7.0, 1, 1, modifiers, phase,
                              pick(random) < 50,   std::nullopt};
}

// Random input followed by a reset never leaves a key or the button held, and every event carries
// the marker.
TEST(LockedInputInjectorModelTest, AResetAlwaysReleasesEverything) {
    const std::uint32_t seed = 20261212;
    std::mt19937 random(seed);
    for (int round = 0; round < 200; ++round) {
        TestInputRules rules;
        platform::RecordingEventPoster poster;
        platform::FakeKeyboardLayoutSource layouts;
        layouts.layout = std::make_shared<platform::FakeKeyboardLayout>(platform::FakeKeyboardLayout::Table{
            {{0, platform::KeyLevel::base}, "a"}, {{6, platform::KeyLevel::shift}, "Z"}});
        auto owned = std::make_unique<ManualSerialQueue>();
        auto* queue = owned.get();
        LockedInputInjector injector(std::move(owned), poster, rules, TextKeyLayoutCache::create(layouts),
                                     [] { return 0.0; });
        HeldState held;
        const int count = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i)
            injector.submit(randomEvent(random), std::nullopt);
        queue->runAll();
        injector.resetInputState();
        queue->runAll();
        for (const auto& event : poster.events) {
            held.apply(event);
            ASSERT_EQ(event.sourceUserData, LockedInputInjector::ownEventMarker) << "seed " << seed;
        }
        EXPECT_TRUE(held.keys.empty())
            << "seed " << seed << " round " << round << " holds " << *held.keys.begin();
        EXPECT_FALSE(held.button) << "seed " << seed << " round " << round;
    }
}

}  // namespace
}  // namespace feradin
