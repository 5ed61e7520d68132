/*
 * Maps each error code to its enumerator name, which the header's constructor uses as the error
 * message.
 */
#include "kestrand/quic-session/QUICApplicationTransportError.hpp"

namespace kestrand {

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
    // Reached only for a Code value outside the listed enumerators, such as one cast from an
    // integer.
    return "application transport error";
}

}  // namespace kestrand
