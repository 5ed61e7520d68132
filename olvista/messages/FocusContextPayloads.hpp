#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"

namespace olvista {

// A rectangle on one host display, normalised to it (0 to 1 spans it). Any values are carried.
struct RemoteDisplayViewportTarget {
    std::string displayIdentifier;
    double normalizedX = 0;
    double normalizedY = 0;
    double normalizedWidth = 0;
    double normalizedHeight = 0;

    bool operator==(const RemoteDisplayViewportTarget&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static RemoteDisplayViewportTarget fromJson(const JsonObjectReader& in);
};

// One application running on the host, keyed by `identifier`. An absent icon and an empty one differ.
struct RemoteApplicationItem {
    UUID identifier;
    std::string bundleIdentifier;
    std::string localizedName;
    std::optional<std::vector<std::uint8_t>> iconPNGData;

    const UUID& id() const noexcept { return identifier; }

    bool operator==(const RemoteApplicationItem&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static RemoteApplicationItem fromJson(const JsonObjectReader& in);
};

// The host's applications in its order. Nothing ties the focused identifier to an element.
struct RemoteApplicationListUpdate {
    std::vector<RemoteApplicationItem> applications;
    std::optional<UUID> focusedApplicationIdentifier;

    bool operator==(const RemoteApplicationListUpdate&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static RemoteApplicationListUpdate fromJson(const JsonObjectReader& in);
};

// The state of the host's own application switcher.
struct HostAppSwitcherContext {
    UUID identifier;
    bool isActive = false;
    std::optional<bool> didChangeFocusedWindow;
    std::optional<RemoteDisplayViewportTarget> viewportTarget;

    bool operator==(const HostAppSwitcherContext&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static HostAppSwitcherContext fromJson(const JsonObjectReader& in);
};

// The host's frontmost application and what the client may do with its focused window. Carried as
// it is: no count, length or range is limited.
struct FocusContext {
    std::string bundleIdentifier;
    std::string localizedName;
    std::int32_t processIdentifier = 0;
    std::optional<RemoteDisplayViewportTarget> viewportTarget;
    std::optional<bool> isFocusedWindowResizable;
    std::optional<bool> isFocusedWindowMovable;
    std::optional<RemoteApplicationListUpdate> applicationListUpdate;
    std::optional<HostAppSwitcherContext> hostAppSwitcher;

    bool operator==(const FocusContext&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static FocusContext fromJson(const JsonObjectReader& in);
};

OLVISTA_CONTROL_MESSAGE_PAYLOAD(focusContextChanged, FocusContext);

}  // namespace olvista
