/*
 * Validates and codes the focused-window move and resize gestures and coalesces queued steps. Both
 * `validate` methods apply the peer identifier rule to the display, then accept coordinates only
 * from -1 to 2. A move also needs a positive process identifier. The two append helpers fold a
 * later step into a pending changed step, so a queue keeps only the latest position between a
 * gesture's other steps.
 */
#include "olvista/messages/FocusedWindowPayloads.hpp"

#include <cmath>
#include <utility>

#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista::control_message {
namespace {

// NaN and infinities fail; -1.0 and 2.0 pass, 2.0001 fails.
bool isWithinMoveRange(double value) {
    return std::isfinite(value) && value >= -1 && value <= 2;
}

}  // namespace

void FocusedWindowMove::validate() const {
    ProtocolWireValidation::validatePeerIdentifier(displayIdentifier);
    // Zero and negative process identifiers are rejected.
    if (processIdentifier < 1 || !isWithinMoveRange(x) || !isWithinMoveRange(y)) {
        throw ControlMessageValidationError(ControlMessageValidationError::Code::invalidFocusedWindowMove);
    }
}

void FocusedWindowMove::toJson(JsonObjectWriter& out) const {
    out.write("phase", phase);
    out.write("gestureIdentifier", gestureIdentifier);
    out.write("processIdentifier", processIdentifier);
    out.write("displayIdentifier", displayIdentifier);
    out.write("x", x);
    out.write("y", y);
}

FocusedWindowMove FocusedWindowMove::fromJson(const JsonObjectReader& in) {
    return {.phase = in.required<Phase>("phase"),
            .gestureIdentifier = in.required<UUID>("gestureIdentifier"),
            .processIdentifier = in.required<std::int32_t>("processIdentifier"),
            .displayIdentifier = in.required<std::string>("displayIdentifier"),
            .x = in.required<double>("x"),
            .y = in.required<double>("y")};
}

// A resize carries no process identifier, so only the display and coordinates are checked.
void FocusedWindowResize::validate() const {
    ProtocolWireValidation::validatePeerIdentifier(displayIdentifier);
    if (!isWithinMoveRange(x) || !isWithinMoveRange(y)) {
        throw ControlMessageValidationError(ControlMessageValidationError::Code::invalidFocusedWindowResize);
    }
}

void FocusedWindowResize::toJson(JsonObjectWriter& out) const {
    out.write("phase", phase);
    out.write("corner", corner);
    out.write("displayIdentifier", displayIdentifier);
    out.write("x", x);
    out.write("y", y);
}

FocusedWindowResize FocusedWindowResize::fromJson(const JsonObjectReader& in) {
    return {.phase = in.required<Phase>("phase"),
            .corner = in.required<Corner>("corner"),
            .displayIdentifier = in.required<std::string>("displayIdentifier"),
            .x = in.required<double>("x"),
            .y = in.required<double>("y")};
}

// With steps [began, changed x=0.1], a changed x=0.2 from the same gesture replaces the last step,
// giving [began, changed x=0.2].
void appendCoalescingChanges(std::vector<FocusedWindowMove>& steps, FocusedWindowMove step) {
    using Phase = FocusedWindowMove::Phase;
    if (!steps.empty()) {
        const FocusedWindowMove& last = steps.back();
        // Only a changed step is overwritten, and a began step is never folded, so every gesture
        // keeps its start. A different gesture, process or display appends instead.
        if (last.phase == Phase::changed && step.phase != Phase::began &&
            last.gestureIdentifier == step.gestureIdentifier &&
            last.processIdentifier == step.processIdentifier &&
            last.displayIdentifier == step.displayIdentifier) {
            // `step` is moved in, so it must not be used after this line.
            steps.back() = std::move(step);
            return;
        }
    }
    steps.push_back(std::move(step));
}

void appendCoalescingChanges(std::vector<FocusedWindowResize>& steps, FocusedWindowResize step) {
    using Phase = FocusedWindowResize::Phase;
    if (!steps.empty()) {
        const FocusedWindowResize& last = steps.back();
        // With no gesture identifier, a resize matches on corner and display only. A began step
        // still separates two gestures.
        if (last.phase == Phase::changed && step.phase != Phase::began && last.corner == step.corner &&
            last.displayIdentifier == step.displayIdentifier) {
            steps.back() = std::move(step);
            return;
        }
    }
    steps.push_back(std::move(step));
}

}  // namespace olvista::control_message
