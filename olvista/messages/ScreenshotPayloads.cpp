/*
 * Implements the coding and checks for screenshot messages. The capture target is coded as a
 * tagged union whose case name is looked up by the variant's index. Each payload's validate first
 * applies the shared request identifier rule and then its own range checks, throwing
 * ControlMessageValidationError when a check fails. fromJson only reads fields, and the checks run
 * later in validate.
 */
#include "olvista/messages/ScreenshotPayloads.hpp"

#include <array>
#include <cmath>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ChunkedTransferRules.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"
#include "olvista/messages/TaggedUnionCoding.hpp"

namespace olvista {
namespace {

// Indexed by ScreenshotCaptureTarget's alternative position on both write and read, so the order
// must stay Display, Region, Window.
constexpr std::array<std::string_view, 3> targetCaseNames{"display", "region", "window"};

// The value must be finite and within the screenshot coordinate limit in magnitude, so negative
// coordinates are allowed. For example, -50 passes while infinity fails.
bool isAcceptableCoordinate(double value) {
    return std::isfinite(value) && std::fabs(value) <= ProtocolLimits::maximumScreenshotCoordinate;
}

// A window needs a non-zero identifier. A region needs all four values acceptable and a size of at
// least 1 in each direction, so a width of 0.5 or -10 fails.
bool isAcceptableTarget(const ScreenshotCaptureTarget& target) {
    if (const auto* window = std::get_if<screenshot_capture_target::Window>(&target)) {
        return window->identifier != 0;
    }
    if (const auto* region = std::get_if<screenshot_capture_target::Region>(&target)) {
        return isAcceptableCoordinate(region->x) && isAcceptableCoordinate(region->y) &&
               isAcceptableCoordinate(region->width) && isAcceptableCoordinate(region->height) &&
               region->width >= 1 && region->height >= 1;
    }
    // The display case has no fields, so it always passes.
    return true;
}

[[noreturn]] void fail(ControlMessageValidationError::Code code) {
    throw ControlMessageValidationError(code);
}

}  // namespace

// rawValue indexes the names table by the enumerator's value, giving "png" or "heic".
std::string_view fileExtension(ScreenshotImageFormat format) noexcept {
    return rawValue(format);
}

void JsonCoding<ScreenshotCaptureTarget>::write(JsonValueWriter& out, const ScreenshotCaptureTarget& target) {
    // The case name is chosen by variant index. The display case writes its tag with no members.
    auto values = out.writeTaggedUnion(targetCaseNames[target.index()]);
    if (const auto* region = std::get_if<screenshot_capture_target::Region>(&target)) {
        values.write("x", region->x);
        values.write("y", region->y);
        values.write("width", region->width);
        values.write("height", region->height);
    } else if (const auto* window = std::get_if<screenshot_capture_target::Window>(&target)) {
        values.write("identifier", window->identifier);
    }
}

// Decodes by the index from readTaggedCase. Case 0, display, falls to the default branch and reads
// no members. A missing member in the region or window case fails in required.
ScreenshotCaptureTarget JsonCoding<ScreenshotCaptureTarget>::read(const JsonValue& in) {
    const TaggedCase tagged = readTaggedCase(in, targetCaseNames);
    switch (tagged.index) {
        case 1:
            return screenshot_capture_target::Region{.x = tagged.values.required<double>("x"),
                                                     .y = tagged.values.required<double>("y"),
                                                     .width = tagged.values.required<double>("width"),
                                                     .height = tagged.values.required<double>("height")};
        case 2:
            return screenshot_capture_target::Window{tagged.values.required<std::uint32_t>("identifier")};
        default:
            return screenshot_capture_target::Display{};
    }
}

}  // namespace olvista

namespace olvista::control_message {

using Code = ControlMessageValidationError::Code;

void ScreenshotCaptureRequest::validate() const {
    // The identifier rule runs first, so a bad identifier is reported by ProtocolWireValidation
    // even when the target is also bad.
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    if (!isAcceptableTarget(target)) {
        fail(Code::invalidScreenshotRequest);
    }
}

void ScreenshotCaptureRequest::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("target", target);
    out.write("format", format);
    out.write("showsCursor", showsCursor);
}

ScreenshotCaptureRequest ScreenshotCaptureRequest::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .target = in.required<ScreenshotCaptureTarget>("target"),
            .format = in.required<ScreenshotImageFormat>("format"),
            .showsCursor = in.required<bool>("showsCursor")};
}

void ScreenshotCaptureCancellation::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
}

void ScreenshotCaptureCancellation::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
}

ScreenshotCaptureCancellation ScreenshotCaptureCancellation::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier")};
}

void ScreenshotTransfer::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    // The chunk shape rules live in chunked_transfer::isValidChunk. This call passes it the length
    // of this chunk's data along with the screenshot byte and chunk limits.
    if (!chunked_transfer::isValidChunk(totalByteCount, chunkCount, chunkIndex, data.size(),
                                        ProtocolLimits::maximumScreenshotByteCount,
                                        ProtocolLimits::maximumScreenshotChunkCount)) {
        fail(Code::invalidScreenshotTransfer);
    }
}

void ScreenshotTransfer::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("format", format);
    out.write("totalByteCount", totalByteCount);
    out.write("chunkIndex", chunkIndex);
    out.write("chunkCount", chunkCount);
    out.write("data", data);
}

ScreenshotTransfer ScreenshotTransfer::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .format = in.required<ScreenshotImageFormat>("format"),
            .totalByteCount = in.required<std::int64_t>("totalByteCount"),
            .chunkIndex = in.required<std::int64_t>("chunkIndex"),
            .chunkCount = in.required<std::int64_t>("chunkCount"),
            .data = in.required<std::vector<std::uint8_t>>("data")};
}

void ScreenshotCaptureResult::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    // Zero sizes pass for every status, and the status is not checked against the sizes.
    if (pixelWidth < 0 || pixelWidth > ProtocolLimits::maximumScreenshotDimension || pixelHeight < 0 ||
        pixelHeight > ProtocolLimits::maximumScreenshotDimension) {
        fail(Code::invalidScreenshotRequest);
    }
}

void ScreenshotCaptureResult::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("status", status);
    out.write("pixelWidth", pixelWidth);
    out.write("pixelHeight", pixelHeight);
}

// Only reads the fields; validate runs separately.
ScreenshotCaptureResult ScreenshotCaptureResult::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .status = in.required<ScreenshotCaptureStatus>("status"),
            .pixelWidth = in.required<std::int64_t>("pixelWidth"),
            .pixelHeight = in.required<std::int64_t>("pixelHeight")};
}

}  // namespace olvista::control_message
