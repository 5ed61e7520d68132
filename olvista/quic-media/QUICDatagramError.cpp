/*
 * Maps each datagram error code to the message stored in the error. Only `conflictingFragment`
 * puts the frame number into its text.
 */
#include "olvista/quic-media/QUICDatagramError.hpp"

namespace olvista {

// `frame` is used only for `conflictingFragment`; the public constructor passes 0 for every other
// code.
std::string QUICDatagramError::describe(Code code, std::uint64_t frame) {
    switch (code) {
        // Example: frame 42 gives "conflicting fragment for media frame 42".
        case Code::conflictingFragment:
            return "conflicting fragment for media frame " + std::to_string(frame);
        case Code::invalidLimits:
            return "invalid media datagram limits";
        case Code::datagramTooSmall:
            return "media datagram too small";
        case Code::datagramTooLarge:
            return "media datagram too large";
        case Code::invalidHeader:
            return "invalid media datagram header";
        case Code::unknownMediaKind:
            return "unknown media kind";
        case Code::invalidFlags:
            return "invalid media datagram flags";
        case Code::invalidFrameSize:
            return "invalid media frame size";
        case Code::invalidFragmentLayout:
            return "invalid media fragment layout";
        case Code::tooManyFragments:
            return "too many media fragments";
        case Code::wrongSession:
            return "media datagram for another session";
        case Code::wrongMediaKind:
            return "media datagram of another kind";
        case Code::wrongSurface:
            return "media datagram for another surface";
        case Code::invalidSurface:
            return "audio on a surface other than the display";
        case Code::wrongConfigurationEpoch:
            return "media datagram of another configuration epoch";
        case Code::configurationEpochDidNotAdvance:
            return "media configuration epoch did not advance";
        case Code::clockMovedBackwards:
            return "monotonic clock moved backwards";
        case Code::deadlineOverflow:
            return "media deadline overflow";
    }
    // Reached only for a value outside the enumerators, since every listed code returns inside the
    // switch.
    return "media datagram error";
}

}  // namespace olvista
