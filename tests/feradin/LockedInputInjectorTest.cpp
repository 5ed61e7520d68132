#include <gtest/gtest.h>

#include "InputTestSupport.hpp"
#include "feradin/LockedInputInjector.hpp"
#include "tests/fakes/FakeKeyboardLayout.hpp"
#include "tests/fakes/ManualSerialQueue.hpp"
#include "tests/fakes/RecordingEventPoster.hpp"

namespace feradin {
namespace {

using namespace feradin::testing;
using platform::SyntheticEvent;
using Type = SyntheticEvent::Type;
using Phase = InputEvent::Scroll::Phase;
using Events = std::vector<SyntheticEvent>;

constexpr std::int64_t marker = LockedInputInjector::ownEventMarker;

struct InjectorFixture {
    explicit InjectorFixture(platform::FakeKeyboardLayout::Table table = {}) {
        layoutSource.layout = std::make_shared<platform::FakeKeyboardLayout>(std::move(table));
        auto owned = std::make_unique<ManualSerialQueue>();
        queue = owned.get();
        injector = std::make_unique<LockedInputInjector>(std::move(owned), poster, rules,
                                                         TextKeyLayoutCache::create(layoutSource),
                                                         [this] { return uptime; });
    }

    Events run(const std::vector<InputEvent>& events) {
        for (const auto& event : events)
            injector->submit(event, std::nullopt);
        queue->runAll();
        return poster.take();
    }
    Events reset() {
        injector->resetInputState();
        queue->runAll();
        return poster.take();
    }

    TestInputRules rules;
    platform::RecordingEventPoster poster;
    platform::FakeKeyboardLayoutSource layoutSource;
    double uptime = 100;
    ManualSerialQueue* queue = nullptr;
    std::unique_ptr<LockedInputInjector> injector;
};

InputEvent move(double x, double y, std::uint32_t modifiers = 0) {
    return InputEvent::MouseMove{x, y, Flags{modifiers}};
}
InputEvent button(bool pressed, double x, double y, std::optional<std::int64_t> clickCount = std::nullopt,
                  InputEvent::MouseButtonType which = InputEvent::MouseButtonType::left) {
    return InputEvent::MouseButton{which, pressed, x, y, {}, false, clickCount};
}
InputEvent scroll(double dx, double dy, Phase phase, bool continuous, double x = 5, double y = 6) {
    return InputEvent::Scroll{dx, dy, x, y, {}, phase, continuous, std::nullopt};
}
InputEvent keyEvent(std::uint16_t usage, bool pressed, std::uint32_t modifiers = 0,
                    std::optional<std::string> text = std::nullopt) {
    return key(usage, pressed, modifiers, std::move(text));
}

SyntheticEvent pointer(Type type, double x, double y, std::int64_t clickState, std::uint64_t flags = 0) {
    SyntheticEvent e;
    e.type = type;
    e.x = x;
    e.y = y;
    e.clickState = clickState;
    e.flags = flags;
    e.sourceUserData = marker;
    return e;
}

SyntheticEvent wheel(bool continuous, std::int32_t vertical, std::int32_t horizontal,
                     std::int64_t scrollPhase, std::int64_t momentumPhase, double fixedY = 0,
                     double fixedX = 0) {
    SyntheticEvent e;
    e.type = Type::scrollWheel;
    e.x = 5;
    e.y = 6;
    e.scrollUnit = continuous ? SyntheticEvent::ScrollUnit::pixel : SyntheticEvent::ScrollUnit::line;
    e.isContinuous = continuous ? 1 : 0;
    e.wheel1 = vertical;
    e.wheel2 = horizontal;
    e.fixedPtDeltaAxis1 = fixedY;
    e.fixedPtDeltaAxis2 = fixedX;
    e.scrollPhase = scrollPhase;
    e.momentumPhase = momentumPhase;
    e.sourceUserData = marker;
    return e;
}

// A keyboard event as the key mapping builds it, marked.
SyntheticEvent keyboard(std::uint16_t vk, bool keyDown, std::uint32_t modifiers = 0,
                        std::optional<std::string> text = std::nullopt, std::set<std::uint16_t> held = {}) {
    auto e = KeyMapping::makeKeyboardEvent(vk, keyDown, Flags{modifiers}, text, held);
    e.sourceUserData = marker;
    return e;
}

TEST(LockedInputInjectorTest, LeftButtonPressDragReleaseAndMove) {
    InjectorFixture f;
    EXPECT_EQ(f.run({button(true, 10, 20), move(11, 21), button(false, 11, 21), move(12, 22)}),
              (Events{pointer(Type::leftMouseDown, 10, 20, 1), pointer(Type::leftMouseDragged, 11, 21, 1),
                      pointer(Type::leftMouseUp, 11, 21, 1), pointer(Type::mouseMoved, 12, 22, 0)}));
}

TEST(LockedInputInjectorTest, QuickPressesCountUpAndModifiersReachPointerEvents) {
    InjectorFixture f;
    f.run({button(true, 10, 10), button(false, 10, 10)});
    f.uptime += 0.2;
    const auto events = f.run({button(true, 10, 10), move(10, 10, shift)});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].clickState, 2);
    EXPECT_EQ(events[1], pointer(Type::leftMouseDragged, 10, 10, 2, 0x20000));
}

TEST(LockedInputInjectorTest, RefusedEventsAreDropped) {
    InjectorFixture f;
    EXPECT_TRUE(f.run({button(true, 1, 1, std::nullopt, InputEvent::MouseButtonType::right),
                       InputEvent(InputEvent::Magnify{}), InputEvent(InputEvent::SystemAction::mute),
                       keyEvent(58, true), keyEvent(4, true, control)})
                    .empty());
}

TEST(LockedInputInjectorTest, ResetReleasesHeldButtonAtLastPositionAndOtherwisePostsNothing) {
    InjectorFixture f;
    EXPECT_TRUE(f.reset().empty());
    f.run({button(true, 10, 20), move(30, 40)});
    EXPECT_EQ(f.reset(), (Events{pointer(Type::leftMouseUp, 30, 40, 1)}));
    EXPECT_TRUE(f.reset().empty());
}

TEST(LockedInputInjectorTest, ScrollStreams) {
    const struct {
        const char* name;
        std::vector<InputEvent> input;
        Events output;
    } cases[] = {
        {"fractional lines carry over",
         {scroll(0, 0.4, Phase::none, false), scroll(0, 0.4, Phase::none, false),
          scroll(0, 0.4, Phase::none, false)},
         {wheel(false, 0, 0, 0, 0, 0.4), wheel(false, 0, 0, 0, 0, 0.4), wheel(false, 1, 0, 0, 0, 0.4)}},
        {"half pixels wait for a whole one",
         {scroll(0, 0.5, Phase::changed, true), scroll(0, 0.5, Phase::changed, true)},
         {wheel(true, 1, 0, 2, 0)}},
        {"began resets remainders and posts without movement",
         {scroll(0.7, 0, Phase::changed, true), scroll(0, 0, Phase::began, true)},
         {wheel(true, 0, 0, 1, 0)}},
        {"zero line event with phase none posts nothing", {scroll(0, 0, Phase::none, false)}, {}},
        {"negative deltas truncate toward zero",
         {scroll(-1.5, -2.5, Phase::none, false), scroll(-0.5, -0.5, Phase::none, false)},
         {wheel(false, -2, -1, 0, 0, -2.5, -1.5), wheel(false, -1, -1, 0, 0, -0.5, -0.5)}},
        {"a change of units drops the remainder",
         {scroll(0, 0.6, Phase::none, false), scroll(0, 0.6, Phase::changed, true)},
         {wheel(false, 0, 0, 0, 0, 0.6)}},
        {"ended posts and clears the remainder",
         {scroll(0, 0.5, Phase::changed, true), scroll(0, 0, Phase::ended, true),
          scroll(0, 0.5, Phase::changed, true)},
         {wheel(true, 0, 0, 4, 0)}},
    };
    for (const auto& c : cases) {
        InjectorFixture f;
        EXPECT_EQ(f.run(c.input), c.output) << c.name;
    }
}

TEST(LockedInputInjectorTest, ResetEndsTheActiveScrollGesture) {
    InjectorFixture f;
    f.run({scroll(0, 3, Phase::began, true), scroll(0, 2, Phase::momentumBegan, true)});
    EXPECT_EQ(f.reset(), (Events{wheel(true, 0, 0, 0, 3)}));
    EXPECT_TRUE(f.reset().empty());

    f.run({scroll(0, 3, Phase::changed, false)});
    EXPECT_EQ(f.reset(), (Events{wheel(false, 0, 0, 8, 0)}));
}

TEST(LockedInputInjectorTest, CommandAReleasesHeldKeysThenTypesControlledA) {
    InjectorFixture f;
    f.run({keyEvent(5, true)});  // b held
    const auto events =
        f.run({keyEvent(4, true, command | capsLock), keyEvent(4, false, command | capsLock)});
    EXPECT_EQ(events, (Events{keyboard(11, false), keyboard(57, true, capsLock),
                              keyboard(55, true, command | capsLock, std::nullopt, {55}),
                              keyboard(0, true, command | capsLock, std::nullopt, {55}),
                              keyboard(0, false, command | capsLock, std::nullopt, {55}),
                              keyboard(55, false, capsLock)}));
    EXPECT_TRUE(f.run({keyEvent(227, true, command), keyEvent(227, false, command)}).empty());
}

TEST(LockedInputInjectorTest, TextUsesLayoutKeysAndUnicodeForMissingCharacters) {
    InjectorFixture f({{{0, platform::KeyLevel::base}, "a"}, {{0, platform::KeyLevel::shift}, "A"}});
    const auto events = f.run({keyEvent(0, true, 0, "aA\xC3\xA9"), keyEvent(0, false, 0, "aA\xC3\xA9")});
    EXPECT_EQ(events,
              (Events{keyboard(57, false), keyboard(0, true, 0, "a"), keyboard(0, false, 0, "a"),
                      keyboard(56, true, shift, std::nullopt, {56}), keyboard(0, true, shift, "A", {56}),
                      keyboard(0, false, shift, "A", {56}), keyboard(56, false),
                      keyboard(0, true, 0, "\xC3\xA9"), keyboard(0, false, 0, "\xC3\xA9")}));
    for (const auto& e : events)
        EXPECT_EQ(e.sourceUserData, marker);
}

TEST(LockedInputInjectorTest, SingleCharacterWithModifiersUsesTheFallbackKey) {
    InjectorFixture f;
    // Option with text is not plain text: the character goes through the fallback table.
    const auto events = f.run({keyEvent(0, true, option, "E"), keyEvent(0, false, option, "E")});
    EXPECT_EQ(events, (Events{keyboard(57, false), keyboard(58, true, option, std::nullopt, {58}),
                              keyboard(14, true, option, std::nullopt, {58}),
                              keyboard(14, false, option, std::nullopt, {58}), keyboard(58, false)}));
}

TEST(LockedInputInjectorTest, ResetReleasesHeldKeysAndModifiersOnce) {
    InjectorFixture f;
    f.run({keyEvent(230, true, option), keyEvent(4, true, option | shift)});
    EXPECT_EQ(f.reset(), (Events{keyboard(0, false, option, std::nullopt, {56, 61}), keyboard(56, false),
                                 keyboard(61, false)}));
    EXPECT_TRUE(f.reset().empty());
}

TEST(LockedInputInjectorTest, FullQueueDropsPressesAndSchedulesOneEmergencyRelease) {
    InjectorFixture f;
    f.run({button(true, 1, 1)});
    for (int i = 0; i < 64; ++i)
        f.injector->submit(move(i, i), std::nullopt);
    EXPECT_EQ(f.queue->pending(), 64u);

    f.injector->submit(keyEvent(4, true), std::nullopt);    // dropped
    f.injector->submit(keyEvent(4, false), std::nullopt);   // schedules the emergency release
    f.injector->submit(button(false, 1, 1), std::nullopt);  // dropped: one is already scheduled
    EXPECT_EQ(f.queue->pending(), 65u);

    f.queue->runAll();
    const auto events = f.poster.take();
    ASSERT_EQ(events.size(), 65u);
    EXPECT_EQ(events[63], pointer(Type::leftMouseDragged, 63, 63, 1));
    EXPECT_EQ(events[64], pointer(Type::leftMouseUp, 63, 63, 1));

    // Once it has run and the queue drained, a release is admitted normally again.
    EXPECT_TRUE(f.run({button(false, 2, 2)}).size() == 1);
}

TEST(LockedInputInjectorTest, EmergencyReleaseCanBeScheduledAgainAfterItRan) {
    InjectorFixture f;
    for (int i = 0; i < 64; ++i)
        f.injector->submit(move(i, i), std::nullopt);
    f.injector->submit(keyEvent(4, false), std::nullopt);
    EXPECT_EQ(f.queue->pending(), 65u);
    for (int i = 0; i < 65; ++i)
        f.queue->runOne();
    for (int i = 0; i < 64; ++i)
        f.injector->submit(move(i, i), std::nullopt);
    f.injector->submit(keyEvent(4, false), std::nullopt);
    EXPECT_EQ(f.queue->pending(), 65u);
}

TEST(LockedInputInjectorTest, RunsOnItsOwnThread) {
    TestInputRules rules;
    platform::RecordingEventPoster poster;
    {
        LockedInputInjector injector(std::make_unique<ThreadSerialQueue>(LockedInputInjector::queueLabel),
                                     poster, rules, nullptr, [] { return 0.0; });
        injector.submit(move(1, 2), std::nullopt);
        injector.submit(keyEvent(0, true, 0, "x"), std::nullopt);
    }  // destruction finishes the queued work
    ASSERT_EQ(poster.events.size(), 4u);
    EXPECT_EQ(poster.events[0], pointer(Type::mouseMoved, 1, 2, 0));
    EXPECT_EQ(poster.events[2], keyboard(0, true, 0, "x"));
}

}  // namespace
}  // namespace feradin
