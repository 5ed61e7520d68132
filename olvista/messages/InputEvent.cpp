#include "olvista/messages/InputEvent.hpp"

#include <cmath>

#include "olvista/core/ProtocolLimits.hpp"

namespace olvista {
namespace {

// The largest delta component one scroll step may carry after splitting.
constexpr double maximumScrollMagnitude = ProtocolLimits::maximumScrollMagnitude;

const char* describe(InputEvent::ScrollSplittingError::Code code) {
    switch (code) {
        case InputEvent::ScrollSplittingError::Code::invalidScroll:
            return "scroll event with a non-finite delta or position";
        case InputEvent::ScrollSplittingError::Code::eventLimitExceeded:
            return "scroll splitting exceeds the event limit";
    }
    return "scroll splitting failed";
}

[[noreturn]] void fail(InputEvent::ScrollSplittingError::Code code) {
    throw InputEvent::ScrollSplittingError(code);
}

using Phase = InputEvent::Scroll::Phase;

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

PiecePhases piecePhases(Phase phase) {
    const Phase change = InputEvent::Scroll::isMomentum(phase) ? Phase::momentumChanged : Phase::changed;
    if (isBeginning(phase)) {
        return {phase, change, change};
    }
    if (InputEvent::Scroll::isTerminal(phase)) {
        return {change, change, phase};
    }
    return {phase, phase, phase};
}

bool isFinite(const InputEvent::Scroll& scroll) {
    return std::isfinite(scroll.deltaX) && std::isfinite(scroll.deltaY) && std::isfinite(scroll.x) &&
           std::isfinite(scroll.y);
}

void appendPieces(const InputEvent::Scroll& scroll, std::size_t maximumEventCount,
                  std::vector<InputEvent>& output) {
    const auto phases = piecePhases(scroll.phase);
    double remainderX = scroll.deltaX;
    double remainderY = scroll.deltaY;
    bool isFirst = true;
    for (;;) {
        const double magnitude = std::max(std::fabs(remainderX), std::fabs(remainderY));
        const bool isLast = magnitude <= maximumScrollMagnitude;
        double pieceX = remainderX;
        double pieceY = remainderY;
        if (!isLast) {
            if (std::fabs(remainderX) >= std::fabs(remainderY)) {
                pieceX = std::copysign(maximumScrollMagnitude, remainderX);
                pieceY = (remainderY / std::fabs(remainderX)) * maximumScrollMagnitude;
            } else {
                pieceX = (remainderX / std::fabs(remainderY)) * maximumScrollMagnitude;
                pieceY = std::copysign(maximumScrollMagnitude, remainderY);
            }
        }
        InputEvent::Scroll piece = scroll;
        piece.deltaX = pieceX;
        piece.deltaY = pieceY;
        piece.phase = isLast ? phases.last : (isFirst ? phases.first : phases.middle);
        output.emplace_back(std::move(piece));
        if (isLast) {
            return;
        }
        if (output.size() >= maximumEventCount) {
            fail(InputEvent::ScrollSplittingError::Code::eventLimitExceeded);
        }
        remainderX -= pieceX;
        remainderY -= pieceY;
        isFirst = false;
    }
}

}  // namespace

InputEvent::ScrollSplittingError::ScrollSplittingError(Code code) : Error(describe(code)), code(code) {}

bool InputEvent::Scroll::isTerminal(Phase phase) noexcept {
    return phase == Phase::ended || phase == Phase::cancelled || phase == Phase::momentumEnded ||
           phase == Phase::momentumCancelled;
}

bool InputEvent::Scroll::isMomentum(Phase phase) noexcept {
    return phase == Phase::momentumBegan || phase == Phase::momentumChanged ||
           phase == Phase::momentumEnded || phase == Phase::momentumCancelled;
}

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

InputEvent InputEvent::applyingPointerModifiers(ModifierFlags modifiers) const {
    InputEvent copy = *this;
    std::visit(
        [&](auto& event) {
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
    if (maximumEventCount < 0 || static_cast<std::uint64_t>(maximumEventCount) < events.size()) {
        fail(ScrollSplittingError::Code::eventLimitExceeded);
    }
    const auto limit = static_cast<std::size_t>(maximumEventCount);
    std::vector<InputEvent> output;
    output.reserve(events.size());
    for (const auto& event : events) {
        if (output.size() >= limit) {
            fail(ScrollSplittingError::Code::eventLimitExceeded);
        }
        const auto* scroll = event.getIf<Scroll>();
        if (scroll == nullptr) {
            output.push_back(event);
            continue;
        }
        if (!isFinite(*scroll)) {
            fail(ScrollSplittingError::Code::invalidScroll);
        }
        const double magnitude = std::max(std::fabs(scroll->deltaX), std::fabs(scroll->deltaY));
        if (magnitude <= maximumScrollMagnitude) {
            output.push_back(event);
            continue;
        }
        // Tested up front so that a huge delta never starts a long loop it cannot finish.
        const double pieceCount = std::ceil(magnitude / maximumScrollMagnitude);
        if (pieceCount > static_cast<double>(limit - output.size())) {
            fail(ScrollSplittingError::Code::eventLimitExceeded);
        }
        appendPieces(*scroll, limit, output);
    }
    return output;
}

}  // namespace olvista
