/*
 * Declares the pulled-window request and result payloads, the shared generation rules and the wire
 * names of their enums. A request carries a request identifier, a session generation and one of
 * eight actions held in a variant. A result echoes the identifier and generation, with an optional
 * failure reason. Each RawValueNames array lists one name per enumerator in declaration order. The
 * macros register the request and the result as validated control-message payloads.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista {

// display is the default for both SetMode and the session state.
enum class PulledWindowMode : std::uint8_t { display, windows };

// The 11 enumerators must stay in the same order as the 11 names in RawValueNames below.
enum class PulledWindowFailureReason : std::uint8_t {
    unavailable,
    encoderCapacity,
    windowUnavailable,
    accessibilityWindowNotFound,
    accessibilityWindowAmbiguous,
    inputTargetUnavailable,
    focusDeadlineExceeded,
    staleGeneration,
    unsupportedAction,
    captureFailed,
    cancelled,
};

namespace PulledWindowRules {
// Generations 0 and 2^64 - 1 are reserved.
bool isValidGeneration(std::uint64_t generation) noexcept;
// `invalidGeneration` for a reserved generation.
void validateGeneration(std::uint64_t generation);
// The request identifier rule, then the generation rule.
void validateCorrelation(std::string_view requestIdentifier, std::uint64_t generation);
}  // namespace PulledWindowRules

}  // namespace olvista

namespace olvista::control_message {

// An application (by its item identifier) or a window on the host.
namespace pulled_window_target {
// Validation refuses an identifier equal to UUID{}.
struct Application {
    UUID identifier;
    bool operator==(const Application&) const = default;
};
// Validation refuses zero.
struct Window {
    std::uint32_t identifier = 0;
    bool operator==(const Window&) const = default;
};
}  // namespace pulled_window_target

// The alternative held selects the JSON case name, and the identifier is written under the key
// "identifier" in both cases.
struct PulledWindowTarget {
    using Application = pulled_window_target::Application;
    using Window = pulled_window_target::Window;

    // A default-constructed target holds an Application with a default UUID, which validation
    // would refuse.
    std::variant<Application, Window> value;

    static PulledWindowTarget application(const UUID& identifier) { return {Application{identifier}}; }
    static PulledWindowTarget window(std::uint32_t identifier) { return {Window{identifier}}; }

    bool operator==(const PulledWindowTarget&) const = default;
    void toJson(JsonValueWriter& out) const;
    static PulledWindowTarget fromJson(const JsonValue& in);
};

namespace pulled_window_action {

// The tracker holds every thumbnail for this request to maximumThumbnailDimension in both width
// and height. When afterWindowIdentifier is present it must be non-zero, and every window on the
// answering page needs a greater identifier.
struct Catalog {
    std::int64_t maximumThumbnailDimension = 0;
    std::optional<std::uint32_t> afterWindowIdentifier;
    bool operator==(const Catalog&) const = default;
};
// Its identifier is held only to the request identifier format rule.
struct CancelCatalog {
    std::string requestIdentifier;
    bool operator==(const CancelCatalog&) const = default;
};
// The target must pass the same check as ReturnToHost's target.
struct Pull {
    PulledWindowTarget target;
    bool operator==(const Pull&) const = default;
};
struct ReturnToHost {
    PulledWindowTarget target;
    bool operator==(const ReturnToHost&) const = default;
};
// Must be non-zero to validate.
struct Focus {
    std::uint32_t windowIdentifier = 0;
    bool operator==(const Focus&) const = default;
};
// Must be non-zero to validate.
struct Close {
    std::uint32_t windowIdentifier = 0;
    bool operator==(const Close&) const = default;
};
struct SetMode {
    PulledWindowMode mode = PulledWindowMode::display;
    bool operator==(const SetMode&) const = default;
};
// The window identifier must be non-zero; isVisible has no rule.
struct SetVisibility {
    std::uint32_t windowIdentifier = 0;
    bool isVisible = false;
    bool operator==(const SetVisibility&) const = default;
};

}  // namespace pulled_window_action

struct PulledWindowRequest {
    struct Action {
        using Catalog = pulled_window_action::Catalog;
        using CancelCatalog = pulled_window_action::CancelCatalog;
        using Pull = pulled_window_action::Pull;
        using ReturnToHost = pulled_window_action::ReturnToHost;
        using Focus = pulled_window_action::Focus;
        using Close = pulled_window_action::Close;
        using SetMode = pulled_window_action::SetMode;
        using SetVisibility = pulled_window_action::SetVisibility;

        // The alternative order must match actionCaseNames in the source file, since the JSON case
        // index is taken as a position in that list.
        std::variant<Catalog, CancelCatalog, Pull, ReturnToHost, Focus, Close, SetMode, SetVisibility> value;

        bool operator==(const Action&) const = default;
        void toJson(JsonValueWriter& out) const;
        static Action fromJson(const JsonValue& in);
    };

    std::string requestIdentifier;
    // Must not be 0 or 2^64 - 1; the tracker also requires it to equal its current generation.
    std::uint64_t generation = 0;
    Action action;

    // The correlation rule, then the action's own rule; a catalog page request is also checked as a
    // client app switcher request for an overview.
    void validate() const;

    bool operator==(const PulledWindowRequest&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static PulledWindowRequest fromJson(const JsonObjectReader& in);
};

// The host's answer to a request; no failure reason means success.
struct PulledWindowResult {
    std::string requestIdentifier;
    std::uint64_t generation = 0;
    // The tracker ends a superseded request only when this is cancelled or staleGeneration.
    std::optional<PulledWindowFailureReason> failureReason;

    void validate() const;

    bool operator==(const PulledWindowResult&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static PulledWindowResult fromJson(const JsonObjectReader& in);
};

}  // namespace olvista::control_message

namespace olvista {

template <>
struct RawValueNames<PulledWindowMode> {
    static constexpr std::array<std::string_view, 2> names{"display", "windows"};
};
template <>
struct RawValueNames<PulledWindowFailureReason> {
    // Eleven names, one per PulledWindowFailureReason enumerator, in the same order.
    static constexpr std::array<std::string_view, 11> names{"unavailable",
                                                            "encoderCapacity",
                                                            "windowUnavailable",
                                                            "accessibilityWindowNotFound",
                                                            "accessibilityWindowAmbiguous",
                                                            "inputTargetUnavailable",
                                                            "focusDeadlineExceeded",
                                                            "staleGeneration",
                                                            "unsupportedAction",
                                                            "captureFailed",
                                                            "cancelled"};
};

// The request is registered as a validated payload, so it must pass validate().
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(pulledWindowRequest, control_message::PulledWindowRequest);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(pulledWindowResult, control_message::PulledWindowResult);

}  // namespace olvista
