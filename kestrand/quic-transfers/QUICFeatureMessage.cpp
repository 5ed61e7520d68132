#include "kestrand/quic-transfers/QUICFeatureMessage.hpp"

#include "kestrand/locked-session/QUICApplicationTransportError.hpp"

namespace kestrand {

QUICFeatureMessage QUICFeatureMessage::read(const olvista::ControlMessage& message) {
    // The families' payload records are not part of the message library yet: a feature kind
    // arrives as a placeholder, from which nothing can be read.
    if (message.payloadIf<olvista::UnsupportedPayload>() != nullptr) {
        throw QUICApplicationTransportError(QUICApplicationTransportError::Code::unsupportedMessage);
    }
    return QUICFeatureMessage{Other{}};
}

}  // namespace kestrand
