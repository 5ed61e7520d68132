/*
 * Declares the app-switcher transition payloads and binds each to a control-message name with the
 * validated-payload macro. Every record except the window entry and the image carries a
 * requestIdentifier string, checked by the same rule, which names the request that a snapshot,
 * window image or cancellation belongs to. A snapshot lists up to maximumWindowCount windows as
 * NormalizedRect frames and may carry a backdrop image. Images share one record, with a region, a
 * JPEG encoding, pixel sizes and the encoded bytes.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/HostStatePayloads.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista::control_message {

// The client asks for a layered picture of the part `coverage` of a host display.
struct HostAppSwitcherTransitionRequest {
    std::string requestIdentifier;
    NormalizedRect coverage;
    // Both reference sizes must be between 1 and maximumDisplayDimension for validate to pass.
    std::int64_t referencePixelWidth = 0;
    std::int64_t referencePixelHeight = 0;

    void validate() const;

    bool operator==(const HostAppSwitcherTransitionRequest&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static HostAppSwitcherTransitionRequest fromJson(const JsonObjectReader& in);
};

struct HostAppSwitcherTransitionCancellation {
    std::string requestIdentifier;

    void validate() const;

    bool operator==(const HostAppSwitcherTransitionCancellation&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static HostAppSwitcherTransitionCancellation fromJson(const JsonObjectReader& in);
};

struct HostAppSwitcherTransitionImage {
    // The only encoding is jpeg. The names table for this enum must list its values in the same
    // order.
    enum class Encoding : std::uint8_t { jpeg };

    NormalizedRect region;
    Encoding encoding = Encoding::jpeg;
    // The pixel sizes are signed, so negative JSON values decode here and are then rejected by
    // validate.
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    std::vector<std::uint8_t> data;

    // A valid region of non-zero size, at most 3,000,000 bytes, sizes of 1 to 4,096 pixels. The
    // bytes are not inspected.
    void validate() const;

    bool operator==(const HostAppSwitcherTransitionImage&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static HostAppSwitcherTransitionImage fromJson(const JsonObjectReader& in);
};

struct HostAppSwitcherTransitionWindow {
    std::uint32_t identifier = 0;
    NormalizedRect frame;
    bool isObscured = false;

    std::uint32_t id() const noexcept { return identifier; }

    bool operator==(const HostAppSwitcherTransitionWindow&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static HostAppSwitcherTransitionWindow fromJson(const JsonObjectReader& in);
};

struct HostAppSwitcherTransitionSnapshot {
    // Used both as the decode limit in fromJson and as the check in validate.
    static constexpr std::size_t maximumWindowCount = 64;

    std::string requestIdentifier;
    // Optional on its own, but validate requires it whenever backdrop is present. When set, it
    // must pass the peer identifier rule.
    std::optional<std::string> displayIdentifier;
    // May be zero, except that a backdrop needs both point sizes above zero.
    double displayPointWidth = 0;
    double displayPointHeight = 0;
    std::vector<HostAppSwitcherTransitionWindow> windows;
    std::optional<HostAppSwitcherTransitionImage> backdrop;
    // Bounded by the diagnostic byte limit.
    std::optional<std::string> failureReason;

    void validate() const;

    bool operator==(const HostAppSwitcherTransitionSnapshot&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static HostAppSwitcherTransitionSnapshot fromJson(const JsonObjectReader& in);
};

struct HostAppSwitcherTransitionWindowImage {
    std::string requestIdentifier;
    // Not checked by validate.
    std::uint32_t windowIdentifier = 0;
    HostAppSwitcherTransitionImage image;

    void validate() const;

    bool operator==(const HostAppSwitcherTransitionWindowImage&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static HostAppSwitcherTransitionWindowImage fromJson(const JsonObjectReader& in);
};

}  // namespace olvista::control_message

namespace olvista {

// The names are matched to enum values by position, so their order must follow the enum's
// declaration order.
template <>
struct RawValueNames<control_message::HostAppSwitcherTransitionImage::Encoding> {
    static constexpr std::array<std::string_view, 1> names{"jpeg"};
};

// The validated form of the macro ties each payload to its message name; the cpp gives each
// payload a validate method for it.
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(requestHostAppSwitcherTransition,
                                          control_message::HostAppSwitcherTransitionRequest);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(cancelHostAppSwitcherTransition,
                                          control_message::HostAppSwitcherTransitionCancellation);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(hostAppSwitcherTransitionSnapshot,
                                          control_message::HostAppSwitcherTransitionSnapshot);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(hostAppSwitcherTransitionWindowImage,
                                          control_message::HostAppSwitcherTransitionWindowImage);

}  // namespace olvista
