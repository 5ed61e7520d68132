/*
 * Declares the app switcher payloads: a client request with a thumbnail size and purpose, its
 * cancellation, a manifest listing displays and windows, JPEG thumbnails per window, a finished
 * notice with failed windows, and window actions with their results. Each message carries a
 * request identifier string. Each type has value equality and JSON reading and writing, and every
 * type except the frame rectangle also has a validate() holding the wire rules. The enums get
 * their JSON names through RawValueNames, and each message type is handed to the validated-payload
 * macro under its message name.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/FocusContextPayloads.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista::control_message {

// Frame rectangle in double coordinates. It has no validate() of its own, so its rules are applied
// by the display or window that holds it.
struct ClientAppSwitcherRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const ClientAppSwitcherRect&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClientAppSwitcherRect fromJson(const JsonObjectReader& in);
};

struct ClientAppSwitcherRequest {
    // Encoded as the strings in RawValueNames below, in declaration order.
    enum class Purpose : std::uint8_t { overview, focusedWindow, screenshotTargets };

    std::string requestIdentifier;
    // Signed 64-bit; validate() rejects zero and negative values.
    std::int64_t maximumThumbnailDimension = 0;
    Purpose purpose = Purpose::overview;

    // The request identifier rule, then a thumbnail dimension of 1 to 4,096.
    void validate() const;

    bool operator==(const ClientAppSwitcherRequest&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClientAppSwitcherRequest fromJson(const JsonObjectReader& in);
};

// Names the request to cancel by its identifier; validate() checks only that identifier.
struct ClientAppSwitcherCancellation {
    std::string requestIdentifier;

    void validate() const;

    bool operator==(const ClientAppSwitcherCancellation&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClientAppSwitcherCancellation fromJson(const JsonObjectReader& in);
};

struct ClientAppSwitcherDisplay {
    std::string identifier;
    std::string name;
    ClientAppSwitcherRect frame;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;

    // Returns the string identifier, in contrast to the window's numeric one.
    const std::string& id() const noexcept { return identifier; }

    // Identifier and name rules, then sizes of 1 to 32,768 pixels and at most 40,000,000 pixels in
    // all, and a finite frame of non-negative size (`invalidImmersiveMetadata`).
    void validate() const;

    bool operator==(const ClientAppSwitcherDisplay&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClientAppSwitcherDisplay fromJson(const JsonObjectReader& in);
};

struct ClientAppSwitcherWindow {
    // Same type as the windowIdentifier fields of thumbnails, actions and results, and as the
    // entries of failedWindowIdentifiers.
    std::uint32_t identifier = 0;
    // When present, it is checked with the peer identifier rule; nothing here checks that it
    // matches a listed display.
    std::optional<std::string> displayIdentifier;
    std::string owningApplicationName;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> title;
    ClientAppSwitcherRect frame;
    std::int64_t layer = 0;
    std::int64_t order = 0;

    std::uint32_t id() const noexcept { return identifier; }

    // Name and identifier rules, then a title of at most 256 bytes and a finite frame of
    // non-negative size (`invalidImmersiveMetadata`). Identifier, layer and order are not examined.
    void validate() const;

    bool operator==(const ClientAppSwitcherWindow&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClientAppSwitcherWindow fromJson(const JsonObjectReader& in);
};

struct ClientAppSwitcherManifest {
    // Shared by validate() and by fromJson, which passes them to requiredArray.
    static constexpr std::size_t maximumDisplayCount = 16;
    static constexpr std::size_t maximumWindowCount = 4'096;

    std::string requestIdentifier;
    std::vector<ClientAppSwitcherDisplay> displays;
    std::vector<ClientAppSwitcherWindow> windows;
    bool supportsAdjacentSpaceMovement = false;

    // Count caps first, then every display and every window in turn.
    void validate() const;

    bool operator==(const ClientAppSwitcherManifest&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClientAppSwitcherManifest fromJson(const JsonObjectReader& in);
};

struct ClientAppSwitcherThumbnail {
    // A single encoding; its only name is jpeg.
    enum class Encoding : std::uint8_t { jpeg };

    std::string requestIdentifier;
    std::uint32_t windowIdentifier = 0;
    Encoding encoding = Encoding::jpeg;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    // Encoded image bytes; validate() limits only their count.
    std::vector<std::uint8_t> data;

    // The request identifier rule, at most 3,000,000 bytes, then sizes of 1 to 4,096 pixels. The
    // bytes are not decoded.
    void validate() const;

    bool operator==(const ClientAppSwitcherThumbnail&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClientAppSwitcherThumbnail fromJson(const JsonObjectReader& in);
};

struct ClientAppSwitcherFinished {
    // Equal to the manifest's window cap.
    static constexpr std::size_t maximumFailedWindowCount = 4'096;

    std::string requestIdentifier;
    bool cancelled = false;
    std::vector<std::uint32_t> failedWindowIdentifiers;
    // Optional; when present, its byte length is limited.
    std::optional<std::string> failureReason;

    void validate() const;

    bool operator==(const ClientAppSwitcherFinished&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClientAppSwitcherFinished fromJson(const JsonObjectReader& in);
};

struct ClientAppSwitcherAction {
    // The order of these enumerators matches the seven names in RawValueNames below.
    enum class Kind : std::uint8_t {
        raise,
        close,
        minimize,
        toggleFullScreen,
        quitApplication,
        moveToPreviousSpace,
        moveToNextSpace,
    };

    std::string requestIdentifier;
    std::uint32_t windowIdentifier = 0;
    Kind kind = Kind::raise;

    void validate() const;

    bool operator==(const ClientAppSwitcherAction&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClientAppSwitcherAction fromJson(const JsonObjectReader& in);
};

struct ClientAppSwitcherActionResult {
    std::string requestIdentifier;
    std::uint32_t windowIdentifier = 0;
    // Reuses the action's Kind type, so a result's kind comes from the same seven values.
    ClientAppSwitcherAction::Kind kind = ClientAppSwitcherAction::Kind::raise;
    bool didSucceed = false;
    // Optional and left unchecked by validate().
    std::optional<RemoteDisplayViewportTarget> viewportTarget;

    // Only the request identifier is examined.
    void validate() const;

    bool operator==(const ClientAppSwitcherActionResult&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClientAppSwitcherActionResult fromJson(const JsonObjectReader& in);
};

}  // namespace olvista::control_message

namespace olvista {

// The name arrays list the enumerators in declaration order with matching counts, three, one and
// seven here. An added enumerator needs its name at the same position.
template <>
struct RawValueNames<control_message::ClientAppSwitcherRequest::Purpose> {
    static constexpr std::array<std::string_view, 3> names{"overview", "focusedWindow", "screenshotTargets"};
};
template <>
struct RawValueNames<control_message::ClientAppSwitcherThumbnail::Encoding> {
    static constexpr std::array<std::string_view, 1> names{"jpeg"};
};
template <>
struct RawValueNames<control_message::ClientAppSwitcherAction::Kind> {
    static constexpr std::array<std::string_view, 7> names{
        "raise",          "close", "minimize", "toggleFullScreen", "quitApplication", "moveToPreviousSpace",
        "moveToNextSpace"};
};

// Pairs each of the seven app switcher message names with its payload type.
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(requestClientAppSwitcher,
                                          control_message::ClientAppSwitcherRequest);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(cancelClientAppSwitcher,
                                          control_message::ClientAppSwitcherCancellation);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(clientAppSwitcherManifest,
                                          control_message::ClientAppSwitcherManifest);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(clientAppSwitcherThumbnail,
                                          control_message::ClientAppSwitcherThumbnail);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(clientAppSwitcherFinished,
                                          control_message::ClientAppSwitcherFinished);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(clientAppSwitcherAction, control_message::ClientAppSwitcherAction);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(clientAppSwitcherActionResult,
                                          control_message::ClientAppSwitcherActionResult);

}  // namespace olvista
