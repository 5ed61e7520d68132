#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "olvista/framed/FrameCodec.hpp"

namespace olvista {

// The kinds of control message, in their fixed wire order: the framed codec refers to kinds by
// position (its handshake kinds are 0 to 4, 11 and 12), so cases are only ever appended.
enum class ControlMessageKind : std::uint8_t {
    hello,
    helloAck,
    authenticationChallenge,
    authenticationResponse,
    authenticationResult,
    streamConfiguration,
    requestKeyframe,
    inputEvent,
    ping,
    pong,
    keepWarm,
    close,
    closeAck,
    inputReset,
    operationRejected,
    lockHost,
    focusContextChanged,
    activateApplication,
    hostAppearanceChanged,
    hostSessionStateChanged,
    focusedInputContextChanged,
    cursorPosition,
    setCursorReporting,
    setHostCursorHidden,
    setHostDisplayHidden,
    setAppearanceSync,
    beginTransientCursorInteraction,
    endTransientCursorInteraction,
    transientCursorInteractionEnded,
    setCaptureScale,
    systemAudioStateChanged,
    systemAudioPlaybackAvailabilityChanged,
    systemAudioPlaybackLatency,
    systemAudioRoutingOffer,
    setSystemAudioRouting,
    requestClientAppSwitcher,
    cancelClientAppSwitcher,
    clientAppSwitcherManifest,
    clientAppSwitcherThumbnail,
    clientAppSwitcherFinished,
    clientAppSwitcherAction,
    clientAppSwitcherActionResult,
    requestHostAppSwitcherTransition,
    cancelHostAppSwitcherTransition,
    hostAppSwitcherTransitionSnapshot,
    hostAppSwitcherTransitionWindowImage,
    clipboardRequest,
    cancelClipboardRequest,
    clipboardResult,
    clipboardTransfer,
    resizeFocusedWindow,
    moveFocusedWindow,
    dragSession,
    dragSessionResult,
    dragTransferRequest,
    dragTransfer,
    dragSourceChanged,
    dragTransferStatus,
    dragSourceRequest,
    dragSourceResponse,
    quicProbeRequest,
    quicProbeOffer,
    quicProbeResult,
    pulledWindowRequest,
    pulledWindowResult,
    pulledWindowCatalog,
    pulledWindowThumbnail,
    pulledWindowState,
    pulledWindowInput,
    pulledWindowSessionState,
    screenshotCaptureRequest,
    cancelScreenshotCapture,
    screenshotTransfer,
    screenshotCaptureResult,
    setSharedClipboard,
    sharedClipboardOffer,
    sharedClipboardFetch,
    cancelSharedClipboardFetch,
    sharedClipboardTransfer,
    sharedClipboardFetchResult,
    clearSharedClipboard,
    setHDRVideo,
    scrollStateChanged,
};

inline constexpr std::size_t controlMessageKindCount = 83;

// The kind's position in declaration order.
constexpr std::size_t indexOf(ControlMessageKind kind) noexcept {
    return static_cast<std::size_t>(kind);
}

// The kind's wire name: the "type" member of its JSON form.
std::string_view rawValue(ControlMessageKind kind) noexcept;

// The kind whose name equals `text` exactly (case-sensitive), or nothing.
std::optional<ControlMessageKind> controlMessageKindFromRawValue(std::string_view text) noexcept;

// All kinds in index order.
const std::array<ControlMessageKind, controlMessageKindCount>& allControlMessageKinds() noexcept;

// The directions in which the kind may travel; a two-way kind lists `clientToHost` first.
std::span<const FrameCodec::RecordDirection> allowedDirections(ControlMessageKind kind) noexcept;

bool isAllowed(ControlMessageKind kind, FrameCodec::RecordDirection direction) noexcept;

}  // namespace olvista
