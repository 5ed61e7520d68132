/*
 * Maps each error code to its name, which becomes the message of the error that carries it.
 */
#include "kestrand/quic-media/QUICMediaConnectionError.hpp"

namespace kestrand {

const char* QUICMediaConnectionError::name(Code code) noexcept {
    switch (code) {
        case Code::invalidConfiguration:
            return "invalidConfiguration";
        case Code::handlersNotInstalled:
            return "handlersNotInstalled";
        case Code::closed:
            return "closed";
        case Code::concurrentSend:
            return "concurrentSend";
        case Code::invalidFrame:
            return "invalidFrame";
        case Code::unexpectedControl:
            return "unexpectedControl";
        case Code::configurationPending:
            return "configurationPending";
    }
    // Reached only for a value outside the listed cases, since every enumerator returns from the
    // switch.
    return "unknown";
}

}  // namespace kestrand
