#pragma once

#include "olvista/messages/ControlMessagePayloadTraits.hpp"

namespace olvista {

// Kinds whose payload family is not built yet. Their messages exist in the enumeration and have
// their directions, but decoding one fails with a decoding error that names the kind. A family
// joins by removing its kinds here and specialising them in its own header.
// Session handshake, session control and probe payloads (joining next).
OLVISTA_CONTROL_MESSAGE_PAYLOAD(quicProbeRequest, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(quicProbeOffer, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(quicProbeResult, UnsupportedPayload);

// Feature families: focus context, app switchers, clipboard, window moves, drag and drop,
// pulled windows, screenshots and shared clipboard.
OLVISTA_CONTROL_MESSAGE_PAYLOAD(focusContextChanged, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(requestClientAppSwitcher, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(cancelClientAppSwitcher, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(clientAppSwitcherManifest, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(clientAppSwitcherThumbnail, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(clientAppSwitcherFinished, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(clientAppSwitcherAction, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(clientAppSwitcherActionResult, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(requestHostAppSwitcherTransition, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(cancelHostAppSwitcherTransition, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(hostAppSwitcherTransitionSnapshot, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(hostAppSwitcherTransitionWindowImage, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(clipboardRequest, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(cancelClipboardRequest, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(clipboardResult, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(clipboardTransfer, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(resizeFocusedWindow, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(moveFocusedWindow, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(dragSession, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(dragSessionResult, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(dragTransferRequest, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(dragTransfer, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(dragSourceChanged, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(dragTransferStatus, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(dragSourceRequest, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(dragSourceResponse, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(pulledWindowRequest, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(pulledWindowResult, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(pulledWindowCatalog, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(pulledWindowThumbnail, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(pulledWindowState, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(pulledWindowInput, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(pulledWindowSessionState, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(screenshotCaptureRequest, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(cancelScreenshotCapture, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(screenshotTransfer, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(screenshotCaptureResult, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(sharedClipboardOffer, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(sharedClipboardFetch, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(cancelSharedClipboardFetch, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(sharedClipboardTransfer, UnsupportedPayload);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(sharedClipboardFetchResult, UnsupportedPayload);

}  // namespace olvista
