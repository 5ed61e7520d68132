#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista {

enum class ScreenshotImageFormat : std::uint8_t { png, heic };

// The file name extension of an image of this format.
std::string_view fileExtension(ScreenshotImageFormat format) noexcept;

enum class ScreenshotCaptureStatus : std::uint8_t { completed, failed, cancelled, unavailable };

namespace screenshot_capture_target {
struct Display {
    bool operator==(const Display&) const = default;
};
struct Region {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Region&) const = default;
};
struct Window {
    std::uint32_t identifier = 0;
    bool operator==(const Window&) const = default;
};
}  // namespace screenshot_capture_target

// What to capture: the whole display, a region of it or one window. In JSON a one-member object
// named after the case ("display", "region", "window").
using ScreenshotCaptureTarget =
    std::variant<screenshot_capture_target::Display, screenshot_capture_target::Region,
                 screenshot_capture_target::Window>;

template <>
struct JsonCoding<ScreenshotCaptureTarget> {
    static void write(JsonValueWriter& out, const ScreenshotCaptureTarget& target);
    static ScreenshotCaptureTarget read(const JsonValue& in);
};

}  // namespace olvista

namespace olvista::control_message {

struct ScreenshotCaptureRequest {
    std::string requestIdentifier;
    ScreenshotCaptureTarget target = screenshot_capture_target::Display{};
    ScreenshotImageFormat format = ScreenshotImageFormat::png;
    bool showsCursor = false;

    // The request identifier rule, then the target: a window other than 0, or a finite region
    // within ±1,000,000 of at least 1 × 1 (`invalidScreenshotRequest`).
    void validate() const;

    bool operator==(const ScreenshotCaptureRequest&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ScreenshotCaptureRequest fromJson(const JsonObjectReader& in);
};

struct ScreenshotCaptureCancellation {
    std::string requestIdentifier;

    void validate() const;

    bool operator==(const ScreenshotCaptureCancellation&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ScreenshotCaptureCancellation fromJson(const JsonObjectReader& in);
};

// One chunk of an encoded image.
struct ScreenshotTransfer {
    std::string requestIdentifier;
    ScreenshotImageFormat format = ScreenshotImageFormat::png;
    std::int64_t totalByteCount = 0;
    std::int64_t chunkIndex = 0;
    std::int64_t chunkCount = 0;
    std::vector<std::uint8_t> data;

    // The request identifier rule, then the chunk shape: 1 to 67,108,864 bytes in 1 to 256 chunks
    // (`invalidScreenshotTransfer`).
    void validate() const;

    bool operator==(const ScreenshotTransfer&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ScreenshotTransfer fromJson(const JsonObjectReader& in);
};

struct ScreenshotCaptureResult {
    std::string requestIdentifier;
    ScreenshotCaptureStatus status = ScreenshotCaptureStatus::completed;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;

    // The request identifier rule, then sizes of 0 to 16,384 pixels (`invalidScreenshotRequest`).
    void validate() const;

    bool operator==(const ScreenshotCaptureResult&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ScreenshotCaptureResult fromJson(const JsonObjectReader& in);
};

}  // namespace olvista::control_message

namespace olvista {

template <>
struct RawValueNames<ScreenshotImageFormat> {
    static constexpr std::array<std::string_view, 2> names{"png", "heic"};
};
template <>
struct RawValueNames<ScreenshotCaptureStatus> {
    static constexpr std::array<std::string_view, 4> names{"completed", "failed", "cancelled", "unavailable"};
};

OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(screenshotCaptureRequest,
                                          control_message::ScreenshotCaptureRequest);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(cancelScreenshotCapture,
                                          control_message::ScreenshotCaptureCancellation);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(screenshotTransfer, control_message::ScreenshotTransfer);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(screenshotCaptureResult, control_message::ScreenshotCaptureResult);

}  // namespace olvista
