/*
 * Declares the exception thrown when a control message fails its wire check, pairing an Error base
 * with an enumerated reason that callers can compare.
 */
#pragma once

#include "olvista/core/Error.hpp"

namespace olvista {

// Why a control message failed its wire check. Errors of the shared validators, terminations and
// probes pass through the check as their own types.
struct ControlMessageValidationError : Error {
    // Each enumerator has a matching message in describe, so a new code needs a case added there
    // as well.
    enum class Code {
        invalidAuthenticationResult,
        authenticationValueTooLarge,
        invalidAuthenticationValueLength,
        tooManyStreamParameterSets,
        streamParameterSetsTooLarge,
        invalidStreamConfiguration,
        thumbnailTooLarge,
        invalidThumbnailDimensions,
        thumbnailPixelCountExceeded,
        invalidThumbnailRequestDimension,
        tooManyImmersiveDisplays,
        tooManyImmersiveWindows,
        tooManyImmersiveFailedWindows,
        invalidImmersiveMetadata,
        tooManyHostAppSwitcherTransitionWindows,
        invalidHostAppSwitcherTransitionMetadata,
        diagnosticTooLong,
        invalidCloseIdentifier,
        invalidClipboardTransfer,
        invalidFocusedWindowResize,
        invalidFocusedWindowMove,
        invalidDragItem,
        invalidDragSession,
        invalidDragTransfer,
        invalidDragSource,
        invalidScreenshotRequest,
        invalidScreenshotTransfer,
        invalidSharedClipboardOffer,
        invalidSharedClipboardFetch,
        invalidSharedClipboardTransfer,
        invalidSystemAudioPlaybackLatency,
    };

    explicit ControlMessageValidationError(Code code);
    // Public and non-const, so a handler can read which check failed.
    Code code;

    // Equality compares only the code. The message is derived from the code, so comparing it as
    // well would add nothing.
    friend bool operator==(const ControlMessageValidationError& a, const ControlMessageValidationError& b) {
        return a.code == b.code;
    }
};

}  // namespace olvista
