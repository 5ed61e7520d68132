/*
 * Validates and encodes the payloads that carry one input event to a pulled window and that report
 * the pulled-window session state. PulledWindowInput::validate checks the request correlation and
 * the window, then visits the event with EventCheck. EventCheck tests the event's own fields and
 * yields its modifiers, so a single visit settles both the event's validity and the modifier rule.
 * Every failure throws PulledWindowProtocolError with a code.
 */
#include "olvista/messages/PulledWindowInputPayloads.hpp"

#include <cmath>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/messages/PulledWindowCatalogPayloads.hpp"
#include "olvista/messages/PulledWindowProtocolError.hpp"

namespace olvista::control_message {
namespace {

using Code = PulledWindowProtocolError::Code;

// Coordinates may be negative; only their absolute value is limited by the largest display
// dimension.
constexpr double maximumCoordinate = static_cast<double>(ProtocolLimits::maximumDisplayDimension);
// The six defined modifier flags occupy the low six bits.
constexpr std::uint32_t firstUndefinedModifier = 64;

[[noreturn]] void fail(Code code) {
    throw PulledWindowProtocolError(code);
}

// NaN and infinities fail the isfinite tests, so the range tests judge only finite numbers.
bool isValidPoint(double x, double y) {
    return std::isfinite(x) && std::isfinite(y) && std::fabs(x) <= maximumCoordinate &&
           std::fabs(y) <= maximumCoordinate;
}

// Returns the modifiers rather than a flag, so validate can apply one modifier rule to every event
// type after a single visit.
struct EventCheck {
    // The event's modifiers when it is acceptable so far; nothing when it already failed.
    std::optional<InputEvent::ModifierFlags> operator()(const InputEvent::MouseMove& move) const {
        return isValidPoint(move.x, move.y) ? std::optional(move.modifiers) : std::nullopt;
    }
    std::optional<InputEvent::ModifierFlags> operator()(const InputEvent::MouseButton& button) const {
        // A click count, when present, must be at least 1; an absent count is accepted.
        const bool valid =
            isValidPoint(button.x, button.y) && (!button.clickCount || *button.clickCount >= 1);
        return valid ? std::optional(button.modifiers) : std::nullopt;
    }
    std::optional<InputEvent::ModifierFlags> operator()(const InputEvent::Scroll& scroll) const {
        // Scroll deltas need only be finite here; their size is not limited.
        const bool valid =
            isValidPoint(scroll.x, scroll.y) && std::isfinite(scroll.deltaX) && std::isfinite(scroll.deltaY);
        return valid ? std::optional(scroll.modifiers) : std::nullopt;
    }
    std::optional<InputEvent::ModifierFlags> operator()(const InputEvent::Magnify& magnify) const {
        const bool valid = isValidPoint(magnify.x, magnify.y) && std::isfinite(magnify.magnificationDelta);
        return valid ? std::optional(magnify.modifiers) : std::nullopt;
    }
    std::optional<InputEvent::ModifierFlags> operator()(const InputEvent::Key& key) const {
        // Absent characters pass; present ones are limited by byte length, not by character count.
        const bool valid = !key.characters || key.characters->size() <=
                                                  static_cast<std::size_t>(
                                                      ProtocolLimits::maximumPulledWindowInputUTF8ByteCount);
        return valid ? std::optional(key.modifiers) : std::nullopt;
    }
    // A system action is the host's own and cannot be aimed at a window.
    std::optional<InputEvent::ModifierFlags> operator()(InputEvent::SystemAction) const {
        return std::nullopt;
    }
};

}  // namespace

void PulledWindowInput::validate() const {
    PulledWindowRules::validateCorrelation(requestIdentifier, generation);
    if (windowIdentifier == 0) {
        fail(Code::invalidWindowIdentifier);
    }
    // An invalid event and an undefined modifier bit both end as invalidInput.
    const auto modifiers = std::visit(EventCheck{}, event.payload);
    // Example: shift plus command is 0x9 and passes. Any value of 64 or more has a bit above the
    // six defined flags and fails.
    if (!modifiers || modifiers->rawValue >= firstUndefinedModifier) {
        fail(Code::invalidInput);
    }
}

void PulledWindowInput::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("generation", generation);
    out.write("windowIdentifier", windowIdentifier);
    out.write("event", event);
}

// Designated initializers are evaluated in order, so the keys are read in the order listed.
PulledWindowInput PulledWindowInput::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .generation = in.required<std::uint64_t>("generation"),
            .windowIdentifier = in.required<std::uint32_t>("windowIdentifier"),
            .event = in.required<InputEvent>("event")};
}

void PulledWindowSessionState::validate() const {
    PulledWindowRules::validateGeneration(generation);
    // Windows mode is accepted only with an available host; other modes accept any availability.
    if (mode == PulledWindowMode::windows && availability != Availability::available) {
        fail(Code::invalidState);
    }
    // focusedWindowIdentifier is optional. Comparing it with zero is true only when a value is
    // present and is zero, so an absent identifier passes.
    if (focusedWindowIdentifier == 0u) {
        fail(Code::invalidWindowIdentifier);
    }
    // An external application, when present, must meet the same item rules as a catalog
    // application.
    if (externalFocusedApplication) {
        PulledWindowRules::validateApplicationItem(*externalFocusedApplication);
    }
}

void PulledWindowSessionState::toJson(JsonObjectWriter& out) const {
    out.write("generation", generation);
    out.write("mode", mode);
    out.write("availability", availability);
    out.write("externalFocusedApplication", externalFocusedApplication);
    out.write("focusedWindowIdentifier", focusedWindowIdentifier);
}

PulledWindowSessionState PulledWindowSessionState::fromJson(const JsonObjectReader& in) {
    return {.generation = in.required<std::uint64_t>("generation"),
            .mode = in.required<PulledWindowMode>("mode"),
            .availability = in.required<Availability>("availability"),
            .externalFocusedApplication = in.optional<RemoteApplicationItem>("externalFocusedApplication"),
            .focusedWindowIdentifier = in.optional<std::uint32_t>("focusedWindowIdentifier")};
}

}  // namespace olvista::control_message
