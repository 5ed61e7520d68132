/*
 * Maps each HandshakeError code to a fixed message, used as the Error text. Also builds the
 * authFailed case, the only one that carries a reason.
 */
#include "olvista/framed/HandshakeError.hpp"

namespace olvista {
namespace {

const char* describe(HandshakeError::Code code) {
    using Code = HandshakeError::Code;
    switch (code) {
        case Code::authFailed:
            return "authentication failed";
        case Code::startCalledTwice:
            return "handshake already started";
        case Code::unexpectedMessage:
            return "unexpected handshake message";
        case Code::noCommonVersion:
            return "no common protocol version";
        case Code::noCommonCodec:
            return "no common codec";
        case Code::invalidMAC:
            return "invalid authentication code";
        case Code::displayNotAvailable:
            return "display not available";
        case Code::hostIdentityRequired:
            return "host identity required";
        case Code::hostIdentityMismatch:
            return "host identity mismatch";
        case Code::securityNegotiationFailed:
            return "security negotiation failed";
        case Code::purposeMismatch:
            return "handshake purpose mismatch";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "handshake error";
}

}  // namespace

// The message depends only on the code; reason starts empty.
HandshakeError::HandshakeError(Code code) : Error(describe(code)), code(code) {}

HandshakeError HandshakeError::authFailed(std::string reason) {
    HandshakeError error(Code::authFailed);
    error.reason = std::move(reason);
    return error;
}

}  // namespace olvista
