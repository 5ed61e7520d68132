/*
 * Writes and reads the focus context payloads as JSON objects, one key per field. Nested values go
 * through their own `toJson` and `fromJson`, so `FocusContext` carries the viewport, the
 * application list and the switcher state. No decoder checks a range, length or count.
 */
#include "olvista/messages/FocusContextPayloads.hpp"

namespace olvista {

// Coordinates are written as they are, with no range check.
void RemoteDisplayViewportTarget::toJson(JsonObjectWriter& out) const {
    out.write("displayIdentifier", displayIdentifier);
    out.write("normalizedX", normalizedX);
    out.write("normalizedY", normalizedY);
    out.write("normalizedWidth", normalizedWidth);
    out.write("normalizedHeight", normalizedHeight);
}

RemoteDisplayViewportTarget RemoteDisplayViewportTarget::fromJson(const JsonObjectReader& in) {
    // Each key read here matches the one `toJson` writes. Renaming a key on only one side breaks
    // the round trip.
    return {.displayIdentifier = in.required<std::string>("displayIdentifier"),
            .normalizedX = in.required<double>("normalizedX"),
            .normalizedY = in.required<double>("normalizedY"),
            .normalizedWidth = in.required<double>("normalizedWidth"),
            .normalizedHeight = in.required<double>("normalizedHeight")};
}

void RemoteApplicationItem::toJson(JsonObjectWriter& out) const {
    out.write("identifier", identifier);
    out.write("bundleIdentifier", bundleIdentifier);
    out.write("localizedName", localizedName);
    // An absent icon and an empty icon stay distinct, because the field is optional.
    out.write("iconPNGData", iconPNGData);
}

// Reading the icon as optional keeps a missing key apart from an empty byte array.
RemoteApplicationItem RemoteApplicationItem::fromJson(const JsonObjectReader& in) {
    return {.identifier = in.required<UUID>("identifier"),
            .bundleIdentifier = in.required<std::string>("bundleIdentifier"),
            .localizedName = in.required<std::string>("localizedName"),
            .iconPNGData = in.optional<std::vector<std::uint8_t>>("iconPNGData")};
}

void RemoteApplicationListUpdate::toJson(JsonObjectWriter& out) const {
    out.write("applications", applications);
    // Nothing checks that the focused identifier names one of the listed applications.
    out.write("focusedApplicationIdentifier", focusedApplicationIdentifier);
}

RemoteApplicationListUpdate RemoteApplicationListUpdate::fromJson(const JsonObjectReader& in) {
    // The order of the applications is kept as sent.
    return {.applications = in.required<std::vector<RemoteApplicationItem>>("applications"),
            .focusedApplicationIdentifier = in.optional<UUID>("focusedApplicationIdentifier")};
}

void HostAppSwitcherContext::toJson(JsonObjectWriter& out) const {
    out.write("identifier", identifier);
    out.write("isActive", isActive);
    out.write("didChangeFocusedWindow", didChangeFocusedWindow);
    // The viewport is optional and uses the same coding as the focus context's viewport.
    out.write("viewportTarget", viewportTarget);
}

// `didChangeFocusedWindow` and `viewportTarget` may be missing. `identifier` and `isActive` are
// read as required keys.
HostAppSwitcherContext HostAppSwitcherContext::fromJson(const JsonObjectReader& in) {
    return {.identifier = in.required<UUID>("identifier"),
            .isActive = in.required<bool>("isActive"),
            .didChangeFocusedWindow = in.optional<bool>("didChangeFocusedWindow"),
            .viewportTarget = in.optional<RemoteDisplayViewportTarget>("viewportTarget")};
}

void FocusContext::toJson(JsonObjectWriter& out) const {
    out.write("bundleIdentifier", bundleIdentifier);
    out.write("localizedName", localizedName);
    // Any `int32` process identifier is carried; unlike a window move, zero or a negative value is
    // not rejected here.
    out.write("processIdentifier", processIdentifier);
    out.write("viewportTarget", viewportTarget);
    out.write("isFocusedWindowResizable", isFocusedWindowResizable);
    out.write("isFocusedWindowMovable", isFocusedWindowMovable);
    out.write("applicationListUpdate", applicationListUpdate);
    out.write("hostAppSwitcher", hostAppSwitcher);
}

// Only the bundle identifier, name and process identifier are read as required; every other field
// may be absent.
FocusContext FocusContext::fromJson(const JsonObjectReader& in) {
    return {.bundleIdentifier = in.required<std::string>("bundleIdentifier"),
            .localizedName = in.required<std::string>("localizedName"),
            .processIdentifier = in.required<std::int32_t>("processIdentifier"),
            .viewportTarget = in.optional<RemoteDisplayViewportTarget>("viewportTarget"),
            .isFocusedWindowResizable = in.optional<bool>("isFocusedWindowResizable"),
            .isFocusedWindowMovable = in.optional<bool>("isFocusedWindowMovable"),
            .applicationListUpdate = in.optional<RemoteApplicationListUpdate>("applicationListUpdate"),
            .hostAppSwitcher = in.optional<HostAppSwitcherContext>("hostAppSwitcher")};
}

}  // namespace olvista
