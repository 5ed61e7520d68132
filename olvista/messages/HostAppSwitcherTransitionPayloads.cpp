/*
 * Checks and JSON-codes the app-switcher transition messages: the client's request for a picture
 * of part of a host display, its cancellation, the snapshot that answers it, and the per-window
 * image that follows. fromJson only reads fields and their types; the ranges are enforced
 * separately by validate, so a decoded value must be validated before use. Each validate stops at
 * the first broken rule by throwing ControlMessageValidationError with a code, so the order of
 * checks decides which code is reported. The snapshot and the window image both reuse
 * HostAppSwitcherTransitionImage::validate for their pictures, and toJson writes the same keys
 * that fromJson reads.
 */
#include "olvista/messages/HostAppSwitcherTransitionPayloads.hpp"

#include <cmath>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista::control_message {
namespace {

using Code = ControlMessageValidationError::Code;

// Marked noreturn so a check can end its branch with this call and need no return or else after
// it.
[[noreturn]] void fail(Code code) {
    throw ControlMessageValidationError(code);
}

// Stricter than NormalizedRect::isValid, which accepts a zero width or height. A rect {0, 0, 0,
// 0.5} is valid but covers no area, so it fails here.
bool isValidArea(const NormalizedRect& rect) {
    return rect.isValid() && rect.width > 0 && rect.height > 0;
}

// Inclusive range 1...largest. Zero and negative values, which the signed 64-bit fields can
// receive from JSON, fail.
bool isInRange(std::int64_t value, std::int64_t largest) {
    return value >= 1 && value <= largest;
}

// Unlike pixel sizes, zero passes, so a snapshot without a backdrop may report a display of size
// 0. NaN and infinity fail std::isfinite.
bool isAcceptablePointSize(double value) {
    return std::isfinite(value) && value >= 0 &&
           value <= static_cast<double>(ProtocolLimits::maximumDisplayDimension);
}

}  // namespace

void HostAppSwitcherTransitionRequest::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    // Coverage and both reference sizes share one error code, so the code alone does not say which
    // of them failed.
    if (!isValidArea(coverage) || !isInRange(referencePixelWidth, ProtocolLimits::maximumDisplayDimension) ||
        !isInRange(referencePixelHeight, ProtocolLimits::maximumDisplayDimension)) {
        fail(Code::invalidHostAppSwitcherTransitionMetadata);
    }
}

void HostAppSwitcherTransitionRequest::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("coverage", coverage);
    out.write("referencePixelWidth", referencePixelWidth);
    out.write("referencePixelHeight", referencePixelHeight);
}

HostAppSwitcherTransitionRequest HostAppSwitcherTransitionRequest::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .coverage = in.required<NormalizedRect>("coverage"),
            .referencePixelWidth = in.required<std::int64_t>("referencePixelWidth"),
            .referencePixelHeight = in.required<std::int64_t>("referencePixelHeight")};
}

void HostAppSwitcherTransitionCancellation::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
}

void HostAppSwitcherTransitionCancellation::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
}

HostAppSwitcherTransitionCancellation HostAppSwitcherTransitionCancellation::fromJson(
    const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier")};
}

// Checks run in order: region, then byte count, then pixel sizes. An image that breaks all three
// reports invalidHostAppSwitcherTransitionMetadata.
void HostAppSwitcherTransitionImage::validate() const {
    if (!isValidArea(region)) {
        fail(Code::invalidHostAppSwitcherTransitionMetadata);
    }
    if (data.size() > static_cast<std::size_t>(ProtocolLimits::maximumThumbnailByteCount)) {
        fail(Code::thumbnailTooLarge);
    }
    if (!isInRange(pixelWidth, ProtocolLimits::maximumThumbnailDimension) ||
        !isInRange(pixelHeight, ProtocolLimits::maximumThumbnailDimension)) {
        fail(Code::invalidThumbnailDimensions);
    }
}

void HostAppSwitcherTransitionImage::toJson(JsonObjectWriter& out) const {
    out.write("region", region);
    out.write("encoding", encoding);
    out.write("pixelWidth", pixelWidth);
    out.write("pixelHeight", pixelHeight);
    out.write("data", data);
}

HostAppSwitcherTransitionImage HostAppSwitcherTransitionImage::fromJson(const JsonObjectReader& in) {
    return {.region = in.required<NormalizedRect>("region"),
            .encoding = in.required<Encoding>("encoding"),
            .pixelWidth = in.required<std::int64_t>("pixelWidth"),
            .pixelHeight = in.required<std::int64_t>("pixelHeight"),
            .data = in.required<std::vector<std::uint8_t>>("data")};
}

// Window has no validate of its own; its frame is checked inside the snapshot's validate.
void HostAppSwitcherTransitionWindow::toJson(JsonObjectWriter& out) const {
    out.write("identifier", identifier);
    out.write("frame", frame);
    out.write("isObscured", isObscured);
}

HostAppSwitcherTransitionWindow HostAppSwitcherTransitionWindow::fromJson(const JsonObjectReader& in) {
    return {.identifier = in.required<std::uint32_t>("identifier"),
            .frame = in.required<NormalizedRect>("frame"),
            .isObscured = in.required<bool>("isObscured")};
}

void HostAppSwitcherTransitionSnapshot::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    if (displayIdentifier) {
        ProtocolWireValidation::validatePeerIdentifier(*displayIdentifier);
    }
    if (!isAcceptablePointSize(displayPointWidth) || !isAcceptablePointSize(displayPointHeight)) {
        fail(Code::invalidHostAppSwitcherTransitionMetadata);
    }
    // fromJson already bounds the array with the same maximum. This check also covers snapshots
    // built directly in code.
    if (windows.size() > maximumWindowCount) {
        fail(Code::tooManyHostAppSwitcherTransitionWindows);
    }
    for (const auto& window : windows) {
        // Window frames only need isValid, so a zero-size frame is accepted here, unlike an image
        // region.
        if (!window.frame.isValid()) {
            fail(Code::invalidHostAppSwitcherTransitionMetadata);
        }
    }
    if (backdrop) {
        // A backdrop pictures a named display of known size.
        if (!displayIdentifier || !(displayPointWidth > 0) || !(displayPointHeight > 0)) {
            fail(Code::invalidHostAppSwitcherTransitionMetadata);
        }
        backdrop->validate();
    }
    // The limit is compared with std::string::size, so it counts UTF-8 bytes, not characters.
    if (failureReason &&
        failureReason->size() > static_cast<std::size_t>(ProtocolLimits::maximumDiagnosticUTF8ByteCount)) {
        fail(Code::diagnosticTooLong);
    }
}

void HostAppSwitcherTransitionSnapshot::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("displayIdentifier", displayIdentifier);
    out.write("displayPointWidth", displayPointWidth);
    out.write("displayPointHeight", displayPointHeight);
    out.write("windows", windows);
    out.write("backdrop", backdrop);
    out.write("failureReason", failureReason);
}

// displayIdentifier, backdrop and failureReason may be absent. windows is required, and
// requiredArray is given maximumWindowCount as its limit.
HostAppSwitcherTransitionSnapshot HostAppSwitcherTransitionSnapshot::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .displayIdentifier = in.optional<std::string>("displayIdentifier"),
            .displayPointWidth = in.required<double>("displayPointWidth"),
            .displayPointHeight = in.required<double>("displayPointHeight"),
            .windows = in.requiredArray<HostAppSwitcherTransitionWindow>("windows", maximumWindowCount),
            .backdrop = in.optional<HostAppSwitcherTransitionImage>("backdrop"),
            .failureReason = in.optional<std::string>("failureReason")};
}

// Only the request identifier and the image are checked; windowIdentifier is not compared with any
// snapshot's window list.
void HostAppSwitcherTransitionWindowImage::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    image.validate();
}

void HostAppSwitcherTransitionWindowImage::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("windowIdentifier", windowIdentifier);
    out.write("image", image);
}

HostAppSwitcherTransitionWindowImage HostAppSwitcherTransitionWindowImage::fromJson(
    const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .windowIdentifier = in.required<std::uint32_t>("windowIdentifier"),
            .image = in.required<HostAppSwitcherTransitionImage>("image")};
}

}  // namespace olvista::control_message
