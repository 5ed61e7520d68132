#pragma once

// The feature request records that a transfer request carries, and the two small enumerations a
// transfer offer names, under the names the transfer records use. They are the session message
// families' own records.

#include "olvista/messages/ClipboardPayloads.hpp"
#include "olvista/messages/DragAndDropPayloads.hpp"
#include "olvista/messages/ScreenshotPayloads.hpp"
#include "olvista/messages/SharedClipboardPayloads.hpp"

namespace olvista::transfer_records {

using ClipboardRequest = control_message::ClipboardRequest;
using DragTransferRequest = control_message::DragTransferRequest;
using ScreenshotImageFormat = olvista::ScreenshotImageFormat;
using ScreenshotRegion = screenshot_capture_target::Region;
using ScreenshotWindow = screenshot_capture_target::Window;
using ScreenshotDisplay = screenshot_capture_target::Display;
// `display`, `region(x:y:width:height:)` or `window(identifier:)`.
using ScreenshotCaptureTarget = olvista::ScreenshotCaptureTarget;
using ScreenshotCaptureRequest = control_message::ScreenshotCaptureRequest;
using SharedClipboardFetch = control_message::SharedClipboardFetch;
// The content type of a clipboard item.
using ClipboardContentType = control_message::ClipboardContentType;

}  // namespace olvista::transfer_records
