/*
 * Checks the compact binary coding of control messages. encode turns an eligible message into a
 * body whose first byte names the kind, and decode reads such a body back or throws CodingError.
 * The tests pin exact bytes against golden bodies and list messages for which encode returns
 * nullopt. They also walk decode's checks in the order it applies them and round-trip random
 * eligible messages. The error test corrupts bodies that encode produced, so encode must accept
 * the default-constructed events those cases start from.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "olvista/messages/CompactControlCoding.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

using Kind = ControlMessageKind;
using Bytes = std::vector<std::uint8_t>;
using ErrorCode = CompactControlCoding::CodingError::Code;
using Phase = InputEvent::Scroll::Phase;

// Non-finite values used to show that encode and decode both refuse them as coordinates or deltas.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Wraps an event in an inputEvent message, which most compact bodies carry; cursorPosition
// messages are built directly instead.
ControlMessage input(InputEvent event) {
    return ControlMessage::make<Kind::inputEvent>(std::move(event));
}

// Golden bodies written with Python's struct module, e.g. struct.pack('>Bddi', 1, 10.5, -3, 1).
TEST(CompactControlCoding, GoldenBodies) {
    struct Case {
        const char* name;
        ControlMessage message;
        Bytes body;
    };
    // Each case checks both directions: encode must give exactly these bytes, and decoding them
    // must give back an equal message, so fields left at their defaults must survive too. Some
    // modifier values set bits with no named flag, and these must also come back unchanged.
    const Case cases[] = {
        {"move with shift",
         input(InputEvent::MouseMove{.x = 10.5, .y = -3, .modifiers = {InputEvent::ModifierFlags::shift}}),
         {0x01, 0x40, 0x25, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x08,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {"right button release dismissing the context menu",
         input(InputEvent::MouseButton{.button = InputEvent::MouseButtonType::right,
                                       .pressed = false,
                                       .x = 100.25,
                                       .y = -7.5,
                                       .modifiers = {0x9},
                                       .dismissesContextMenu = true}),
         {0x02, 0x02, 0x00, 0x40, 0x59, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,
          0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x01}},
        {"momentum-ended scroll with an unnamed modifier bit",
         input(InputEvent::Scroll{.deltaX = -1.5,
                                  .deltaY = 250,
                                  .x = 0.5,
                                  .y = 0.25,
                                  .modifiers = {0x80000000},
                                  .phase = Phase::momentumEnded,
                                  .isContinuous = true}),
         {0x03, 0xBF, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x6F, 0x40, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x3F, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F,
          0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x09, 0x01}},
        {"volume up", input(InputEvent::SystemAction::volumeUp), {0x04, 0x0C}},
        {"cursor position",
         ControlMessage::make<Kind::cursorPosition>({.x = 1024, .y = -0.0}),
         {0x05, 0x40, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00}},
        {"cancelled magnify",
         input(InputEvent::Magnify{.magnificationDelta = 0.125,
                                   .x = 3,
                                   .y = 4,
                                   .modifiers = {0x24},
                                   .phase = InputEvent::Magnify::Phase::cancelled}),
         {0x06, 0x3F, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x08, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x40, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x04}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Wrapping the body in std::optional lets the comparison also fail when encode returns
        // nullopt.
        EXPECT_EQ(CompactControlCoding::encode(testCase.message), std::optional(testCase.body));
        EXPECT_EQ(CompactControlCoding::decode(testCase.body), testCase.message);
    }
}

TEST(CompactControlCoding, IneligibleMessagesGiveNoBody) {
    // Setting any click count makes a button ineligible, even though its other fields keep their
    // defaults.
    const InputEvent::MouseButton clicked{.button = InputEvent::MouseButtonType::right, .clickCount = 2};
    struct Case {
        const char* name;
        ControlMessage message;
    };
    // Each case breaks one rule. The kind or event type has no compact form, or an optional field
    // is set that the compact form cannot hold (a click count, a false inversion mark, a cursor
    // owner), or a coordinate or delta is NaN or infinite.
    const Case cases[] = {
        {"key", input(InputEvent::Key{.keyCode = 0, .pressed = true})},
        {"button with a click count", input(clicked)},
        {"scroll explicitly not inverted", input(InputEvent::Scroll{.isDirectionInvertedFromDevice = false})},
        {"move to NaN", input(InputEvent::MouseMove{.x = nan})},
        {"move to infinity", input(InputEvent::MouseMove{.y = -infinity})},
        {"button at NaN", input(InputEvent::MouseButton{.y = nan})},
        {"scroll with an infinite delta", input(InputEvent::Scroll{.deltaY = infinity})},
        {"scroll at NaN", input(InputEvent::Scroll{.x = nan})},
        {"magnify with a NaN delta", input(InputEvent::Magnify{.magnificationDelta = nan})},
        {"magnify at infinity", input(InputEvent::Magnify{.y = infinity})},
        {"cursor with an owner", ControlMessage::make<Kind::cursorPosition>(
                                     {.controlOwner = control_message::CursorControlOwner::host})},
        {"cursor at NaN", ControlMessage::make<Kind::cursorPosition>({.x = nan})},
        {"another kind", ControlMessage::make<Kind::ping>({5})},
        {"a kind without payload", ControlMessage::make<Kind::requestKeyframe>()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Ineligibility is reported by nullopt, not by an exception.
        EXPECT_EQ(CompactControlCoding::encode(testCase.message), std::nullopt);
    }
}

TEST(CompactControlCoding, DecodingErrorsInOrderOfChecks) {
    // Returns a copy of body with one byte replaced; offsets count the kind byte as offset 0, so
    // payload fields start at 1.
    auto withByte = [](Bytes body, std::size_t offset, std::uint8_t value) {
        body[offset] = value;
        return body;
    };
    // Overwrites eight bytes at offset with the double's bit pattern, most significant byte first,
    // matching the big-endian layout the golden bodies use.
    auto withDouble = [](Bytes body, std::size_t offset, double value) {
        const auto bits = std::bit_cast<std::uint64_t>(value);
        for (int index = 0; index < 8; ++index) {
            body[offset + index] = static_cast<std::uint8_t>(bits >> (56 - 8 * index));
        }
        return body;
    };
    // Valid bodies to corrupt; dereferencing assumes encode accepts each of these
    // default-constructed events.
    const Bytes move = *CompactControlCoding::encode(input(InputEvent::MouseMove{.x = 1, .y = 2}));
    const Bytes button = *CompactControlCoding::encode(input(InputEvent::MouseButton{}));
    const Bytes scroll = *CompactControlCoding::encode(input(InputEvent::Scroll{}));
    const Bytes magnify = *CompactControlCoding::encode(input(InputEvent::Magnify{}));
    const Bytes cursor = *CompactControlCoding::encode(ControlMessage::make<Kind::cursorPosition>({}));
    using Error = CompactControlCoding::CodingError;
    struct Case {
        const char* name;
        Bytes body;
        Error expected;
    };
    // Expected lengths exclude the kind byte: a move body is 21 bytes in all, so dropping one
    // gives unexpectedLength(1, 20, 19). Cases with two faults pin which check runs first. The
    // kind comes before the length (kind 7 with a trailing byte). The length comes before any
    // field (25 bytes of 0x02 give a length error, not a bad button). Fields follow body order (a
    // bad pressed byte beats a later NaN position, and a NaN position beats a later bad phase).
    const Case cases[] = {
        {"empty body", {}, Error(ErrorCode::emptyBody)},
        {"kind 0", {0x00}, Error(ErrorCode::unknownKind, 0)},
        {"kind 7", {0x07, 0x01}, Error(ErrorCode::unknownKind, 7)},
        {"kind 255", {0xFF}, Error(ErrorCode::unknownKind, 255)},
        {"move one byte short", Bytes(move.begin(), move.end() - 1), Error::unexpectedLength(1, 20, 19)},
        {"move one byte long",
         [&] {
             auto b = move;
             b.push_back(0);
             return b;
         }(),
         Error::unexpectedLength(1, 20, 21)},
        {"kind byte alone", {0x03}, Error::unexpectedLength(3, 38, 0)},
        {"system action without its code", {0x04}, Error::unexpectedLength(4, 1, 0)},
        {"button too long", Bytes(25, 0x02), Error::unexpectedLength(2, 23, 24)},
        {"cursor too short", {0x05, 0, 0}, Error::unexpectedLength(5, 16, 2)},
        {"magnify too short", Bytes(29, 0x06), Error::unexpectedLength(6, 29, 28)},
        {"move to NaN", withDouble(move, 9, nan), Error(ErrorCode::nonFiniteCoordinate)},
        {"move to infinity", withDouble(move, 1, -infinity), Error(ErrorCode::nonFiniteCoordinate)},
        {"button code 0", withByte(button, 1, 0), Error(ErrorCode::unknownMouseButton, 0)},
        {"button code 4", withByte(button, 1, 4), Error(ErrorCode::unknownMouseButton, 4)},
        {"pressed byte 2 before a NaN position", withDouble(withByte(button, 2, 2), 3, nan),
         Error(ErrorCode::invalidBoolean, 2)},
        {"button at NaN", withDouble(button, 11, nan), Error(ErrorCode::nonFiniteCoordinate)},
        {"dismiss byte 255", withByte(button, 23, 255), Error(ErrorCode::invalidBoolean, 255)},
        {"scroll delta infinite", withDouble(scroll, 9, infinity), Error(ErrorCode::nonFiniteCoordinate)},
        {"scroll phase 11", withByte(scroll, 37, 11), Error(ErrorCode::unknownScrollPhase, 11)},
        {"NaN scroll position before a bad phase", withByte(withDouble(scroll, 25, nan), 37, 11),
         Error(ErrorCode::nonFiniteCoordinate)},
        {"scroll continuity byte 2", withByte(scroll, 38, 2), Error(ErrorCode::invalidBoolean, 2)},
        {"system action 0", {0x04, 0x00}, Error(ErrorCode::unknownSystemAction, 0)},
        {"system action 13", {0x04, 0x0D}, Error(ErrorCode::unknownSystemAction, 13)},
        {"cursor at NaN", withDouble(cursor, 1, nan), Error(ErrorCode::nonFiniteCoordinate)},
        {"magnify phase 0", withByte(magnify, 29, 0), Error(ErrorCode::unknownMagnifyPhase, 0)},
        {"magnify phase 5", withByte(magnify, 29, 5), Error(ErrorCode::unknownMagnifyPhase, 5)},
        {"magnify delta NaN", withDouble(magnify, 1, nan), Error(ErrorCode::nonFiniteCoordinate)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // decode must throw for every case; reaching ADD_FAILURE means it returned a message
        // instead.
        try {
            CompactControlCoding::decode(testCase.body);
            ADD_FAILURE() << "expected a coding error";
        } catch (const Error& error) {
            // Printing what() and the stored value shows which code or value came back when the
            // comparison fails.
            EXPECT_EQ(error, testCase.expected) << error.what() << " " << int(error.value);
        }
    }
}

TEST(CompactControlCoding, EdgeCodesDecode) {
    // Phase::none must still round-trip. An inversion mark of true is eligible, but it decodes as
    // nullopt.
    const auto scroll = CompactControlCoding::decode(*CompactControlCoding::encode(
        input(InputEvent::Scroll{.phase = Phase::none, .isDirectionInvertedFromDevice = true})));
    const auto& decoded = std::get<InputEvent::Scroll>(scroll.payload<Kind::inputEvent>().payload);
    EXPECT_EQ(decoded.phase, Phase::none);
    // The one documented loss: an inverted mark is not carried.
    EXPECT_EQ(decoded.isDirectionInvertedFromDevice, std::nullopt);
    // Code 1 is the lowest system action code decode accepts, since the error test rejects 0.
    EXPECT_EQ(CompactControlCoding::decode(Bytes{0x04, 0x01}),
              input(InputEvent::SystemAction::brightnessDown));
}

// Random eligible messages come back unchanged, apart from the one documented loss.
TEST(CompactControlCoding, EligibleMessagesRoundTrip) {
    // A fixed seed makes every run draw the same messages, and the trace prints it when a round
    // fails.
    std::mt19937_64 random(20261212);
    SCOPED_TRACE("seed 20261212");
    std::uniform_real_distribution<double> coordinate(-1e6, 1e6);
    // Any 32-bit pattern is a valid modifier set, so random bits also cover unnamed flags.
    auto flags = [&] { return InputEvent::ModifierFlags{static_cast<std::uint32_t>(random())}; };
    // Draws a value from 0 to count-1 by modulo; for example, pick(3) gives 0, 1 or 2. The result
    // is cast to an enum, so each count must stay within that enum's valid values.
    auto pick = [&](std::size_t count) { return static_cast<std::uint8_t>(random() % count); };
    for (int round = 0; round < 500; ++round) {
        // Only a starting value; every branch of the switch replaces it.
        ControlMessage message = ControlMessage::make<Kind::keepWarm>();
        // Cycles through the six eligible shapes; over 500 rounds, cases 0 and 1 run 84 times and
        // the other four run 83.
        switch (round % 6) {
            case 0:
                message = input(InputEvent::MouseMove{coordinate(random), coordinate(random), flags()});
                break;
            case 1:
                // The click count stays nullopt, because any value would make encode return
                // nullopt.
                message = input(InputEvent::MouseButton{static_cast<InputEvent::MouseButtonType>(pick(3)),
                                                        pick(2) == 1, coordinate(random), coordinate(random),
                                                        flags(), pick(2) == 1, std::nullopt});
                break;
            case 2:
                // The inversion mark stays nullopt, because true would decode as nullopt and false
                // is ineligible.
                message = input(InputEvent::Scroll{coordinate(random), coordinate(random), coordinate(random),
                                                   coordinate(random), flags(), static_cast<Phase>(pick(11)),
                                                   pick(2) == 1, std::nullopt});
                break;
            case 3:
                message = input(static_cast<InputEvent::SystemAction>(pick(12)));
                break;
            case 4:
                message =
                    ControlMessage::make<Kind::cursorPosition>({coordinate(random), coordinate(random)});
                break;
            default:
                message =
                    input(InputEvent::Magnify{coordinate(random), coordinate(random), coordinate(random),
                                              flags(), static_cast<InputEvent::Magnify::Phase>(pick(4))});
                break;
        }
        const auto body = CompactControlCoding::encode(message);
        // ASSERT stops the test at the first ineligible draw instead of dereferencing an empty
        // optional.
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(CompactControlCoding::decode(*body), message);
    }
}

}  // namespace
}  // namespace olvista
