/*
 * Declares the pulled window state payload. A window descriptor holds its title-bar chrome and
 * child surfaces, and a state message holds a generation plus one Change that either upserts a
 * descriptor or removes a window by identifier. All these types compare by value and code
 * themselves through toJson and fromJson. Only the descriptor and the state have validate.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/messages/ClientAppSwitcherPayloads.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"

namespace olvista::control_message {

// The title-bar controls of a pulled window, in window-local coordinates.
struct PulledWindowChrome {
    // Shared by fromJson, which bounds the decoded array by it, and by the descriptor's validate.
    static constexpr std::size_t maximumDragRegionCount = 256;

    std::optional<ClientAppSwitcherRect> closeButton;
    std::optional<ClientAppSwitcherRect> minimizeButton;
    std::optional<ClientAppSwitcherRect> zoomButton;
    std::vector<ClientAppSwitcherRect> titleBarDragRegions;

    bool operator==(const PulledWindowChrome&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static PulledWindowChrome fromJson(const JsonObjectReader& in);
};

// A surface of a pulled window with its own frame, which need not lie inside its parent's.
struct PulledWindowChildSurface {
    // Must be non-zero and must differ from the parent's identifier and from every sibling's.
    std::uint32_t windowIdentifier = 0;
    ClientAppSwitcherRect frame;
    std::optional<ClientAppSwitcherRect> inputBounds;

    bool operator==(const PulledWindowChildSurface&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static PulledWindowChildSurface fromJson(const JsonObjectReader& in);
};

struct PulledWindowDescriptor {
    // Bounds childSurfaces, both in fromJson and in validate.
    static constexpr std::size_t maximumChildSurfaceCount = 4'096;

    std::uint32_t windowIdentifier = 0;
    UUID applicationIdentifier;
    std::optional<std::string> displayIdentifier;
    // Limited by ProtocolLimits::maximumDiagnosticUTF8ByteCount, counted in bytes.
    std::string title;
    ClientAppSwitcherRect frame;
    std::optional<ClientAppSwitcherRect> inputBounds;
    // Signed, so a negative value decoded from JSON reaches validate, which requires 1 up to the
    // display dimension limit.
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    PulledWindowChrome chrome;
    std::vector<PulledWindowChildSurface> childSurfaces;
    bool isFocused = false;

    void validate() const;

    bool operator==(const PulledWindowDescriptor&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static PulledWindowDescriptor fromJson(const JsonObjectReader& in);
};

// Inserts or replaces one window's description, or removes a window.
namespace pulled_window_change {
struct Upsert {
    PulledWindowDescriptor window;
    bool operator==(const Upsert&) const = default;
};
struct Remove {
    std::uint32_t windowIdentifier = 0;
    bool operator==(const Remove&) const = default;
};
}  // namespace pulled_window_change

struct PulledWindowState {
    struct Change {
        using Upsert = pulled_window_change::Upsert;
        using Remove = pulled_window_change::Remove;

        // Holds exactly one alternative. Encoding writes the matching tag by type, not by the
        // alternative's position.
        std::variant<Upsert, Remove> value;

        // Takes the descriptor by value and moves it into the variant, so passing a temporary
        // involves no copy.
        static Change upsert(PulledWindowDescriptor window) { return {Upsert{std::move(window)}}; }
        static Change remove(std::uint32_t windowIdentifier) { return {Remove{windowIdentifier}}; }

        bool operator==(const Change&) const = default;
        void toJson(JsonValueWriter& out) const;
        static Change fromJson(const JsonValue& in);
    };

    // Checked by PulledWindowRules::validateGeneration before the change is checked.
    std::uint64_t generation = 0;
    Change change;

    void validate() const;

    bool operator==(const PulledWindowState&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static PulledWindowState fromJson(const JsonObjectReader& in);
};

}  // namespace olvista::control_message

namespace olvista {

OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(pulledWindowState, control_message::PulledWindowState);

}  // namespace olvista
