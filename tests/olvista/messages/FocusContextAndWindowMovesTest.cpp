/*
 * Tests focus-context payloads and focused-window gestures. It covers the JSON form of
 * FocusContext and related types, the rules validate() enforces on moves and resizes, and how
 * appendCoalescingChanges merges queued gesture steps. Rule cases start from the shared samples
 * and change one or two fields, so each failure points at a single rule. The coalescing tests
 * trace a queue step by step to show which entries are replaced and which are appended.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "olvista/messages/ControlMessage.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"
#include "tests/olvista/messages/FeatureFamilySamples.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

namespace samples = testing::samples;
using control_message::FocusedWindowMove;
using control_message::FocusedWindowResize;
using Code = ControlMessageValidationError::Code;
using testing::expectError;
using testing::passes;
using testing::wire;
using WireCode = ProtocolWireValidationError::Code;

TEST(FocusContext, CarriesWhatTheHostSaysWithoutLimits) {
    // Only the required keys are given. Optional members decode as absent, and encoding leaves
    // them out, giving back exactly the input text.
    const auto minimal =
        decodeJson<FocusContext>(R"({"bundleIdentifier":"b","localizedName":"n","processIdentifier":-1})");
    EXPECT_EQ(minimal,
              (FocusContext{.bundleIdentifier = "b", .localizedName = "n", .processIdentifier = -1}));
    EXPECT_EQ(encodeJson(minimal), R"({"bundleIdentifier":"b","localizedName":"n","processIdentifier":-1})");
    // 2147483648 is one more than the largest 32-bit signed value, so it is refused, while -1 was
    // accepted above.
    expectError(DecodingError::Code::dataCorrupted, [] {
        decodeJson<FocusContext>(
            R"({"bundleIdentifier":"b","localizedName":"n","processIdentifier":2147483648})");
    });

    // A null member decodes as absent, and an explicit false decodes as present-and-false. The two
    // are kept apart, so the decoded values are not equal.
    const auto unknown = decodeJson<FocusContext>(
        R"({"bundleIdentifier":"b","localizedName":"n","processIdentifier":1,"isFocusedWindowMovable":null})");
    const auto refused = decodeJson<FocusContext>(
        R"({"bundleIdentifier":"b","localizedName":"n","processIdentifier":1,"isFocusedWindowMovable":false})");
    EXPECT_FALSE(unknown.isFocusedWindowMovable);
    EXPECT_EQ(refused.isFocusedWindowMovable, false);
    EXPECT_NE(unknown, refused);

    // The large sample has 10,000 applications and an icon of 3,000,001 bytes. Its focused
    // identifier matches no application, and its viewport has an empty display identifier and
    // out-of-range numbers. It still passes the wire check and round-trips unchanged.
    auto large = samples::focusContext();
    large.applicationListUpdate->applications.assign(10'000, samples::application());
    large.applicationListUpdate->applications[0].iconPNGData = std::vector<std::uint8_t>(3'000'001);
    large.applicationListUpdate->focusedApplicationIdentifier = samples::gestureIdentifier;
    large.viewportTarget =
        RemoteDisplayViewportTarget{.displayIdentifier = "", .normalizedX = 7.5, .normalizedWidth = -3};
    const auto message = ControlMessage::make<ControlMessageKind::focusContextChanged>(large);
    EXPECT_NO_THROW(message.validateForWire(false));
    EXPECT_EQ(decodeJson<ControlMessage>(encodeJson(message)), message);

    // An absent icon and an empty icon compare unequal, and the empty one survives a round trip as
    // present.
    auto withoutIcon = samples::application();
    withoutIcon.iconPNGData.reset();
    auto withEmptyIcon = samples::application();
    withEmptyIcon.iconPNGData = std::vector<std::uint8_t>{};
    EXPECT_NE(withoutIcon, withEmptyIcon);
    EXPECT_EQ(decodeJson<RemoteApplicationItem>(encodeJson(withEmptyIcon)), withEmptyIcon);

    // Encoding refuses a NaN coordinate by throwing EncodingError, even though validation accepted
    // the other out-of-range values.
    large.viewportTarget->normalizedX = std::nan("");
    EXPECT_THROW(encodeJson(large), EncodingError);
    // An identifier alone is not enough to decode HostAppSwitcherContext; a missing required key
    // is reported as keyNotFound.
    expectError(DecodingError::Code::keyNotFound, [] {
        decodeJson<HostAppSwitcherContext>(R"({"identifier":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})");
    });
}

// Copies the move sample, applies the given change to the copy and returns it, so each case
// differs from a valid move only where its lambda says.
FocusedWindowMove moveWith(auto change) {
    auto move = samples::move();
    change(move);
    return move;
}

// The passing corner case and the failing neighbours show the bounds: x may be at most 2, and y at
// least -1, both inclusive. Non-finite values and a process identifier of zero or below are
// rejected. The empty-display case also sets x to 9, yet reports peerIdentifierEmpty, so the
// display identifier is checked before the coordinates.
TEST(FocusedWindowMove, Rules) {
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        FocusedWindowMove move;
        testing::ExpectedError expected;
    } cases[] = {
        {"at the range's corner", moveWith([](auto& m) { m.x = 2.0, m.y = -1.0; }), passes},
        {"right of the range", moveWith([](auto& m) { m.x = 2.0000001; }), Code::invalidFocusedWindowMove},
        {"above the range", moveWith([](auto& m) { m.y = -1.0000001; }), Code::invalidFocusedWindowMove},
        {"infinite", moveWith([&](auto& m) { m.x = infinity; }), Code::invalidFocusedWindowMove},
        {"NaN", moveWith([](auto& m) { m.y = std::nan(""); }), Code::invalidFocusedWindowMove},
        {"process 0", moveWith([](auto& m) { m.processIdentifier = 0; }), Code::invalidFocusedWindowMove},
        {"process -5", moveWith([](auto& m) { m.processIdentifier = -5; }), Code::invalidFocusedWindowMove},
        {"empty display first", moveWith([](auto& m) { m.displayIdentifier = "", m.x = 9; }),
         wire(WireCode::peerIdentifierEmpty)},
        {"257-byte display", moveWith([](auto& m) { m.displayIdentifier = std::string(257, 'd'); }),
         wire(WireCode::peerIdentifierTooLong)},
    };
    // Each case runs validate() on its own move; SCOPED_TRACE names the case in any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(c.expected, [&] { c.move.validate(); });
    }
}

// The values -1 and 2 pass at the ends of the range, and 2.5 fails. y is still 2.5 when the
// display is cleared, yet the wire error is reported, so the identifier check runs first.
TEST(FocusedWindowResize, RulesAndPhases) {
    auto resize = samples::resize();
    resize.x = -1;
    resize.y = 2;
    expectError(passes, [&] { resize.validate(); });
    resize.y = 2.5;
    expectError(Code::invalidFocusedWindowResize, [&] { resize.validate(); });
    resize.displayIdentifier.clear();
    expectError(wire(WireCode::peerIdentifierEmpty), [&] { resize.validate(); });

    // This text carries move members plus a corner. Decoding it as a move succeeds and ignores the
    // extra key, but decoding the same text as a resize is refused with dataCorrupted.
    const char* cancelled =
        R"({"phase":"cancelled","corner":"topLeft","gestureIdentifier":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","processIdentifier":1,"displayIdentifier":"d","x":0,"y":0})";
    EXPECT_EQ(decodeJson<FocusedWindowMove>(std::string_view(cancelled)).phase,
              FocusedWindowMove::Phase::cancelled);
    expectError(DecodingError::Code::dataCorrupted,
                [&] { decodeJson<FocusedWindowResize>(std::string_view(cancelled)); });

    using Corner = FocusedWindowResize::Corner;
    EXPECT_TRUE(FocusedWindowResize::isLeft(Corner::bottomLeft));
    EXPECT_FALSE(FocusedWindowResize::isTop(Corner::bottomLeft));
    // opposite flips both halves of a corner: topRight becomes bottomLeft, and bottomRight becomes
    // topLeft.
    EXPECT_EQ(FocusedWindowResize::opposite(Corner::topRight), Corner::bottomLeft);
    EXPECT_EQ(FocusedWindowResize::opposite(Corner::bottomRight), Corner::topLeft);
}

// Trace of the queue: began 0, then changed 1, then changed 2 leaves [began 0, changed 2], because
// each changed step replaces a trailing changed step. Ended 3 replaces that changed step too.
// Changed 4 after an ended step is appended rather than merged.
TEST(FocusedWindowMove, CoalescingKeepsFirstAndFinalSteps) {
    using Phase = FocusedWindowMove::Phase;
    auto step = [](Phase phase, double x, UUID gesture = samples::gestureIdentifier) {
        auto move = samples::move();
        move.phase = phase;
        move.x = x;
        move.gestureIdentifier = gesture;
        return move;
    };
    std::vector<FocusedWindowMove> queue;
    appendCoalescingChanges(queue, step(Phase::began, 0));
    appendCoalescingChanges(queue, step(Phase::changed, 1));
    appendCoalescingChanges(queue, step(Phase::changed, 2));
    EXPECT_EQ(queue, (std::vector{step(Phase::began, 0), step(Phase::changed, 2)}));
    appendCoalescingChanges(queue, step(Phase::ended, 3));
    EXPECT_EQ(queue, (std::vector{step(Phase::began, 0), step(Phase::ended, 3)}));
    appendCoalescingChanges(queue, step(Phase::changed, 4));
    EXPECT_EQ(queue, (std::vector{step(Phase::began, 0), step(Phase::ended, 3), step(Phase::changed, 4)}));

    // Each of these steps differs from the queued changed step in gesture, phase, display or
    // process. Each one must be appended, which leaves two entries.
    const UUID otherGesture = *UUID::parse("00000000-0000-0000-0000-000000000009");
    const std::vector<std::pair<const char*, FocusedWindowMove>> separate = {
        {"other gesture", step(Phase::changed, 5, otherGesture)},
        {"began of the same gesture", step(Phase::began, 5)},
        {"other display",
         [&] {
             auto m = step(Phase::changed, 5);
             m.displayIdentifier = "other";
             return m;
         }()},
        {"other process",
         [&] {
             auto m = step(Phase::changed, 5);
             m.processIdentifier = 9;
             return m;
         }()},
    };
    for (const auto& [name, next] : separate) {
        SCOPED_TRACE(name);
        std::vector<FocusedWindowMove> two{step(Phase::changed, 1)};
        appendCoalescingChanges(two, next);
        EXPECT_EQ(two.size(), 2u);
    }
    // With nothing queued to merge into, the step is simply appended.
    std::vector<FocusedWindowMove> empty;
    appendCoalescingChanges(empty, step(Phase::ended, 1));
    EXPECT_EQ(empty, std::vector{step(Phase::ended, 1)});
}

// A different corner keeps both entries. A changed or ended step for the same corner and display
// replaces the queued changed step.
TEST(FocusedWindowResize, CoalescingByCornerAndDisplay) {
    using Phase = FocusedWindowResize::Phase;
    using Corner = FocusedWindowResize::Corner;
    auto step = [](Phase phase, Corner corner, double x) {
        return FocusedWindowResize{
            .phase = phase, .corner = corner, .displayIdentifier = "d", .x = x, .y = 0};
    };
    std::vector<FocusedWindowResize> queue{step(Phase::changed, Corner::topLeft, 0)};
    appendCoalescingChanges(queue, step(Phase::changed, Corner::bottomRight, 1));
    EXPECT_EQ(queue.size(), 2u);
    for (const Phase phase : {Phase::changed, Phase::ended}) {
        std::vector<FocusedWindowResize> one{step(Phase::changed, Corner::topLeft, 0)};
        appendCoalescingChanges(one, step(phase, Corner::topLeft, 1));
        EXPECT_EQ(one, std::vector{step(phase, Corner::topLeft, 1)});
    }
}

}  // namespace
}  // namespace olvista
