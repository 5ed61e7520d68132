#pragma once

// The feature request records that a transfer request carries, and the two small enumerations a
// transfer offer names. They belong to the session message families (clipboard, shared
// clipboard, drag and drop, screenshots); until those families exist in the library these plain
// records stand in for them with the same fields, and the transfer records refer to them only
// through the names below, so adopting the family records is a change of this one header.

#include <cstdint>
#include <string>
#include <variant>

namespace olvista::transfer_records {

struct ClipboardRequest {
    enum class Direction : std::uint8_t { toHost, toClient };
    std::string requestIdentifier;
    Direction direction = Direction::toHost;
    bool operator==(const ClipboardRequest&) const = default;
};

struct DragTransferRequest {
    std::string sessionIdentifier;
    std::int64_t itemIndex = 0;
    bool cancels = false;
    std::int64_t startChunkIndex = 0;
    bool operator==(const DragTransferRequest&) const = default;
};

enum class ScreenshotImageFormat : std::uint8_t { png, heic };

struct ScreenshotRegion {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ScreenshotRegion&) const = default;
};

struct ScreenshotWindow {
    std::uint32_t identifier = 0;
    bool operator==(const ScreenshotWindow&) const = default;
};

struct ScreenshotDisplay {
    bool operator==(const ScreenshotDisplay&) const = default;
};

// `region(x:y:width:height:)`, `window(identifier:)` or `display`.
using ScreenshotCaptureTarget = std::variant<ScreenshotRegion, ScreenshotWindow, ScreenshotDisplay>;

struct ScreenshotCaptureRequest {
    std::string requestIdentifier;
    ScreenshotCaptureTarget target = ScreenshotDisplay{};
    ScreenshotImageFormat format = ScreenshotImageFormat::png;
    bool showsCursor = false;
    bool operator==(const ScreenshotCaptureRequest&) const = default;
};

struct SharedClipboardFetch {
    std::string requestIdentifier;
    std::string offerIdentifier;
    std::int64_t itemIndex = 0;
    std::string typeIdentifier;
    bool operator==(const SharedClipboardFetch&) const = default;
};

// The content type of a clipboard item.
enum class ClipboardContentType : std::uint8_t { plainText, png };

}  // namespace olvista::transfer_records
