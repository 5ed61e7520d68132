/*
 * Validates and JSON-codes the pulled-window request and result payloads. Generation and
 * correlation rules live in PulledWindowRules. A request first checks its request identifier and
 * generation, then visits its action variant with ActionValidator, whose cases mostly require a
 * non-zero window identifier. Encoding goes through ActionWriter and PulledWindowTarget::toJson,
 * each writing a tagged union named from the case-name arrays. Decoding turns the case name back
 * into an index with readTaggedCase and the same arrays, so each array's order must match its
 * variant's alternative order. Failures throw PulledWindowProtocolError, or whatever the delegated
 * validators throw.
 */
#include "olvista/messages/PulledWindowPayloads.hpp"

#include <array>
#include <limits>

#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ClientAppSwitcherPayloads.hpp"
#include "olvista/messages/PulledWindowProtocolError.hpp"
#include "olvista/messages/TaggedUnionCoding.hpp"

namespace olvista {

bool PulledWindowRules::isValidGeneration(std::uint64_t generation) noexcept {
    // Both ends of the range are refused, so the valid extremes are 1 and 2^64 - 2.
    return generation != 0 && generation != std::numeric_limits<std::uint64_t>::max();
}

void PulledWindowRules::validateGeneration(std::uint64_t generation) {
    if (!isValidGeneration(generation)) {
        throw PulledWindowProtocolError(PulledWindowProtocolError::Code::invalidGeneration);
    }
}

// The identifier is checked before the generation, so a message that breaks both rules reports the
// identifier's error.
void PulledWindowRules::validateCorrelation(std::string_view requestIdentifier, std::uint64_t generation) {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    validateGeneration(generation);
}

}  // namespace olvista

namespace olvista::control_message {
namespace {

using Action = PulledWindowRequest::Action;

// Index 0 is Application and 1 is Window, matching the variant; toJson indexes this array by
// value.index(), and fromJson treats index 0 as application.
constexpr std::array<std::string_view, 2> targetCaseNames{"application", "window"};
// Same order as Action's variant alternatives; the switch in Action::fromJson maps cases 0 to 6 by
// position, and its default takes index 7, setVisibility.
constexpr std::array<std::string_view, 8> actionCaseNames{
    "catalog", "cancelCatalog", "pull", "returnToHost", "focus", "close", "setMode", "setVisibility"};

// Every window-identifier failure goes through here, including a nil application UUID, so all of
// them carry the same code.
[[noreturn]] void failWindowIdentifier() {
    throw PulledWindowProtocolError(PulledWindowProtocolError::Code::invalidWindowIdentifier);
}

// Zero is the only identifier refused here; any other 32-bit value passes.
void requireWindow(std::uint32_t windowIdentifier) {
    if (windowIdentifier == 0) {
        failWindowIdentifier();
    }
}

// An application target is refused with the window-identifier code when its UUID equals a
// default-constructed UUID{}.
void validateTarget(const PulledWindowTarget& target) {
    if (const auto* window = std::get_if<PulledWindowTarget::Window>(&target.value)) {
        requireWindow(window->identifier);
    } else if (std::get<PulledWindowTarget::Application>(target.value).identifier == UUID{}) {
        failWindowIdentifier();
    }
}

// Holds the whole request rather than the action alone, because the catalog check needs the outer
// request identifier.
struct ActionValidator {
    const PulledWindowRequest& request;

    void operator()(const Action::Catalog& catalog) const {
        if (catalog.afterWindowIdentifier) {
            requireWindow(*catalog.afterWindowIdentifier);
        }
        // A catalog page request reuses the app switcher's overview validation. The thumbnail
        // dimension and the request identifier are therefore judged by that type's rules, and its
        // errors pass through with their own types.
        ClientAppSwitcherRequest{.requestIdentifier = request.requestIdentifier,
                                 .maximumThumbnailDimension = catalog.maximumThumbnailDimension,
                                 .purpose = ClientAppSwitcherRequest::Purpose::overview}
            .validate();
    }
    // Only the format of the named identifier is checked here.
    void operator()(const Action::CancelCatalog& cancel) const {
        ProtocolWireValidation::validateRequestIdentifier(cancel.requestIdentifier);
    }
    void operator()(const Action::Pull& pull) const { validateTarget(pull.target); }
    void operator()(const Action::ReturnToHost& back) const { validateTarget(back.target); }
    void operator()(const Action::Focus& focus) const { requireWindow(focus.windowIdentifier); }
    void operator()(const Action::Close& close) const { requireWindow(close.windowIdentifier); }
    // No rule beyond the correlation check that already ran in PulledWindowRequest::validate.
    void operator()(const Action::SetMode&) const {}
    void operator()(const Action::SetVisibility& visibility) const {
        requireWindow(visibility.windowIdentifier);
    }
};

// Each case writes its case name and then its fields under the same keys that Action::fromJson
// reads back, so a key renamed here must be renamed there too.
struct ActionWriter {
    JsonValueWriter& out;

    void operator()(const Action::Catalog& catalog) const {
        auto values = out.writeTaggedUnion("catalog");
        values.write("maximumThumbnailDimension", catalog.maximumThumbnailDimension);
        values.write("afterWindowIdentifier", catalog.afterWindowIdentifier);
    }
    void operator()(const Action::CancelCatalog& cancel) const {
        out.writeTaggedUnion("cancelCatalog").write("requestIdentifier", cancel.requestIdentifier);
    }
    void operator()(const Action::Pull& pull) const {
        out.writeTaggedUnion("pull").write("target", pull.target);
    }
    void operator()(const Action::ReturnToHost& back) const {
        out.writeTaggedUnion("returnToHost").write("target", back.target);
    }
    void operator()(const Action::Focus& focus) const {
        out.writeTaggedUnion("focus").write("windowIdentifier", focus.windowIdentifier);
    }
    void operator()(const Action::Close& close) const {
        out.writeTaggedUnion("close").write("windowIdentifier", close.windowIdentifier);
    }
    void operator()(const Action::SetMode& setMode) const {
        out.writeTaggedUnion("setMode").write("mode", setMode.mode);
    }
    void operator()(const Action::SetVisibility& visibility) const {
        auto values = out.writeTaggedUnion("setVisibility");
        values.write("windowIdentifier", visibility.windowIdentifier);
        values.write("isVisible", visibility.isVisible);
    }
};

}  // namespace

void PulledWindowTarget::toJson(JsonValueWriter& out) const {
    // value.index() picks the case name; for example, a Window target is index 1 and writes
    // "window".
    auto values = out.writeTaggedUnion(targetCaseNames[value.index()]);
    if (const auto* application = std::get_if<Application>(&value)) {
        values.write("identifier", application->identifier);
    } else {
        values.write("identifier", std::get<Window>(value).identifier);
    }
}

PulledWindowTarget PulledWindowTarget::fromJson(const JsonValue& in) {
    const TaggedCase tagged = readTaggedCase(in, targetCaseNames);
    // Only two names exist, so any index other than 0 can only be 1, the window case.
    if (tagged.index == 0) {
        return application(tagged.values.required<UUID>("identifier"));
    }
    return window(tagged.values.required<std::uint32_t>("identifier"));
}

void Action::toJson(JsonValueWriter& out) const {
    std::visit(ActionWriter{out}, value);
}

Action Action::fromJson(const JsonValue& in) {
    // For example, a tagged case named "focus" becomes index 4 and yields a Focus action read from
    // "windowIdentifier".
    const TaggedCase tagged = readTaggedCase(in, actionCaseNames);
    const JsonObjectReader& values = tagged.values;
    switch (tagged.index) {
        case 0:
            // The dimension is read as a signed 64-bit value; its range is judged only later, when
            // the request is validated.
            return {Catalog{
                .maximumThumbnailDimension = values.required<std::int64_t>("maximumThumbnailDimension"),
                .afterWindowIdentifier = values.optional<std::uint32_t>("afterWindowIdentifier")}};
        case 1:
            return {CancelCatalog{values.required<std::string>("requestIdentifier")}};
        case 2:
            return {Pull{values.required<PulledWindowTarget>("target")}};
        case 3:
            return {ReturnToHost{values.required<PulledWindowTarget>("target")}};
        case 4:
            return {Focus{values.required<std::uint32_t>("windowIdentifier")}};
        case 5:
            return {Close{values.required<std::uint32_t>("windowIdentifier")}};
        case 6:
            return {SetMode{values.required<PulledWindowMode>("mode")}};
        default:
            return {SetVisibility{.windowIdentifier = values.required<std::uint32_t>("windowIdentifier"),
                                  .isVisible = values.required<bool>("isVisible")}};
    }
}

// Correlation runs first, so an action is never examined under a bad identifier or a reserved
// generation.
void PulledWindowRequest::validate() const {
    PulledWindowRules::validateCorrelation(requestIdentifier, generation);
    std::visit(ActionValidator{*this}, action.value);
}

void PulledWindowRequest::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("generation", generation);
    out.write("action", action);
}

// Decoding does not validate; a caller must call validate() before trusting the fields.
PulledWindowRequest PulledWindowRequest::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .generation = in.required<std::uint64_t>("generation"),
            .action = in.required<Action>("action")};
}

// A result has no rule beyond correlation; any failure reason, or none, is accepted.
void PulledWindowResult::validate() const {
    PulledWindowRules::validateCorrelation(requestIdentifier, generation);
}

void PulledWindowResult::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("generation", generation);
    out.write("failureReason", failureReason);
}

// A missing failureReason decodes to an empty optional, which means success.
PulledWindowResult PulledWindowResult::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .generation = in.required<std::uint64_t>("generation"),
            .failureReason = in.optional<PulledWindowFailureReason>("failureReason")};
}

}  // namespace olvista::control_message
