/*
 * Implements the flag bookkeeping of HostSessionState and the JSON coding of the host-state
 * records. HostSessionState keeps two bit sets: flags_ for the flags that hold and reported_ for
 * the flags that are known. Both constructors make reported_ cover flags_, so a flag that is set
 * never reads as unknown. The constructor taking optionals is the one callers use to build a
 * state, while the one taking two Flags serves decoding; the accessors turn the bits back into
 * optionals. The remaining records map each field to a key, with optional members read through
 * in.optional and all others through in.required.
 */
#include "olvista/messages/HostStatePayloads.hpp"

#include <cmath>

namespace olvista::control_message {
namespace {

// The refusal and pause bits count as reported even when they are not set, so their absence means
// "none" rather than unknown.
constexpr std::uint32_t alwaysReported =
    HostSessionState::Flags::displayHiddenNotAllowed | HostSessionState::Flags::displayHiddenUnavailable |
    HostSessionState::Flags::appearanceSyncChangedOnHost | HostSessionState::Flags::appearanceSyncUnavailable;

// nullopt leaves both masks untouched, so the flag stays unknown. false sets only the reported
// bit, and true sets both. For example, include(false, 0x02, f, r) makes r |= 0x02 and leaves f
// unchanged.
void include(std::optional<bool> value, std::uint32_t flag, std::uint32_t& flags, std::uint32_t& reported) {
    if (!value) {
        return;
    }
    reported |= flag;
    if (*value) {
        flags |= flag;
    }
}

}  // namespace

// ORing the flags into reported keeps a set bit from reading as unknown. For example, flags 0x01
// with reported 0 gives reported 0x01, so isDisplayHidden returns true.
HostSessionState::HostSessionState(Flags flags, Flags reported)
    : flags_(flags), reported_{reported.rawValue | flags.rawValue} {}

HostSessionState::HostSessionState(std::optional<bool> isDisplayHidden,
                                   std::optional<DisplayHiddenRefusal> displayHiddenRefusal,
                                   std::optional<bool> locksHostOnDisconnect,
                                   std::optional<AppearanceSyncPause> appearanceSyncPause,
                                   std::optional<bool> appearanceChangesRequireSetup) {
    std::uint32_t flags = 0;
    // The refusal and pause bits start as reported, which is why the branches below set only the
    // flags.
    std::uint32_t reported = alwaysReported;
    include(isDisplayHidden, Flags::displayHidden, flags, reported);
    include(locksHostOnDisconnect, Flags::locksHostOnDisconnect, flags, reported);
    // Each refusal value sets exactly one of the two bits, so a state built here never has both
    // refusal bits set.
    if (displayHiddenRefusal) {
        flags |= *displayHiddenRefusal == DisplayHiddenRefusal::notAllowed ? Flags::displayHiddenNotAllowed
                                                                           : Flags::displayHiddenUnavailable;
    }
    if (appearanceSyncPause) {
        flags |= *appearanceSyncPause == AppearanceSyncPause::changedOnHost
                     ? Flags::appearanceSyncChangedOnHost
                     : Flags::appearanceSyncUnavailable;
    }
    include(appearanceChangesRequireSetup, Flags::appearanceChangesRequireSetup, flags, reported);
    flags_ = {flags};
    reported_ = {reported};
}

// contains checks every bit of its argument, and here each flag is a single bit. For example, with
// reported 0x41 and flags 0x01, isDisplayHidden gives true, appearanceChangesRequireSetup gives
// false, and locksHostOnDisconnect gives nullopt.
std::optional<bool> HostSessionState::reportedFlag(std::uint32_t flag) const noexcept {
    if (!reported_.contains(flag)) {
        return std::nullopt;
    }
    return flags_.contains(flag);
}

// "Not allowed" is checked first, so it wins when a decoded state has both bits set.
std::optional<HostSessionState::DisplayHiddenRefusal> HostSessionState::displayHiddenRefusal()
    const noexcept {
    if (flags_.contains(Flags::displayHiddenNotAllowed)) {
        return DisplayHiddenRefusal::notAllowed;
    }
    if (flags_.contains(Flags::displayHiddenUnavailable)) {
        return DisplayHiddenRefusal::unavailable;
    }
    return std::nullopt;
}

// Checked in the reverse order of the refusal bits: "unavailable" is tested first, so it wins.
std::optional<HostSessionState::AppearanceSyncPause> HostSessionState::appearanceSyncPause() const noexcept {
    if (flags_.contains(Flags::appearanceSyncUnavailable)) {
        return AppearanceSyncPause::unavailable;
    }
    if (flags_.contains(Flags::appearanceSyncChangedOnHost)) {
        return AppearanceSyncPause::changedOnHost;
    }
    return std::nullopt;
}

void HostSessionState::toJson(JsonObjectWriter& out) const {
    out.write("flags", flags_);
    out.write("reported", reported_);
}

// A missing key decodes as 0. Decoding does not add alwaysReported, so a decoded state can fail
// operator== against one built from optionals even when every accessor agrees.
HostSessionState HostSessionState::fromJson(const JsonObjectReader& in) {
    const auto flags = in.optional<Flags>("flags").value_or(Flags{});
    const auto reported = in.optional<Flags>("reported").value_or(Flags{});
    return HostSessionState(flags, reported);
}

void HostAppearance::AccentColor::toJson(JsonObjectWriter& out) const {
    out.write("red", red);
    out.write("green", green);
    out.write("blue", blue);
    out.write("opacity", opacity);
}

// All four components are required, and no range is applied.
HostAppearance::AccentColor HostAppearance::AccentColor::fromJson(const JsonObjectReader& in) {
    return {.red = in.required<double>("red"),
            .green = in.required<double>("green"),
            .blue = in.required<double>("blue"),
            .opacity = in.required<double>("opacity")};
}

void HostAppearance::toJson(JsonObjectWriter& out) const {
    out.write("colorScheme", colorScheme);
    out.write("accentColor", accentColor);
    out.write("supportsAppearanceToggle", supportsAppearanceToggle);
}

HostAppearance HostAppearance::fromJson(const JsonObjectReader& in) {
    return {.colorScheme = in.required<ColorScheme>("colorScheme"),
            .accentColor = in.optional<AccentColor>("accentColor"),
            .supportsAppearanceToggle = in.required<bool>("supportsAppearanceToggle")};
}

void AppearanceSync::toJson(JsonObjectWriter& out) const {
    out.write("isEnabled", isEnabled);
    out.write("colorScheme", colorScheme);
}

AppearanceSync AppearanceSync::fromJson(const JsonObjectReader& in) {
    return {.isEnabled = in.required<bool>("isEnabled"),
            .colorScheme = in.required<ColorScheme>("colorScheme")};
}

void CursorPosition::toJson(JsonObjectWriter& out) const {
    out.write("x", x);
    out.write("y", y);
    out.write("controlOwner", controlOwner);
}

CursorPosition CursorPosition::fromJson(const JsonObjectReader& in) {
    return {.x = in.required<double>("x"),
            .y = in.required<double>("y"),
            .controlOwner = in.optional<ControlOwner>("controlOwner")};
}

void TransientCursorInteraction::toJson(JsonObjectWriter& out) const {
    out.write("identifier", identifier);
    out.write("restorePosition", restorePosition);
}

TransientCursorInteraction TransientCursorInteraction::fromJson(const JsonObjectReader& in) {
    return {.identifier = in.required<UUID>("identifier"),
            .restorePosition = in.required<CursorPosition>("restorePosition")};
}

// Rejects non-finite values outright. Otherwise it accepts rects from -1 up to 2 on each axis. For
// example, x = -1 with width 3 ends at 2 and passes, while x = 0.5 with width 1.6 ends at 2.1 and
// fails.
bool NormalizedRect::isValid() const noexcept {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) {
        return false;
    }
    return x >= -1 && y >= -1 && width >= 0 && height >= 0 && x + width <= 2 && y + height <= 2;
}

void NormalizedRect::toJson(JsonObjectWriter& out) const {
    out.write("x", x);
    out.write("y", y);
    out.write("width", width);
    out.write("height", height);
}

NormalizedRect NormalizedRect::fromJson(const JsonObjectReader& in) {
    return {.x = in.required<double>("x"),
            .y = in.required<double>("y"),
            .width = in.required<double>("width"),
            .height = in.required<double>("height")};
}

void FocusedInputContext::toJson(JsonObjectWriter& out) const {
    out.write("isEditable", isEditable);
    out.write("isSecure", isSecure);
    out.write("focusRect", focusRect);
}

// isSecure is required, while isEditable and focusRect may be absent.
FocusedInputContext FocusedInputContext::fromJson(const JsonObjectReader& in) {
    return {.isEditable = in.optional<bool>("isEditable"),
            .isSecure = in.required<bool>("isSecure"),
            .focusRect = in.optional<NormalizedRect>("focusRect")};
}

void ApplicationActivationRequest::toJson(JsonObjectWriter& out) const {
    out.write("applicationIdentifier", applicationIdentifier);
}

ApplicationActivationRequest ApplicationActivationRequest::fromJson(const JsonObjectReader& in) {
    return {.applicationIdentifier = in.required<UUID>("applicationIdentifier")};
}

}  // namespace olvista::control_message
