/*
 * Implements the behaviour of input events: the phase queries for scroll and magnify steps, the
 * copy with replaced pointer modifiers, the splitting of oversized scroll steps and the JSON form
 * of every payload. Splitting starts in splittingScrollEvents, which checks the overall limit and
 * each scroll's finiteness and size. It then hands an oversized scroll to appendPieces, which cuts
 * it into pieces and uses piecePhases to keep a gesture's beginning and end on the outer pieces.
 * Failures throw ScrollSplittingError, whose message comes from describe. Each payload record
 * writes and reads the same keys, and InputEvent wraps a record as a type name plus a data object.
 */
#include "olvista/messages/InputEvent.hpp"

#include <cmath>

#include "olvista/core/ProtocolLimits.hpp"

namespace olvista {
namespace {

// The largest delta component one scroll step may carry after splitting.
constexpr double maximumScrollMagnitude = ProtocolLimits::maximumScrollMagnitude;

// Gives the message text for each error code; the final return covers a value outside the listed
// codes.
const char* describe(InputEvent::ScrollSplittingError::Code code) {
    switch (code) {
        case InputEvent::ScrollSplittingError::Code::invalidScroll:
            return "scroll event with a non-finite delta or position";
        case InputEvent::ScrollSplittingError::Code::eventLimitExceeded:
            return "scroll splitting exceeds the event limit";
    }
    return "scroll splitting failed";
}

// Every failure in this file goes through here, so each throw carries only a code and its message
// comes from describe.
[[noreturn]] void fail(InputEvent::ScrollSplittingError::Code code) {
    throw InputEvent::ScrollSplittingError(code);
}

using Phase = InputEvent::Scroll::Phase;

// Phases that open a gesture or its momentum; piecePhases keeps these on the first piece only.
bool isBeginning(Phase phase) {
    return phase == Phase::mayBegin || phase == Phase::began || phase == Phase::momentumBegan;
}

// A beginning stays on the first piece and an ending moves to the last; the pieces in between
// (and the other end) are ordinary changes of the same kind, momentum or not.
struct PiecePhases {
    Phase first;
    Phase middle;
    Phase last;
};

// For began the pieces are began, changed, …, changed; for momentumEnded they are momentumChanged,
// …, momentumEnded. Any other phase, such as changed, stationary or none, is copied to every
// piece.
PiecePhases piecePhases(Phase phase) {
    // The filler phase follows the kind of the input: a momentum phase gets momentumChanged,
    // anything else gets changed.
    const Phase change = InputEvent::Scroll::isMomentum(phase) ? Phase::momentumChanged : Phase::changed;
    if (isBeginning(phase)) {
        return {phase, change, change};
    }
    if (InputEvent::Scroll::isTerminal(phase)) {
        return {change, change, phase};
    }
    return {phase, phase, phase};
}

// Checked before any size test, so a NaN or infinite delta fails as invalidScroll rather than
// reaching the piece count; a non-finite position fails the same way even when the delta is small.
bool isFinite(const InputEvent::Scroll& scroll) {
    return std::isfinite(scroll.deltaX) && std::isfinite(scroll.deltaY) && std::isfinite(scroll.x) &&
           std::isfinite(scroll.y);
}

// Each pass scales the remaining delta so its larger component becomes exactly the maximum,
// keeping the direction, and emits that piece. Once the larger remaining component is within the
// maximum, the rest is emitted as the last piece. With maximum M and delta (2.5M, -M) the pieces
// are (M, -0.4M), (M, -0.4M), then (0.5M, -0.2M).
void appendPieces(const InputEvent::Scroll& scroll, std::size_t maximumEventCount,
                  std::vector<InputEvent>& output) {
    const auto phases = piecePhases(scroll.phase);
    double remainderX = scroll.deltaX;
    double remainderY = scroll.deltaY;
    bool isFirst = true;
    for (;;) {
        const double magnitude = std::max(std::fabs(remainderX), std::fabs(remainderY));
        // The test is inclusive, matching the caller's test for leaving an event unsplit.
        const bool isLast = magnitude <= maximumScrollMagnitude;
        double pieceX = remainderX;
        double pieceY = remainderY;
        if (!isLast) {
            // Ties go to X. The other component is scaled by the same ratio, so the piece points
            // the same way as the remainder.
            if (std::fabs(remainderX) >= std::fabs(remainderY)) {
                pieceX = std::copysign(maximumScrollMagnitude, remainderX);
                pieceY = (remainderY / std::fabs(remainderX)) * maximumScrollMagnitude;
            } else {
                pieceX = (remainderX / std::fabs(remainderY)) * maximumScrollMagnitude;
                pieceY = std::copysign(maximumScrollMagnitude, remainderY);
            }
        }
        // Each piece copies position, modifiers and flags from the original; only the deltas and
        // the phase differ.
        InputEvent::Scroll piece = scroll;
        piece.deltaX = pieceX;
        piece.deltaY = pieceY;
        // A piece that is both first and last would get the last phase. The caller sends only
        // scrolls above the maximum, though, so the first pass is never the last.
        piece.phase = isLast ? phases.last : (isFirst ? phases.first : phases.middle);
        output.emplace_back(std::move(piece));
        if (isLast) {
            return;
        }
        // Checked only when another piece must follow, so a last piece may exactly fill the limit;
        // this backs up the caller's piece-count estimate.
        if (output.size() >= maximumEventCount) {
            fail(InputEvent::ScrollSplittingError::Code::eventLimitExceeded);
        }
        // Subtracting the emitted piece keeps the remainder's direction and reduces its larger
        // component by exactly the maximum.
        remainderX -= pieceX;
        remainderY -= pieceY;
        isFirst = false;
    }
}

}  // namespace

// The message is fixed by the code, and the code is kept for callers that branch on it.
InputEvent::ScrollSplittingError::ScrollSplittingError(Code code) : Error(describe(code)), code(code) {}

// Ended and cancelled count as terminal, whether momentum or not; releasesInputState and
// piecePhases both rely on this.
bool InputEvent::Scroll::isTerminal(Phase phase) noexcept {
    return phase == Phase::ended || phase == Phase::cancelled || phase == Phase::momentumEnded ||
           phase == Phase::momentumCancelled;
}

// The four momentum phases; piecePhases uses this to choose momentumChanged over changed.
bool InputEvent::Scroll::isMomentum(Phase phase) noexcept {
    return phase == Phase::momentumBegan || phase == Phase::momentumChanged ||
           phase == Phase::momentumEnded || phase == Phase::momentumCancelled;
}

// Button and key releases end a held state, as do terminal scroll and magnify phases; pointer
// moves and system actions never do.
bool InputEvent::releasesInputState() const noexcept {
    switch (type()) {
        case Type::mouseButton:
            return !std::get<MouseButton>(payload).pressed;
        case Type::scroll:
            return Scroll::isTerminal(std::get<Scroll>(payload).phase);
        case Type::magnify:
            return Magnify::isTerminal(std::get<Magnify>(payload).phase);
        case Type::key:
            return !std::get<Key>(payload).pressed;
        case Type::mouseMove:
        case Type::systemAction:
            break;
    }
    return false;
}

// Works on a copy, so the event itself is left untouched.
InputEvent InputEvent::applyingPointerModifiers(ModifierFlags modifiers) const {
    InputEvent copy = *this;
    std::visit(
        [&](auto& event) {
            // Chosen at compile time: only payloads with a modifiers member qualify, which leaves
            // out SystemAction. Key is excluded by the next test, so only mouse moves, buttons,
            // scrolls and magnify steps change.
            if constexpr (requires { event.modifiers; }) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(event)>, Key>) {
                    event.modifiers = modifiers;
                }
            }
        },
        copy.payload);
    return copy;
}

std::vector<InputEvent> InputEvent::splittingScrollEvents(std::span<const InputEvent> events,
                                                          std::int64_t maximumEventCount) {
    // A negative limit, or one smaller than the input, fails at once because splitting never
    // removes events; passing this test also means the cast to size_t below gets a non-negative
    // value.
    if (maximumEventCount < 0 || static_cast<std::uint64_t>(maximumEventCount) < events.size()) {
        fail(ScrollSplittingError::Code::eventLimitExceeded);
    }
    const auto limit = static_cast<std::size_t>(maximumEventCount);
    std::vector<InputEvent> output;
    output.reserve(events.size());
    for (const auto& event : events) {
        // The output already holds earlier splits, so the room left can shrink faster than the
        // input is consumed. Checking before each event keeps the total within the limit.
        if (output.size() >= limit) {
            fail(ScrollSplittingError::Code::eventLimitExceeded);
        }
        // Every event that is not a scroll passes through unchanged and in its place.
        const auto* scroll = event.getIf<Scroll>();
        if (scroll == nullptr) {
            output.push_back(event);
            continue;
        }
        if (!isFinite(*scroll)) {
            fail(ScrollSplittingError::Code::invalidScroll);
        }
        const double magnitude = std::max(std::fabs(scroll->deltaX), std::fabs(scroll->deltaY));
        // A scroll at or under the maximum is kept whole.
        if (magnitude <= maximumScrollMagnitude) {
            output.push_back(event);
            continue;
        }
        // Tested up front so that a huge delta never starts a long loop it cannot finish.
        const double pieceCount = std::ceil(magnitude / maximumScrollMagnitude);
        // Example: a larger delta of 2.5 times the maximum needs ceil(2.5) = 3 pieces. With 10
        // events of room left it proceeds; with 2 it fails before emitting anything.
        if (pieceCount > static_cast<double>(limit - output.size())) {
            fail(ScrollSplittingError::Code::eventLimitExceeded);
        }
        // appendPieces receives the full limit rather than the room left, because it compares
        // against the output's total size.
        appendPieces(*scroll, limit, output);
    }
    return output;
}

namespace input_event {

// Writes the same keys that fromJson below reads, so the two round-trip.
void MouseMove::toJson(JsonObjectWriter& out) const {
    out.write("x", x);
    out.write("y", y);
    out.write("modifiers", modifiers);
}

MouseMove MouseMove::fromJson(const JsonObjectReader& in) {
    return {.x = in.required<double>("x"),
            .y = in.required<double>("y"),
            .modifiers = in.required<ModifierFlags>("modifiers")};
}

void MouseButton::toJson(JsonObjectWriter& out) const {
    out.write("button", button);
    out.write("pressed", pressed);
    out.write("x", x);
    out.write("y", y);
    out.write("modifiers", modifiers);
    out.write("dismissesContextMenu", dismissesContextMenu);
    out.write("clickCount", clickCount);
}

// A missing clickCount key leaves the count empty; every other key is required.
MouseButton MouseButton::fromJson(const JsonObjectReader& in) {
    return {.button = in.required<MouseButtonType>("button"),
            .pressed = in.required<bool>("pressed"),
            .x = in.required<double>("x"),
            .y = in.required<double>("y"),
            .modifiers = in.required<ModifierFlags>("modifiers"),
            .dismissesContextMenu = in.required<bool>("dismissesContextMenu"),
            .clickCount = in.optional<std::int64_t>("clickCount")};
}

void Scroll::toJson(JsonObjectWriter& out) const {
    out.write("deltaX", deltaX);
    out.write("deltaY", deltaY);
    out.write("x", x);
    out.write("y", y);
    out.write("modifiers", modifiers);
    out.write("phase", phase);
    out.write("isContinuous", isContinuous);
    out.write("isDirectionInvertedFromDevice", isDirectionInvertedFromDevice);
}

// Only isDirectionInvertedFromDevice may be absent; every other key is required.
Scroll Scroll::fromJson(const JsonObjectReader& in) {
    return {.deltaX = in.required<double>("deltaX"),
            .deltaY = in.required<double>("deltaY"),
            .x = in.required<double>("x"),
            .y = in.required<double>("y"),
            .modifiers = in.required<ModifierFlags>("modifiers"),
            .phase = in.required<Phase>("phase"),
            .isContinuous = in.required<bool>("isContinuous"),
            .isDirectionInvertedFromDevice = in.optional<bool>("isDirectionInvertedFromDevice")};
}

void Magnify::toJson(JsonObjectWriter& out) const {
    out.write("magnificationDelta", magnificationDelta);
    out.write("x", x);
    out.write("y", y);
    out.write("modifiers", modifiers);
    out.write("phase", phase);
}

Magnify Magnify::fromJson(const JsonObjectReader& in) {
    return {.magnificationDelta = in.required<double>("magnificationDelta"),
            .x = in.required<double>("x"),
            .y = in.required<double>("y"),
            .modifiers = in.required<ModifierFlags>("modifiers"),
            .phase = in.required<Phase>("phase")};
}

void Key::toJson(JsonObjectWriter& out) const {
    out.write("keyCode", keyCode);
    out.write("pressed", pressed);
    out.write("modifiers", modifiers);
    out.write("characters", characters);
}

// Only characters may be absent; keyCode is read as a 16-bit value.
Key Key::fromJson(const JsonObjectReader& in) {
    return {.keyCode = in.required<std::uint16_t>("keyCode"),
            .pressed = in.required<bool>("pressed"),
            .modifiers = in.required<ModifierFlags>("modifiers"),
            .characters = in.optional<std::string>("characters")};
}

}  // namespace input_event

// The type name comes from the variant index, which is why Type's cases follow the payload order;
// the payload itself is written under data.
void InputEvent::toJson(JsonObjectWriter& out) const {
    out.write("type", type());
    std::visit([&](const auto& event) { out.write("data", event); }, payload);
}

// The type key is read first and decides which record data is decoded as; that record converts to
// InputEvent through its constructor.
InputEvent InputEvent::fromJson(const JsonObjectReader& in) {
    switch (in.required<Type>("type")) {
        case Type::mouseMove:
            return in.required<MouseMove>("data");
        case Type::mouseButton:
            return in.required<MouseButton>("data");
        case Type::scroll:
            return in.required<Scroll>("data");
        case Type::magnify:
            return in.required<Magnify>("data");
        case Type::key:
            return in.required<Key>("data");
        case Type::systemAction:
            return in.required<SystemAction>("data");
    }
    // Reached only for a Type value outside the listed cases, reported as corrupted data.
    in.fail(DecodingError::Code::dataCorrupted, "unknown input event type");
}

}  // namespace olvista
