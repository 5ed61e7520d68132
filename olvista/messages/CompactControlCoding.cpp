/*
 * Encodes input events and the cursor position into a fixed binary layout when they fit, and
 * decodes that layout back into messages. encode picks a layout by payload type and writes a kind
 * byte, then the fields, through ByteWriter. It returns nothing for any value the layout cannot
 * carry. decode checks the kind byte and the exact body length against bodyLengths before a
 * ByteReader reads any field. It then checks each coded byte and coordinate, throwing CodingError
 * with the offending value. Button, magnify phase and system action codes travel one higher than
 * the enum value; scroll phase travels as is.
 */
#include "olvista/messages/CompactControlCoding.hpp"

#include <bit>
#include <cmath>
#include <string>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"

namespace olvista {
namespace {

using CodingError = CompactControlCoding::CodingError;
using ErrorCode = CodingError::Code;
using Kind = ControlMessageKind;

// Kinds run contiguously from 1 to 6. decode tests the range mouseMoveKind to magnifyKind and
// indexes bodyLengths by the kind, so a new kind must extend both. The lengths add up field by
// field, e.g. mouse button 1+1+8+8+4+1=23, scroll 4×8+4+1+1=38.
enum BodyKind : std::uint8_t {
    mouseMoveKind = 1,
    mouseButtonKind = 2,
    scrollKind = 3,
    systemActionKind = 4,
    cursorPositionKind = 5,
    magnifyKind = 6,
};

// Field bytes after the kind byte, indexed by kind.
constexpr std::int64_t bodyLengths[] = {0, 20, 23, 38, 1, 16, 29};

// Gives CodingError its message text; the return after the switch covers a code value outside the
// enumerators.
const char* describe(ErrorCode code) {
    switch (code) {
        case ErrorCode::unknownKind:
            return "unknown compact control kind";
        case ErrorCode::unexpectedLength:
            return "unexpected compact control body length";
        case ErrorCode::invalidBoolean:
            return "invalid boolean byte";
        case ErrorCode::unknownMouseButton:
            return "unknown mouse button";
        case ErrorCode::unknownScrollPhase:
            return "unknown scroll phase";
        case ErrorCode::unknownMagnifyPhase:
            return "unknown magnify phase";
        case ErrorCode::unknownSystemAction:
            return "unknown system action";
        case ErrorCode::emptyBody:
            return "empty compact control body";
        case ErrorCode::nonFiniteCoordinate:
            return "non-finite coordinate";
    }
    return "invalid compact control body";
}

// Every length is checked before any field is read, so the reader never runs short; this keeps a
// missed check a length error rather than anything worse.
void truncatedBody() {
    // Kind 0 and zero lengths set this apart from the length error decode throws, whose kind is
    // always 1 to 6.
    throw CodingError::unexpectedLength(0, 0, 0);
}

bool finite(double value) {
    return std::isfinite(value);
}

// Writes the bit pattern, so every finite double, negative zero included, reads back exactly.
void writeDouble(ByteWriter& out, double value) {
    out.writeU64(std::bit_cast<std::uint64_t>(value));
}
void writeBool(ByteWriter& out, bool value) {
    out.writeU8(value ? 1 : 0);
}

// Used for deltas and the magnification too, not only positions; NaN or infinity throws
// nonFiniteCoordinate.
double readCoordinate(ByteReader& in) {
    const double value = std::bit_cast<double>(in.readU64());
    if (!finite(value)) {
        throw CodingError(ErrorCode::nonFiniteCoordinate);
    }
    return value;
}

bool readBool(ByteReader& in) {
    const std::uint8_t byte = in.readU8();
    // Only 0 and 1 are booleans: a byte of 2 throws invalidBoolean carrying 2.
    if (byte > 1) {
        throw CodingError(ErrorCode::invalidBoolean, byte);
    }
    return byte == 1;
}

std::optional<std::vector<std::uint8_t>> encodeEvent(const InputEvent& event) {
    // 39 is the kind byte plus the longest body, scroll's 38.
    ByteWriter out(39);
    if (const auto* move = event.getIf<InputEvent::MouseMove>()) {
        if (!finite(move->x) || !finite(move->y)) {
            return std::nullopt;
        }
        out.writeU8(mouseMoveKind);
        writeDouble(out, move->x);
        writeDouble(out, move->y);
        out.writeU32(move->modifiers.rawValue);
    } else if (const auto* button = event.getIf<InputEvent::MouseButton>()) {
        // A button whose clickCount tests true is left to JSON, as the layout has no field for it.
        if (!finite(button->x) || !finite(button->y) || button->clickCount) {
            return std::nullopt;
        }
        out.writeU8(mouseButtonKind);
        // Button codes go out one higher than the enum value, so decode treats 0 as unknown;
        // magnify phase and system action do the same.
        out.writeU8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(button->button) + 1));
        writeBool(out, button->pressed);
        writeDouble(out, button->x);
        writeDouble(out, button->y);
        out.writeU32(button->modifiers.rawValue);
        writeBool(out, button->dismissesContextMenu);
    } else if (const auto* scroll = event.getIf<InputEvent::Scroll>()) {
        // A scroll whose inverted mark compares equal to false is left to JSON; for any other
        // scroll the mark is not written, which is the loss the header describes.
        if (!finite(scroll->deltaX) || !finite(scroll->deltaY) || !finite(scroll->x) || !finite(scroll->y) ||
            scroll->isDirectionInvertedFromDevice == false) {
            return std::nullopt;
        }
        out.writeU8(scrollKind);
        writeDouble(out, scroll->deltaX);
        writeDouble(out, scroll->deltaY);
        writeDouble(out, scroll->x);
        writeDouble(out, scroll->y);
        out.writeU32(scroll->modifiers.rawValue);
        // Scroll phase is written without the +1 offset, matching decodeScroll's zero-based range
        // check.
        out.writeU8(static_cast<std::uint8_t>(scroll->phase));
        writeBool(out, scroll->isContinuous);
    } else if (const auto* magnify = event.getIf<InputEvent::Magnify>()) {
        if (!finite(magnify->magnificationDelta) || !finite(magnify->x) || !finite(magnify->y)) {
            return std::nullopt;
        }
        out.writeU8(magnifyKind);
        writeDouble(out, magnify->magnificationDelta);
        writeDouble(out, magnify->x);
        writeDouble(out, magnify->y);
        out.writeU32(magnify->modifiers.rawValue);
        out.writeU8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(magnify->phase) + 1));
    } else if (const auto* action = event.getIf<InputEvent::SystemAction>()) {
        out.writeU8(systemActionKind);
        out.writeU8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(*action) + 1));
    } else {
        // Any other event type has no compact form.
        return std::nullopt;
    }
    return std::move(out).take();
}

InputEvent decodeMouseButton(ByteReader& in) {
    const std::uint8_t buttonCode = in.readU8();
    // Accepts 1 through caseCount; 0 or anything above throws unknownMouseButton with that byte.
    if (buttonCode < 1 || buttonCode > caseCount<InputEvent::MouseButtonType>()) {
        throw CodingError(ErrorCode::unknownMouseButton, buttonCode);
    }
    InputEvent::MouseButton button;
    button.button = static_cast<InputEvent::MouseButtonType>(buttonCode - 1);
    button.pressed = readBool(in);
    button.x = readCoordinate(in);
    button.y = readCoordinate(in);
    // Modifier bits are taken as they arrive, with no check.
    button.modifiers = {in.readU32()};
    button.dismissesContextMenu = readBool(in);
    return button;
}

InputEvent decodeScroll(ByteReader& in) {
    InputEvent::Scroll scroll;
    scroll.deltaX = readCoordinate(in);
    scroll.deltaY = readCoordinate(in);
    scroll.x = readCoordinate(in);
    scroll.y = readCoordinate(in);
    scroll.modifiers = {in.readU32()};
    const std::uint8_t phase = in.readU8();
    // Zero-based, unlike the other coded enums here: with N phases, bytes 0 to N-1 pass.
    if (phase >= caseCount<InputEvent::Scroll::Phase>()) {
        throw CodingError(ErrorCode::unknownScrollPhase, phase);
    }
    scroll.phase = static_cast<InputEvent::Scroll::Phase>(phase);
    scroll.isContinuous = readBool(in);
    return scroll;
}

InputEvent decodeMagnify(ByteReader& in) {
    InputEvent::Magnify magnify;
    magnify.magnificationDelta = readCoordinate(in);
    magnify.x = readCoordinate(in);
    magnify.y = readCoordinate(in);
    magnify.modifiers = {in.readU32()};
    const std::uint8_t phase = in.readU8();
    if (phase < 1 || phase > caseCount<InputEvent::Magnify::Phase>()) {
        throw CodingError(ErrorCode::unknownMagnifyPhase, phase);
    }
    magnify.phase = static_cast<InputEvent::Magnify::Phase>(phase - 1);
    return magnify;
}

InputEvent decodeSystemAction(ByteReader& in) {
    const std::uint8_t action = in.readU8();
    if (action < 1 || action > caseCount<InputEvent::SystemAction>()) {
        throw CodingError(ErrorCode::unknownSystemAction, action);
    }
    return static_cast<InputEvent::SystemAction>(action - 1);
}

}  // namespace

CompactControlCoding::CodingError::CodingError(Code code, std::uint8_t value)
    : Error(describe(code)), code(code), value(value) {}

// The kind byte goes in value, with the two lengths alongside it.
CompactControlCoding::CodingError CompactControlCoding::CodingError::unexpectedLength(std::uint8_t kind,
                                                                                      std::int64_t expected,
                                                                                      std::int64_t actual) {
    CodingError error(Code::unexpectedLength, kind);
    error.expected = expected;
    error.actual = actual;
    return error;
}

std::optional<std::vector<std::uint8_t>> CompactControlCoding::encode(const ControlMessage& message) {
    if (message.kind() == Kind::inputEvent) {
        return encodeEvent(message.payload<Kind::inputEvent>());
    }
    if (message.kind() == Kind::cursorPosition) {
        const auto& cursor = message.payload<Kind::cursorPosition>();
        // A cursor position with controlOwner set is left to JSON, since only x and y are coded.
        if (!finite(cursor.x) || !finite(cursor.y) || cursor.controlOwner) {
            return std::nullopt;
        }
        ByteWriter out(17);
        out.writeU8(cursorPositionKind);
        writeDouble(out, cursor.x);
        writeDouble(out, cursor.y);
        return std::move(out).take();
    }
    return std::nullopt;
}

ControlMessage CompactControlCoding::decode(std::span<const std::uint8_t> body) {
    if (body.empty()) {
        throw CodingError(CodingError::Code::emptyBody);
    }
    const std::uint8_t kind = body[0];
    if (kind < mouseMoveKind || kind > magnifyKind) {
        throw CodingError(CodingError::Code::unknownKind, kind);
    }
    // The length excludes the kind byte: a 21-byte mouse-move body gives 20 and passes; a 20-byte
    // mouse-button body gives 19 and throws unexpectedLength(2, 23, 19).
    const auto actual = static_cast<std::int64_t>(body.size() - 1);
    if (actual != bodyLengths[kind]) {
        throw CodingError::unexpectedLength(kind, bodyLengths[kind], actual);
    }
    // The field reader starts after the kind byte; truncatedBody is what it calls if it ever runs
    // short.
    ByteReader in(body.subspan(1), truncatedBody);
    switch (kind) {
        case mouseMoveKind: {
            InputEvent::MouseMove move;
            move.x = readCoordinate(in);
            move.y = readCoordinate(in);
            move.modifiers = {in.readU32()};
            return ControlMessage::make<Kind::inputEvent>(move);
        }
        case mouseButtonKind:
            return ControlMessage::make<Kind::inputEvent>(decodeMouseButton(in));
        case scrollKind:
            return ControlMessage::make<Kind::inputEvent>(decodeScroll(in));
        case systemActionKind:
            return ControlMessage::make<Kind::inputEvent>(decodeSystemAction(in));
        case cursorPositionKind: {
            ControlMessage::CursorPosition cursor;
            cursor.x = readCoordinate(in);
            cursor.y = readCoordinate(in);
            return ControlMessage::make<Kind::cursorPosition>(cursor);
        }
        // Only magnifyKind reaches here, since the range check and the cases above leave no other
        // kind.
        default:
            return ControlMessage::make<Kind::inputEvent>(decodeMagnify(in));
    }
}

}  // namespace olvista
