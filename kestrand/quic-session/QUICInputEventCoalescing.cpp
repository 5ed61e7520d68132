/*
 * Merges a waiting scroll step with the next one by summing their deltas, so the newer list can
 * replace the waiting one. Any mismatch in shape, gesture, place, direction or magnitude yields no
 * result, and both lists are left as they were.
 */
#include "kestrand/quic-session/QUICInputEventCoalescing.hpp"

#include <cmath>

#include "olvista/core/ProtocolLimits.hpp"

namespace kestrand {

namespace {

using olvista::InputEvent;

// A zero delta agrees with either sign: 0 and -2 agree, while 3 and -2 do not. -0.0 counts as zero
// through the == test.
bool signsAgree(double a, double b) {
    return a == 0 || b == 0 || std::signbit(a) == std::signbit(b);
}

}  // namespace

std::optional<std::vector<InputEvent>> coalescedInputEvents(const std::vector<InputEvent>& previous,
                                                            const std::vector<InputEvent>& next) {
    using Phase = InputEvent::Scroll::Phase;
    // Only lists of one or two events, and of equal length, are considered.
    if (previous.size() != next.size() || previous.empty() || previous.size() > 2) {
        return std::nullopt;
    }
    const auto* p = previous.back().getIf<InputEvent::Scroll>();
    const auto* n = next.back().getIf<InputEvent::Scroll>();
    if (p == nullptr || n == nullptr) {
        return std::nullopt;
    }
    // Both steps must share a phase, and only mid-gesture phases merge, so a gesture's start or
    // end is never folded into another step.
    if (p->phase != n->phase ||
        (n->phase != Phase::changed && n->phase != Phase::momentumChanged && n->phase != Phase::stationary)) {
        return std::nullopt;
    }
    if (p->x != n->x || p->y != n->y || p->modifiers != n->modifiers || p->isContinuous != n->isContinuous ||
        p->isDirectionInvertedFromDevice != n->isDirectionInvertedFromDevice) {
        return std::nullopt;
    }
    if (previous.size() == 2) {
        const auto* firstPrevious = previous.front().getIf<InputEvent::MouseMove>();
        const auto* firstNext = next.front().getIf<InputEvent::MouseMove>();
        // In the two-event form, the leading pointer moves must be identical, so the merged list
        // still carries the right pointer position.
        if (firstPrevious == nullptr || firstNext == nullptr || !(*firstPrevious == *firstNext)) {
            return std::nullopt;
        }
    }
    if (!signsAgree(p->deltaX, n->deltaX) || !signsAgree(p->deltaY, n->deltaY)) {
        return std::nullopt;
    }
    // For example, deltaX 3 then 4 becomes 7; each sum must stay finite and within
    // maximumScrollMagnitude, or the steps stay separate.
    const double deltaX = p->deltaX + n->deltaX;
    const double deltaY = p->deltaY + n->deltaY;
    const double limit = olvista::ProtocolLimits::maximumScrollMagnitude;
    if (!std::isfinite(deltaX) || !std::isfinite(deltaY) || std::fabs(deltaX) > limit ||
        std::fabs(deltaY) > limit) {
        return std::nullopt;
    }
    // The result keeps next's events and fields and replaces only the deltas of its last event.
    std::vector<InputEvent> merged = next;
    InputEvent::Scroll scroll = *n;
    scroll.deltaX = deltaX;
    scroll.deltaY = deltaY;
    merged.back() = InputEvent(scroll);
    return merged;
}

}  // namespace kestrand
