/*
 * Provides inline factory functions that build filled-in feature-family payloads for tests. The
 * samples reuse the same identifiers, so payloads made from them refer to one another
 * consistently: "display-1", applicationIdentifier, gestureIdentifier, generation 5, window 9, and
 * matching request, offer and session names. Larger samples are assembled from smaller ones:
 * focusContext uses viewportTarget and application, catalog uses manifest and application, and
 * descriptor uses appRect. Every call returns a new value, so a test can change its own copy
 * without affecting other tests.
 */
#pragma once

// One valid record of every feature-family payload, for tests that need a message that passes its
// wire check. Each sample exercises its optional fields.

#include <cstdint>
#include <vector>

#include "olvista/messages/ControlMessage.hpp"

namespace olvista::testing::samples {

namespace cm = control_message;

// An inline variable, so every translation unit that includes this header shares one object,
// parsed once during static initialisation.
inline const UUID applicationIdentifier = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
// Used both as the move sample's gesture and as the host app switcher's identifier. The
// focus-context test also swaps it in as a focused application identifier that matches no listed
// application.
inline const UUID gestureIdentifier = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");

// Builds a new vector on each call. application() uses it as icon data, so each application sample
// owns its own bytes.
inline std::vector<std::uint8_t> pngBytes() {
    return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00};
}

// The x of -0.25 and the width of 1.5 reach past the zero-to-one range, so the viewport runs from
// -0.25 to 1.25 horizontally.
inline RemoteDisplayViewportTarget viewportTarget() {
    return {.displayIdentifier = "display-1",
            .normalizedX = -0.25,
            .normalizedY = 0.5,
            .normalizedWidth = 1.5,
            .normalizedHeight = 0.25};
}

// Includes icon data. The focus-context test resets it, or sets it to an empty vector, to show
// that absent and empty icons differ.
inline RemoteApplicationItem application() {
    return {.identifier = applicationIdentifier,
            .bundleIdentifier = "com.example.editor",
            .localizedName = "Editor",
            .iconPNGData = pngBytes()};
}

// Fills every optional member: viewport, both window flags, an application list update and a host
// app switcher context. The update's focused identifier matches its single application.
inline FocusContext focusContext() {
    return {.bundleIdentifier = "com.example.editor",
            .localizedName = "Editor",
            .processIdentifier = 412,
            .viewportTarget = viewportTarget(),
            .isFocusedWindowResizable = true,
            .isFocusedWindowMovable = false,
            .applicationListUpdate =
                RemoteApplicationListUpdate{.applications = {application()},
                                            .focusedApplicationIdentifier = applicationIdentifier},
            .hostAppSwitcher = HostAppSwitcherContext{.identifier = gestureIdentifier,
                                                      .isActive = true,
                                                      .didChangeFocusedWindow = false,
                                                      .viewportTarget = viewportTarget()}};
}

// The phase is changed, and x and y lie inside the bounds the move rules test accept (x up to 2, y
// down to -1). The process identifier 412 is positive, because the rules reject zero and negative
// values.
inline cm::FocusedWindowMove move() {
    return {.phase = cm::FocusedWindowMove::Phase::changed,
            .gestureIdentifier = gestureIdentifier,
            .processIdentifier = 412,
            .displayIdentifier = "display-1",
            .x = 0.5,
            .y = -0.25};
}

// The values 1.5 and 0.75 sit inside the range that the resize test shows is accepted, from -1 to
// 2 on both axes.
inline cm::FocusedWindowResize resize() {
    return {.phase = cm::FocusedWindowResize::Phase::ended,
            .corner = cm::FocusedWindowResize::Corner::bottomLeft,
            .displayIdentifier = "display-1",
            .x = 1.5,
            .y = 0.75};
}

// Shared by the transition request's coverage, the image region and the snapshot's window frame.
inline cm::NormalizedRect rect() {
    return {.x = 0.1, .y = 0.2, .width = 0.5, .height = 0.25};
}

// Its request identifier, "transition-1", matches the one used by transitionSnapshot.
inline cm::HostAppSwitcherTransitionRequest transitionRequest() {
    return {.requestIdentifier = "transition-1",
            .coverage = rect(),
            .referencePixelWidth = 1920,
            .referencePixelHeight = 1080};
}

inline cm::HostAppSwitcherTransitionImage transitionImage() {
    return {.region = rect(),
            .encoding = cm::HostAppSwitcherTransitionImage::Encoding::jpeg,
            .pixelWidth = 320,
            .pixelHeight = 200,
            .data = {0xFF, 0xD8, 0xFF}};
}

// Sets both a backdrop and a failure reason, so both optional members are present in one record.
inline cm::HostAppSwitcherTransitionSnapshot transitionSnapshot() {
    return {.requestIdentifier = "transition-1",
            .displayIdentifier = "display-1",
            .displayPointWidth = 1512,
            .displayPointHeight = 982,
            .windows = {{.identifier = 7, .frame = rect(), .isObscured = true}},
            .backdrop = transitionImage(),
            .failureReason = "window 9 could not be captured"};
}

inline cm::ClientAppSwitcherRect appRect() {
    return {.x = 10, .y = -20, .width = 800, .height = 600};
}

// The order equals the identifier, so windows built from ascending identifiers are also in
// ascending order.
inline cm::ClientAppSwitcherWindow appWindow(std::uint32_t identifier) {
    return {.identifier = identifier,
            .displayIdentifier = "display-1",
            .owningApplicationName = "Editor",
            .bundleIdentifier = "com.example.editor",
            .title = "Untitled",
            .frame = appRect(),
            .layer = 0,
            .order = identifier};
}

// Windows are appended in the order given. The default, {3, 9}, includes window 9, which
// thumbnail, descriptor and catalog refer to.
inline cm::ClientAppSwitcherManifest manifest(std::vector<std::uint32_t> windowIdentifiers = {3, 9}) {
    cm::ClientAppSwitcherManifest result{.requestIdentifier = "switcher-1",
                                         .displays = {{.identifier = "display-1",
                                                       .name = "Built-in",
                                                       .frame = appRect(),
                                                       .pixelWidth = 3024,
                                                       .pixelHeight = 1964}},
                                         .windows = {},
                                         .supportsAdjacentSpaceMovement = true};
    for (const auto identifier : windowIdentifiers) {
        result.windows.push_back(appWindow(identifier));
    }
    return result;
}

// Refers to window 9 of the default manifest and to the manifest's request, "switcher-1".
inline cm::ClientAppSwitcherThumbnail thumbnail() {
    return {.requestIdentifier = "switcher-1",
            .windowIdentifier = 9,
            .encoding = cm::ClientAppSwitcherThumbnail::Encoding::jpeg,
            .pixelWidth = 256,
            .pixelHeight = 160,
            .data = {0xFF, 0xD8}};
}

// Sent as a single chunk: index 0 of a chunk count of 1. The total byte count of 5 equals the
// length of data.
inline cm::ClipboardTransfer clipboardTransfer() {
    return {.transferIdentifier = "clip-1",
            .contentType = cm::ClipboardContentType::plainText,
            .totalByteCount = 5,
            .chunkIndex = 0,
            .chunkCount = 1,
            .data = {'h', 'e', 'l', 'l', 'o'}};
}

// Two items. sharedClipboardFetch asks for item index 1, which is the second item, and its only
// type.
inline cm::SharedClipboardOffer sharedClipboardOffer() {
    return {.offerIdentifier = "offer-1",
            .items = {{.types = {"public.utf8-plain-text", "public.html"}}, {.types = {"public.png"}}}};
}

inline cm::SharedClipboardFetch sharedClipboardFetch() {
    return {.requestIdentifier = "fetch-1",
            .offerIdentifier = "offer-1",
            .itemIndex = 1,
            .typeIdentifier = "public.png"};
}

// The index is passed in so that dragSession can number its items 0 and 1 by position. The byte
// count is only declared; no data is attached.
inline cm::DragItem dragItem(std::int64_t index) {
    return {.index = index,
            .kind = cm::DragItem::Kind::file,
            .name = "report.pdf",
            .typeIdentifier = "com.adobe.pdf",
            .byteCount = 1'000'000,
            .isDirectory = false};
}

inline cm::DragSession dragSession() {
    return {.sessionIdentifier = "drag-1",
            .phase = cm::DragSession::Phase::began,
            .items = {dragItem(0), dragItem(1)}};
}

// Asks for item 1 of "drag-1", starting from chunk 0.
inline cm::DragTransferRequest dragTransferRequest() {
    return {.sessionIdentifier = "drag-1", .itemIndex = 1, .cancels = false, .startChunkIndex = 0};
}

// A single chunk whose three data bytes match the total byte count of 3.
inline cm::DragTransfer dragTransfer() {
    return {.sessionIdentifier = "drag-1",
            .itemIndex = 1,
            .totalByteCount = 3,
            .chunkIndex = 0,
            .chunkCount = 1,
            .data = {1, 2, 3}};
}

inline cm::DragSource dragSource() {
    return {.sessionIdentifier = "host-drag-1",
            .displayIdentifier = "display-1",
            .items = {dragItem(0)},
            .frames = {{.x = 0.25, .y = 0.25, .width = 0.5, .height = 0.5}}};
}

// The target is a region with a negative x, as opposed to the display target used in the rejection
// table.
inline cm::ScreenshotCaptureRequest screenshotRequest() {
    return {.requestIdentifier = "shot-1",
            .target = screenshot_capture_target::Region{.x = -10, .y = 20, .width = 640, .height = 480},
            .format = ScreenshotImageFormat::heic,
            .showsCursor = true};
}

inline cm::ScreenshotTransfer screenshotTransfer() {
    return {.requestIdentifier = "shot-1",
            .format = ScreenshotImageFormat::png,
            .totalByteCount = 4,
            .chunkIndex = 0,
            .chunkCount = 1,
            .data = {1, 2, 3, 4}};
}

// Generation 5 and the pull target of window 9 match catalog() and sessionState().
inline cm::PulledWindowRequest pulledWindowRequest() {
    return {.requestIdentifier = "pull-1",
            .generation = 5,
            .action = {cm::PulledWindowRequest::Action::Pull{cm::PulledWindowTarget::window(9)}}};
}

// Both manifest windows, 3 and 9, are mapped to the same application. The next window identifier
// is 9.
inline cm::PulledWindowCatalog catalog() {
    return {.generation = 5,
            .manifest = manifest({3, 9}),
            .applications = {application()},
            .windowApplications = {{.windowIdentifier = 3, .applicationIdentifier = applicationIdentifier},
                                   {.windowIdentifier = 9, .applicationIdentifier = applicationIdentifier}},
            .nextWindowIdentifier = 9};
}

// The frame is 800 by 600 points and the pixel size is 1600 by 1200, which is twice as large on
// each axis. The input bounds start below the 28-point title bar drag region. The minimize button
// is absent, and the one child surface has no input bounds, so both present and absent optional
// members appear.
inline cm::PulledWindowDescriptor descriptor() {
    return {.windowIdentifier = 9,
            .applicationIdentifier = applicationIdentifier,
            .displayIdentifier = "display-1",
            .title = "Untitled",
            .frame = appRect(),
            .inputBounds = cm::ClientAppSwitcherRect{.x = 0, .y = 28, .width = 800, .height = 572},
            .pixelWidth = 1600,
            .pixelHeight = 1200,
            .chrome = {.closeButton = cm::ClientAppSwitcherRect{.x = 8, .y = 8, .width = 12, .height = 12},
                       .minimizeButton = std::nullopt,
                       .zoomButton = cm::ClientAppSwitcherRect{.x = 48, .y = 8, .width = 12, .height = 12},
                       .titleBarDragRegions = {{.x = 0, .y = 0, .width = 800, .height = 28}}},
            .childSurfaces = {{.windowIdentifier = 10,
                               .frame = {.x = 900, .y = 0, .width = 200, .height = 100},
                               .inputBounds = std::nullopt}},
            .isFocused = true};
}

inline cm::PulledWindowInput pulledWindowInput() {
    return {
        .requestIdentifier = "input-1",
        .generation = 5,
        .windowIdentifier = 9,
        .event = InputEvent::MouseMove{.x = 10, .y = 20, .modifiers = {InputEvent::ModifierFlags::shift}}};
}

// The generation defaults to 5 to match the other pulled-window samples; a caller can pass another
// value to test a mismatch.
inline cm::PulledWindowSessionState sessionState(std::uint64_t generation = 5) {
    return {.generation = generation,
            .mode = PulledWindowMode::windows,
            .availability = cm::PulledWindowSessionState::Availability::available,
            .externalFocusedApplication = application(),
            .focusedWindowIdentifier = 9};
}

}  // namespace olvista::testing::samples
