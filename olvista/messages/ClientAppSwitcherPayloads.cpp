/*
 * Decodes, encodes and checks the app switcher messages exchanged between client and host: a
 * request and its cancellation, the manifest of displays and windows, per-window thumbnails, the
 * finished notice, and window actions with their results. Each type's fromJson only reads fields,
 * and its toJson writes them under the same keys. validate() enforces the wire rules separately
 * and throws on the first broken rule, either ControlMessageValidationError or whatever the shared
 * ProtocolWireValidation checks throw. The manifest's validate() runs the display and window
 * checks for every element.
 */
#include "olvista/messages/ClientAppSwitcherPayloads.hpp"

#include <cmath>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista::control_message {
namespace {

using Code = ControlMessageValidationError::Code;

// Cap on width times height for one display. A 7,680 by 4,320 display (33,177,600 pixels) passes,
// while 8,000 by 6,000 (48,000,000) fails even though each side is in range.
constexpr std::int64_t maximumDisplayPixelCount = 40'000'000;

// Every rule failure in this file other than the shared identifier and name checks goes through
// here.
[[noreturn]] void fail(Code code) {
    throw ControlMessageValidationError(code);
}

// Rejects NaN and infinite coordinates and negative sizes. A zero width or height still passes,
// and x and y may be negative.
bool isAcceptableFrame(const ClientAppSwitcherRect& frame) {
    return std::isfinite(frame.x) && std::isfinite(frame.y) && std::isfinite(frame.width) &&
           std::isfinite(frame.height) && frame.width >= 0 && frame.height >= 0;
}

// Inclusive range starting at 1, so zero and negative values fail.
bool isInRange(std::int64_t value, std::int64_t largest) {
    return value >= 1 && value <= largest;
}

}  // namespace

void ClientAppSwitcherRect::toJson(JsonObjectWriter& out) const {
    out.write("x", x);
    out.write("y", y);
    out.write("width", width);
    out.write("height", height);
}

// Reads the four coordinates as doubles with no range check; isAcceptableFrame applies the rules
// when the owning display or window is validated.
ClientAppSwitcherRect ClientAppSwitcherRect::fromJson(const JsonObjectReader& in) {
    return {.x = in.required<double>("x"),
            .y = in.required<double>("y"),
            .width = in.required<double>("width"),
            .height = in.required<double>("height")};
}

// The identifier check runs first, so a bad identifier is reported before a bad dimension.
void ClientAppSwitcherRequest::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    if (!isInRange(maximumThumbnailDimension, ProtocolLimits::maximumThumbnailDimension)) {
        fail(Code::invalidThumbnailRequestDimension);
    }
}

void ClientAppSwitcherRequest::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("maximumThumbnailDimension", maximumThumbnailDimension);
    out.write("purpose", purpose);
}

// Only decodes; a zero or oversized dimension is caught by validate(), not here.
ClientAppSwitcherRequest ClientAppSwitcherRequest::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .maximumThumbnailDimension = in.required<std::int64_t>("maximumThumbnailDimension"),
            .purpose = in.required<Purpose>("purpose")};
}

void ClientAppSwitcherCancellation::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
}

void ClientAppSwitcherCancellation::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
}

ClientAppSwitcherCancellation ClientAppSwitcherCancellation::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier")};
}

void ClientAppSwitcherDisplay::validate() const {
    // Identifier and name are checked before any size, so their own errors take precedence over
    // invalidImmersiveMetadata.
    ProtocolWireValidation::validatePeerIdentifier(identifier);
    ProtocolWireValidation::validatePeerName(name);
    // Both sizes are at most 32,768 before they are multiplied, so the product cannot overflow.
    if (!isInRange(pixelWidth, ProtocolLimits::maximumDisplayDimension) ||
        !isInRange(pixelHeight, ProtocolLimits::maximumDisplayDimension) || !isAcceptableFrame(frame) ||
        pixelWidth * pixelHeight > maximumDisplayPixelCount) {
        // The || chain stops at the first failing test, so the product is only computed once both
        // sides are known to be in range, which the overflow note above relies on.
        fail(Code::invalidImmersiveMetadata);
    }
}

void ClientAppSwitcherDisplay::toJson(JsonObjectWriter& out) const {
    out.write("identifier", identifier);
    out.write("name", name);
    out.write("frame", frame);
    out.write("pixelWidth", pixelWidth);
    out.write("pixelHeight", pixelHeight);
}

ClientAppSwitcherDisplay ClientAppSwitcherDisplay::fromJson(const JsonObjectReader& in) {
    return {.identifier = in.required<std::string>("identifier"),
            .name = in.required<std::string>("name"),
            .frame = in.required<ClientAppSwitcherRect>("frame"),
            .pixelWidth = in.required<std::int64_t>("pixelWidth"),
            .pixelHeight = in.required<std::int64_t>("pixelHeight")};
}

void ClientAppSwitcherWindow::validate() const {
    ProtocolWireValidation::validatePeerName(owningApplicationName);
    // The optional identifiers are checked only when present; absence is accepted.
    if (displayIdentifier) {
        ProtocolWireValidation::validatePeerIdentifier(*displayIdentifier);
    }
    if (bundleIdentifier) {
        ProtocolWireValidation::validatePeerIdentifier(*bundleIdentifier);
    }
    // The title limit counts UTF-8 bytes via std::string::size, not characters, and an absent
    // title always fits.
    const bool titleFits =
        !title || title->size() <= static_cast<std::size_t>(ProtocolLimits::maximumDiagnosticUTF8ByteCount);
    // A long title and a bad frame both report the same code, so the error alone does not tell
    // which one failed.
    if (!titleFits || !isAcceptableFrame(frame)) {
        fail(Code::invalidImmersiveMetadata);
    }
}

void ClientAppSwitcherWindow::toJson(JsonObjectWriter& out) const {
    out.write("identifier", identifier);
    out.write("displayIdentifier", displayIdentifier);
    out.write("owningApplicationName", owningApplicationName);
    out.write("bundleIdentifier", bundleIdentifier);
    out.write("title", title);
    out.write("frame", frame);
    out.write("layer", layer);
    out.write("order", order);
}

ClientAppSwitcherWindow ClientAppSwitcherWindow::fromJson(const JsonObjectReader& in) {
    return {.identifier = in.required<std::uint32_t>("identifier"),
            .displayIdentifier = in.optional<std::string>("displayIdentifier"),
            .owningApplicationName = in.required<std::string>("owningApplicationName"),
            .bundleIdentifier = in.optional<std::string>("bundleIdentifier"),
            .title = in.optional<std::string>("title"),
            .frame = in.required<ClientAppSwitcherRect>("frame"),
            .layer = in.required<std::int64_t>("layer"),
            .order = in.required<std::int64_t>("order")};
}

void ClientAppSwitcherManifest::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    // Both counts are checked before any element, so an oversized list fails with its count code
    // without validating a single entry. After that, displays are checked before windows, and the
    // first failing element's error stops the walk.
    if (displays.size() > maximumDisplayCount) {
        fail(Code::tooManyImmersiveDisplays);
    }
    if (windows.size() > maximumWindowCount) {
        fail(Code::tooManyImmersiveWindows);
    }
    for (const auto& display : displays) {
        display.validate();
    }
    for (const auto& window : windows) {
        window.validate();
    }
}

void ClientAppSwitcherManifest::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("displays", displays);
    out.write("windows", windows);
    out.write("supportsAdjacentSpaceMovement", supportsAdjacentSpaceMovement);
}

ClientAppSwitcherManifest ClientAppSwitcherManifest::fromJson(const JsonObjectReader& in) {
    // requiredArray receives the same caps that validate() enforces, maximumDisplayCount and
    // maximumWindowCount.
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .displays = in.requiredArray<ClientAppSwitcherDisplay>("displays", maximumDisplayCount),
            .windows = in.requiredArray<ClientAppSwitcherWindow>("windows", maximumWindowCount),
            .supportsAdjacentSpaceMovement = in.required<bool>("supportsAdjacentSpaceMovement")};
}

void ClientAppSwitcherThumbnail::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    // Size is checked before dimensions, so an oversized image that also has bad dimensions
    // reports thumbnailTooLarge. windowIdentifier and encoding are not examined.
    if (data.size() > static_cast<std::size_t>(ProtocolLimits::maximumThumbnailByteCount)) {
        fail(Code::thumbnailTooLarge);
    }
    if (!isInRange(pixelWidth, ProtocolLimits::maximumThumbnailDimension) ||
        !isInRange(pixelHeight, ProtocolLimits::maximumThumbnailDimension)) {
        fail(Code::invalidThumbnailDimensions);
    }
}

void ClientAppSwitcherThumbnail::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("windowIdentifier", windowIdentifier);
    out.write("encoding", encoding);
    out.write("pixelWidth", pixelWidth);
    out.write("pixelHeight", pixelHeight);
    out.write("data", data);
}

ClientAppSwitcherThumbnail ClientAppSwitcherThumbnail::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .windowIdentifier = in.required<std::uint32_t>("windowIdentifier"),
            .encoding = in.required<Encoding>("encoding"),
            .pixelWidth = in.required<std::int64_t>("pixelWidth"),
            .pixelHeight = in.required<std::int64_t>("pixelHeight"),
            .data = in.required<std::vector<std::uint8_t>>("data")};
}

void ClientAppSwitcherFinished::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    // The cancelled flag and the values of the failed window identifiers are not examined; only
    // their count and the reason's byte length are.
    if (failedWindowIdentifiers.size() > maximumFailedWindowCount) {
        fail(Code::tooManyImmersiveFailedWindows);
    }
    // An absent reason passes; a present one is measured in bytes.
    if (failureReason &&
        failureReason->size() > static_cast<std::size_t>(ProtocolLimits::maximumDiagnosticUTF8ByteCount)) {
        fail(Code::diagnosticTooLong);
    }
}

void ClientAppSwitcherFinished::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("cancelled", cancelled);
    out.write("failedWindowIdentifiers", failedWindowIdentifiers);
    out.write("failureReason", failureReason);
}

ClientAppSwitcherFinished ClientAppSwitcherFinished::fromJson(const JsonObjectReader& in) {
    // failedWindowIdentifiers is read with the same cap that validate() applies.
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .cancelled = in.required<bool>("cancelled"),
            .failedWindowIdentifiers =
                in.requiredArray<std::uint32_t>("failedWindowIdentifiers", maximumFailedWindowCount),
            .failureReason = in.optional<std::string>("failureReason")};
}

// Only the request identifier is examined; windowIdentifier and kind are accepted as decoded.
void ClientAppSwitcherAction::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
}

void ClientAppSwitcherAction::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("windowIdentifier", windowIdentifier);
    out.write("kind", kind);
}

ClientAppSwitcherAction ClientAppSwitcherAction::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .windowIdentifier = in.required<std::uint32_t>("windowIdentifier"),
            .kind = in.required<Kind>("kind")};
}

void ClientAppSwitcherActionResult::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
}

void ClientAppSwitcherActionResult::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("windowIdentifier", windowIdentifier);
    out.write("kind", kind);
    out.write("didSucceed", didSucceed);
    out.write("viewportTarget", viewportTarget);
}

ClientAppSwitcherActionResult ClientAppSwitcherActionResult::fromJson(const JsonObjectReader& in) {
    // The kind is decoded as ClientAppSwitcherAction::Kind, so a result draws from the same seven
    // action values as a request; viewportTarget may be absent.
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .windowIdentifier = in.required<std::uint32_t>("windowIdentifier"),
            .kind = in.required<ClientAppSwitcherAction::Kind>("kind"),
            .didSucceed = in.required<bool>("didSucceed"),
            .viewportTarget = in.optional<RemoteDisplayViewportTarget>("viewportTarget")};
}

}  // namespace olvista::control_message
