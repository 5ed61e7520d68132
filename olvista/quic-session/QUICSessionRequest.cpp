/*
 * Records a session request's identifier and policy flags, rejecting an all-zero identifier as
 * soon as it is constructed.
 */
#include "olvista/quic-session/QUICSessionRequest.hpp"

#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"
#include "olvista/quic-session/QUICSessionAdmissionError.hpp"

namespace olvista {

QUICSessionRequest::QUICSessionRequest(UUID identifier, QUICSessionPolicy policy)
    : identifier_(identifier),
      wantsDisplayHidden_(policy.wantsDisplayHidden),
      wantsHostCursorHidden_(policy.wantsHostCursorHidden) {
    validate();
}

void QUICSessionRequest::validate() const {
    // The policy is not checked here; any pair of flags is accepted.
    if (QUICHandshakeFieldRules::isAllZero(identifier_.bytes)) {
        throw QUICSessionAdmissionError(QUICSessionAdmissionError::Code::invalidRequest);
    }
}

}  // namespace olvista
