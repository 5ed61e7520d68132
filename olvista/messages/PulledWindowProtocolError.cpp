/*
 * Turns each pulled-window error code into a fixed message, which becomes the message of the Error
 * base. The code itself is kept on the object, and equality compares only that code.
 */
#include "olvista/messages/PulledWindowProtocolError.hpp"

namespace olvista {
namespace {

const char* describe(PulledWindowProtocolError::Code code) {
    using Code = PulledWindowProtocolError::Code;
    switch (code) {
        case Code::invalidGeneration:
            return "invalid pulled-window generation";
        case Code::staleGeneration:
            return "stale pulled-window generation";
        case Code::invalidWindowIdentifier:
            return "invalid pulled-window identifier";
        case Code::invalidGeometry:
            return "invalid pulled-window geometry";
        case Code::invalidInput:
            return "invalid pulled-window input";
        case Code::invalidState:
            return "invalid pulled-window state";
        case Code::collectionLimitExceeded:
            return "pulled-window collection limit exceeded";
        case Code::duplicateIdentifier:
            return "duplicate pulled-window identifier";
        case Code::correlationMismatch:
            return "pulled-window correlation mismatch";
        case Code::requestCapacity:
            return "too many pending pulled-window requests";
    }
    // Reached only for a value outside the named codes, since every named code returns inside the
    // switch.
    return "pulled-window protocol error";
}

}  // namespace

PulledWindowProtocolError::PulledWindowProtocolError(Code code) : Error(describe(code)), code(code) {}

}  // namespace olvista
