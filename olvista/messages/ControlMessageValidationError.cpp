/*
 * Gives each validation error code a fixed human-readable message and passes it to the Error base.
 * A thrown error therefore carries both the code, which is used for comparison, and readable text.
 */
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista {
namespace {

// Each case returns a pointer to a string literal, which outlives any error object built from it.
const char* describe(ControlMessageValidationError::Code code) {
    using Code = ControlMessageValidationError::Code;
    // The switch has no default case, so a compiler that warns about unhandled enumerators will
    // flag any new Code that was added without a message here.
    switch (code) {
        case Code::invalidAuthenticationResult:
            return "invalid authentication result";
        case Code::authenticationValueTooLarge:
            return "authentication value too large";
        case Code::invalidAuthenticationValueLength:
            return "invalid authentication value length";
        case Code::tooManyStreamParameterSets:
            return "too many stream parameter sets";
        case Code::streamParameterSetsTooLarge:
            return "stream parameter sets too large";
        case Code::invalidStreamConfiguration:
            return "invalid stream configuration";
        case Code::thumbnailTooLarge:
            return "thumbnail too large";
        case Code::invalidThumbnailDimensions:
            return "invalid thumbnail dimensions";
        case Code::thumbnailPixelCountExceeded:
            return "thumbnail pixel count exceeded";
        case Code::invalidThumbnailRequestDimension:
            return "invalid thumbnail request dimension";
        case Code::tooManyImmersiveDisplays:
            return "too many immersive displays";
        case Code::tooManyImmersiveWindows:
            return "too many immersive windows";
        case Code::tooManyImmersiveFailedWindows:
            return "too many immersive failed windows";
        case Code::invalidImmersiveMetadata:
            return "invalid immersive metadata";
        case Code::tooManyHostAppSwitcherTransitionWindows:
            return "too many host app switcher transition windows";
        case Code::invalidHostAppSwitcherTransitionMetadata:
            return "invalid host app switcher transition metadata";
        case Code::diagnosticTooLong:
            return "diagnostic too long";
        case Code::invalidCloseIdentifier:
            return "invalid close identifier";
        case Code::invalidClipboardTransfer:
            return "invalid clipboard transfer";
        case Code::invalidFocusedWindowResize:
            return "invalid focused window resize";
        case Code::invalidFocusedWindowMove:
            return "invalid focused window move";
        case Code::invalidDragItem:
            return "invalid drag item";
        case Code::invalidDragSession:
            return "invalid drag session";
        case Code::invalidDragTransfer:
            return "invalid drag transfer";
        case Code::invalidDragSource:
            return "invalid drag source";
        case Code::invalidScreenshotRequest:
            return "invalid screenshot request";
        case Code::invalidScreenshotTransfer:
            return "invalid screenshot transfer";
        case Code::invalidSharedClipboardOffer:
            return "invalid shared clipboard offer";
        case Code::invalidSharedClipboardFetch:
            return "invalid shared clipboard fetch";
        case Code::invalidSharedClipboardTransfer:
            return "invalid shared clipboard transfer";
        case Code::invalidSystemAudioPlaybackLatency:
            return "invalid system audio playback latency";
    }
    // Reached only for a value outside the listed enumerators, for example one made by casting an
    // out-of-range integer to Code.
    return "invalid control message";
}

}  // namespace

// The message and the stored code come from the same argument, so they always describe the same
// failure.
ControlMessageValidationError::ControlMessageValidationError(Code code) : Error(describe(code)), code(code) {}

}  // namespace olvista
