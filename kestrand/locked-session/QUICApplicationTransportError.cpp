/*
 * Gives each QUICApplicationTransportError a message made of a fixed prefix and the name of its
 * code.
 */
#include "kestrand/locked-session/QUICApplicationTransportError.hpp"

#include <string>

namespace kestrand {

// The message comes from `name`, so code staleGeneration reads "QUIC application transport error:
// staleGeneration".
QUICApplicationTransportError::QUICApplicationTransportError(Code code)
    : olvista::Error(std::string("QUIC application transport error: ") + name(code)), code(code) {}

const char* QUICApplicationTransportError::name(Code code) noexcept {
    switch (code) {
        case Code::invalidConfiguration:
            return "invalidConfiguration";
        case Code::staleGeneration:
            return "staleGeneration";
        case Code::unsupportedMessage:
            return "unsupportedMessage";
        case Code::concurrentReceive:
            return "concurrentReceive";
        case Code::invalidDirection:
            return "invalidDirection";
    }
    // Reached only by a value outside the listed enumerators, since the switch returns for each of
    // them.
    return "unknown";
}

}  // namespace kestrand
