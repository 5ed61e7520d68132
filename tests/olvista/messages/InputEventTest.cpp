/*
 * Checks how InputEvent splits scroll events into pieces, which errors it reports when splitting
 * fails, its derived properties, how it applies pointer modifiers, how it compares doubles for
 * equality, and how it encodes and decodes JSON. The scroll helper fixes every field except the
 * deltas and the phase, so expectPieces can confirm those fields reach every piece unchanged. The
 * cases give the input, the event limit passed to splittingScrollEvents and the pieces or error
 * code expected back. The table loops call SCOPED_TRACE, so a failure names the case that caused
 * it.
 */
#include <gtest/gtest.h>

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cmath>
#include <limits>

#include "olvista/messages/InputEvent.hpp"

namespace olvista {
namespace {

using Phase = InputEvent::Scroll::Phase;
using SplitCode = InputEvent::ScrollSplittingError::Code;

// The position, the option modifier and both flags are fixed here so that expectPieces can compare
// each piece against these same literals. Only the deltas and the phase vary from case to case.
InputEvent scroll(double deltaX, double deltaY, Phase phase = Phase::changed) {
    return InputEvent::Scroll{.deltaX = deltaX,
                              .deltaY = deltaY,
                              .x = 5,
                              .y = 6,
                              .modifiers = {InputEvent::ModifierFlags::option},
                              .phase = phase,
                              .isContinuous = true,
                              .isDirectionInvertedFromDevice = true};
}

InputEvent move(double x = 1, double y = 2) {
    return InputEvent::MouseMove{.x = x, .y = y};
}

// Holds the values one output scroll must carry: its two deltas and its phase.
struct Piece {
    double deltaX;
    double deltaY;
    Phase phase;
};

void expectPieces(const std::vector<InputEvent>& output, const std::vector<Piece>& expected) {
    // The ASSERT stops the check before the loop can index past the end of a shorter output.
    ASSERT_EQ(output.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(index);
        const auto* piece = output[index].getIf<InputEvent::Scroll>();
        // Every output must be a Scroll. The ASSERT returns before the null pointer is
        // dereferenced below.
        ASSERT_NE(piece, nullptr);
        EXPECT_EQ(piece->deltaX, expected[index].deltaX);
        EXPECT_EQ(piece->deltaY, expected[index].deltaY);
        EXPECT_EQ(piece->phase, expected[index].phase);
        // Everything but the deltas and the phase is carried over from the input scroll.
        EXPECT_EQ(piece->x, 5);
        EXPECT_EQ(piece->y, 6);
        EXPECT_EQ(piece->modifiers.rawValue, InputEvent::ModifierFlags::option);
        EXPECT_TRUE(piece->isContinuous);
        // The field is an optional, so comparing against an engaged true also fails when the piece
        // has no value.
        EXPECT_EQ(piece->isDirectionInvertedFromDevice, std::optional<bool>(true));
    }
}

// maximumEventCount caps the total number of output events, but the split can return fewer, as the
// beginning case shows.
struct SplitExample {
    const char* name;
    InputEvent input;
    std::int64_t maximumEventCount;
    std::vector<Piece> expected;
};

// Traced for 450, -90: the larger axis is 450, so there are ceil(450/200) = 3 pieces. Each full
// piece takes 200 on the leading axis and scales the other by the same ratio, -90 × 200/450 = -40,
// leaving 50 and -10 for the last piece. Began, mayBegin and momentumBegan stay on the first
// piece. Ended and momentumCancelled move to the last piece. Pieces in between become changed or
// momentumChanged. Stationary and none are copied onto every piece.
TEST(InputEventScrollSplitting, SplitsIntoPiecesOfAtMostTwoHundredPoints) {
    const SplitExample examples[] = {
        {"ending moves to the last piece",
         scroll(450, -90, Phase::ended),
         3,
         {{200, -40, Phase::changed}, {200, -40, Phase::changed}, {50, -10, Phase::ended}}},
        {"beginning stays on the first piece",
         scroll(-400, 0, Phase::began),
         4,
         {{-200, 0, Phase::began}, {-200, 0, Phase::changed}}},
        {"exactly two hundred is kept", scroll(200, -200), 1, {{200, -200, Phase::changed}}},
        {"just over two hundred splits",
         scroll(0, 200.5),
         2,
         {{0, 200, Phase::changed}, {0, 0.5, Phase::changed}}},
        {"ties lead with the horizontal axis",
         scroll(300, -300),
         2,
         {{200, -200, Phase::changed}, {100, -100, Phase::changed}}},
        {"vertical axis leads when larger",
         scroll(100, 400, Phase::mayBegin),
         2,
         {{50, 200, Phase::mayBegin}, {50, 200, Phase::changed}}},
        {"momentum beginning",
         scroll(500, 0, Phase::momentumBegan),
         3,
         {{200, 0, Phase::momentumBegan},
          {200, 0, Phase::momentumChanged},
          {100, 0, Phase::momentumChanged}}},
        {"momentum ending",
         scroll(0, -500, Phase::momentumCancelled),
         3,
         {{0, -200, Phase::momentumChanged},
          {0, -200, Phase::momentumChanged},
          {0, -100, Phase::momentumCancelled}}},
        {"stationary keeps its phase",
         scroll(401, 0, Phase::stationary),
         3,
         {{200, 0, Phase::stationary}, {200, 0, Phase::stationary}, {1, 0, Phase::stationary}}},
        {"none keeps its phase",
         scroll(250, 0, Phase::none),
         2,
         {{200, 0, Phase::none}, {50, 0, Phase::none}}},
    };
    for (const auto& example : examples) {
        SCOPED_TRACE(example.name);
        // A one-element array wraps the single input, because the function takes a sequence of
        // events.
        const InputEvent events[] = {example.input};
        expectPieces(InputEvent::splittingScrollEvents(events, example.maximumEventCount), example.expected);
    }
}

// Events that are not scrolls are passed through unchanged and in their original order. The
// 400-point scroll becomes two 200-point pieces at its own position, which brings the output to 5
// events, exactly the limit.
TEST(InputEventScrollSplitting, KeepsOtherEventsInOrder) {
    const InputEvent events[] = {move(1, 1), scroll(400, 0), InputEvent::SystemAction::mute, move(2, 2)};
    const auto output = InputEvent::splittingScrollEvents(events, 5);
    ASSERT_EQ(output.size(), 5u);
    EXPECT_EQ(output[0], events[0]);
    EXPECT_EQ(output[1].getIf<InputEvent::Scroll>()->deltaX, 200);
    EXPECT_EQ(output[2].getIf<InputEvent::Scroll>()->deltaX, 200);
    EXPECT_EQ(output[3], events[2]);
    EXPECT_EQ(output[4], events[3]);
}

TEST(InputEventScrollSplitting, RefusesWhatItCannotSplit) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The deltas are finite but x is infinite, so this case shows that the validity check also
    // covers position.
    auto atInfinity = scroll(1, 1);
    std::get<InputEvent::Scroll>(atInfinity.payload).x = infinity;
    struct Case {
        const char* name;
        std::vector<InputEvent> events;
        std::int64_t maximumEventCount;
        SplitCode expected;
    };
    // Counting slots: a 400 scroll takes 2 pieces and fills a limit of 2, which leaves no slot for
    // the move. A move plus 601 needs 1 + ceil(601/200) = 5 slots, more than 4. A NaN delta is
    // invalid even though it would need only one piece. A delta of 1e300 is finite, so it reports
    // the limit error, not invalidScroll.
    const Case cases[] = {
        {"NaN delta, even a small one", {scroll(nan, 0)}, 5, SplitCode::invalidScroll},
        {"infinite delta", {scroll(-infinity, 0)}, 5, SplitCode::invalidScroll},
        {"infinite position", {atInfinity}, 5, SplitCode::invalidScroll},
        {"the move after a split finds no room", {scroll(400, 0), move()}, 2, SplitCode::eventLimitExceeded},
        {"fewer slots than input events", {move(), move(), move()}, 2, SplitCode::eventLimitExceeded},
        {"negative maximum", {}, -1, SplitCode::eventLimitExceeded},
        {"too many pieces for the room left", {move(), scroll(601, 0)}, 4, SplitCode::eventLimitExceeded},
        {"huge delta fails before splitting", {scroll(1e300, 0)}, 1000, SplitCode::eventLimitExceeded},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Only ScrollSplittingError is caught. Any other exception escapes and fails the test, and
        // a call that throws nothing reaches ADD_FAILURE.
        try {
            InputEvent::splittingScrollEvents(testCase.events, testCase.maximumEventCount);
            ADD_FAILURE() << "expected a failure";
        } catch (const InputEvent::ScrollSplittingError& error) {
            EXPECT_EQ(error.code, testCase.expected);
        }
    }
    // 2 pieces plus the move need exactly 3 slots, so the limit itself is allowed.
    const std::vector<InputEvent> fits{scroll(400, 0), move()};
    EXPECT_EQ(InputEvent::splittingScrollEvents(fits, 3).size(), 3u);
    // Empty input with a limit of zero succeeds, while the negative limit above fails even with no
    // events.
    EXPECT_TRUE(InputEvent::splittingScrollEvents({}, 0).empty());
}

// Properties over a spread of deltas: pieces sum to the input, point the same way, never exceed
// the maximum magnitude, and only the last may be shorter than it.
TEST(InputEventScrollSplitting, PiecesAddUpAndStayWithinTheMagnitude) {
    // The grid includes zero and the exact 200 boundary on both signs. The limit of 100 is well
    // above the largest count: 4000.25 needs 21 pieces.
    for (double deltaX : {-1234.5, -200.0, 0.0, 17.0, 999.0, 4000.25}) {
        for (double deltaY : {-3000.0, -0.5, 0.0, 200.0, 650.0}) {
            SCOPED_TRACE(testing::Message() << deltaX << ", " << deltaY);
            const InputEvent events[] = {scroll(deltaX, deltaY, Phase::ended)};
            const auto output = InputEvent::splittingScrollEvents(events, 100);
            double sumX = 0;
            double sumY = 0;
            for (std::size_t index = 0; index < output.size(); ++index) {
                const auto& piece = std::get<InputEvent::Scroll>(output[index].payload);
                const double magnitude = std::max(std::fabs(piece.deltaX), std::fabs(piece.deltaY));
                EXPECT_LE(magnitude, 200.0);
                // Every piece except the last must use the full 200 on its leading axis.
                if (index + 1 < output.size()) {
                    EXPECT_EQ(magnitude, 200.0);
                }
                // A product that is not negative means the piece has the input's sign or is zero
                // on that axis.
                EXPECT_GE(piece.deltaX * deltaX, 0.0);
                EXPECT_GE(piece.deltaY * deltaY, 0.0);
                EXPECT_EQ(piece.phase, index + 1 == output.size() ? Phase::ended : Phase::changed);
                sumX += piece.deltaX;
                sumY += piece.deltaY;
            }
            // The tolerance allows for rounding in the scaled axis, whose pieces are fractions of
            // the input.
            EXPECT_NEAR(sumX, deltaX, 1e-9);
            EXPECT_NEAR(sumY, deltaY, 1e-9);
            // Expected count: ceil(larger magnitude / 200), but at least 1, so 0, 0 still gives
            // one piece. For example, 4000.25 / 200 = 20.00125 gives 21, and 3000 / 200 = 15 gives
            // 15.
            EXPECT_EQ(output.size(),
                      std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(
                                                   std::max(std::fabs(deltaX), std::fabs(deltaY)) / 200.0))));
        }
    }
}

// In these cases, releasesInputState is true only for a button up, a key up, a momentumEnded
// scroll and a cancelled magnify. Among these cases, requiresReliableDelivery is false only for a
// mouse move.
TEST(InputEvent, DerivedProperties) {
    const InputEvent::Key keyUp{.keyCode = 12, .pressed = false};
    const InputEvent::MouseButton buttonDown{.button = InputEvent::MouseButtonType::left, .pressed = true};
    struct Case {
        const char* name;
        InputEvent event;
        bool releases;
        bool reliable;
    };
    const Case cases[] = {
        {"move", move(), false, false},
        {"button down", buttonDown, false, true},
        {"button up", InputEvent::MouseButton{.pressed = false}, true, true},
        {"scroll changed", scroll(1, 1, Phase::changed), false, true},
        {"scroll momentum ended", scroll(1, 1, Phase::momentumEnded), true, true},
        {"magnify began", InputEvent::Magnify{.phase = InputEvent::Magnify::Phase::began}, false, true},
        {"magnify cancelled", InputEvent::Magnify{.phase = InputEvent::Magnify::Phase::cancelled}, true,
         true},
        {"key down", InputEvent::Key{.pressed = true}, false, true},
        {"key up", keyUp, true, true},
        {"system action", InputEvent::SystemAction::playPause, false, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(testCase.event.releasesInputState(), testCase.releases);
        EXPECT_EQ(testCase.event.requiresReliableDelivery(), testCase.reliable);
    }
}

// The key's own modifiers of 1 survive, so key and system-action events are returned unchanged. A
// scroll differs from the original only in its modifiers, and a move takes the given modifiers.
TEST(InputEvent, ApplyingPointerModifiersTouchesOnlyPointerEvents) {
    const InputEvent::ModifierFlags command{InputEvent::ModifierFlags::command};
    const InputEvent key =
        InputEvent::Key{.keyCode = 4, .pressed = true, .modifiers = {1}, .characters = "h"};
    EXPECT_EQ(key.applyingPointerModifiers(command), key);
    const InputEvent action = InputEvent::SystemAction::mute;
    EXPECT_EQ(action.applyingPointerModifiers(command), action);

    const auto original = scroll(3, 4);
    auto expected = original;
    std::get<InputEvent::Scroll>(expected.payload).modifiers = command;
    EXPECT_EQ(original.applyingPointerModifiers(command), expected);
    EXPECT_EQ(std::get<InputEvent::MouseMove>(move().applyingPointerModifiers(command).payload).modifiers,
              command);
}

TEST(InputEvent, EqualityComparesDoublesNumerically) {
    const auto nanMove = move(std::numeric_limits<double>::quiet_NaN(), 0);
    EXPECT_NE(nanMove, nanMove);
    EXPECT_EQ(move(0.0, 1), move(-0.0, 1));
    EXPECT_NE(InputEvent(InputEvent::Key{.characters = std::nullopt}),
              InputEvent(InputEvent::Key{.characters = ""}));
}

}  // namespace
}  // namespace olvista

namespace olvista {
namespace {

// Edge values that must survive a round trip: every modifier bit set, a click count of -1, a delta
// of 1e300, key code 65535, and an explicitly false optional flag.
TEST(InputEventJson, RoundTripsEveryCase) {
    const InputEvent events[] = {
        InputEvent::MouseMove{.x = 1.5, .y = -2, .modifiers = {0xFFFFFFFF}},
        InputEvent::MouseButton{.button = InputEvent::MouseButtonType::middle,
                                .pressed = true,
                                .x = 3,
                                .y = 4,
                                .dismissesContextMenu = true,
                                .clickCount = -1},
        InputEvent::Scroll{
            .deltaX = 1e300, .phase = Phase::momentumCancelled, .isDirectionInvertedFromDevice = false},
        InputEvent::Magnify{.magnificationDelta = -0.5, .phase = InputEvent::Magnify::Phase::ended},
        InputEvent::Key{.keyCode = 65535, .pressed = false, .characters = "\xF0\x9F\x98\x80"},
        InputEvent::SystemAction::brightnessDown,
    };
    for (const auto& event : events) {
        const auto text = encodeJson(event);
        SCOPED_TRACE(text);
        EXPECT_EQ(decodeJson<InputEvent>(text), event);
    }
    // In these expected strings, keys are written in alphabetical order and whole-valued doubles
    // carry ".0". A system action's data is a bare string.
    EXPECT_EQ(encodeJson(InputEvent(InputEvent::SystemAction::volumeUp)),
              R"({"data":"volumeUp","type":"systemAction"})");
    EXPECT_EQ(encodeJson(InputEvent(InputEvent::MouseMove{.x = 1, .y = 2})),
              R"({"data":{"modifiers":0,"x":1.0,"y":2.0},"type":"mouseMove"})");
}

TEST(InputEventJson, DecodingRules) {
    using Code = DecodingError::Code;
    // Decoding accepts keys in any order, so "type" may come before "data".
    EXPECT_EQ(decodeJson<InputEvent>(std::string_view(R"({"type":"systemAction","data":"mute"})")),
              InputEvent(InputEvent::SystemAction::mute));
    // An unknown "extra" key is ignored, and a missing clickCount decodes to an empty optional.
    const auto button = decodeJson<InputEvent>(std::string_view(
        R"({"type":"mouseButton","data":{"button":"left","pressed":true,"x":1,"y":2,"modifiers":0,"dismissesContextMenu":false,"extra":1}})"));
    EXPECT_EQ(std::get<InputEvent::MouseButton>(button.payload).clickCount, std::nullopt);
    struct Case {
        const char* text;
        Code code;
    };
    // Case names are matched exactly ("Mute", "Began"). A missing required key gives keyNotFound.
    // A value of the wrong JSON type gives typeMismatch. A value of the right type that is out of
    // range or unknown gives dataCorrupted, as with key code 65536, modifiers -1 and the type
    // "swipe".
    const Case cases[] = {
        {R"({"type":"systemAction","data":"Mute"})", Code::dataCorrupted},
        {R"({"type":"mouseButton","data":{"button":"left","pressed":true,"x":1,"y":2,"modifiers":0}})",
         Code::keyNotFound},
        {R"({"type":"mouseButton","data":{"button":"thumb","pressed":true,"x":1,"y":2,"modifiers":0,"dismissesContextMenu":false}})",
         Code::dataCorrupted},
        {R"({"type":"scroll","data":{"deltaX":1,"deltaY":1,"x":1,"y":1,"modifiers":0,"phase":"Began","isContinuous":true}})",
         Code::dataCorrupted},
        {R"({"type":"key","data":{"keyCode":65536,"pressed":true,"modifiers":0}})", Code::dataCorrupted},
        {R"({"type":"key","data":{"keyCode":1,"pressed":1,"modifiers":0}})", Code::typeMismatch},
        {R"({"type":"mouseMove","data":{"x":"1","y":2,"modifiers":0}})", Code::typeMismatch},
        {R"({"type":"mouseMove","data":{"x":1,"y":2,"modifiers":-1}})", Code::dataCorrupted},
        {R"({"type":"swipe","data":{}})", Code::dataCorrupted},
        {R"({"data":{}})", Code::keyNotFound},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        try {
            decodeJson<InputEvent>(std::string_view(testCase.text));
            ADD_FAILURE() << "expected a decoding error";
        } catch (const DecodingError& error) {
            // Streaming what() puts the decoder's message into the failure output.
            EXPECT_EQ(error.code, testCase.code) << error.what();
        }
    }
}

}  // namespace
}  // namespace olvista
