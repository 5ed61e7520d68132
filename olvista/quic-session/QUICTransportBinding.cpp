/*
 * Builds the host's transport binding and rejects bad input in the constructor, so a constructed
 * binding has a host key of the expected length that matches its identifier, a digest of the
 * expected length and nonzero generations.
 */
#include "olvista/quic-session/QUICTransportBinding.hpp"

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/quic-session/QUICHandshakeError.hpp"
#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"

namespace olvista {

QUICTransportBinding::QUICTransportBinding(std::string hostIdentifier,
                                           std::vector<std::uint8_t> hostPublicKey,
                                           std::vector<std::uint8_t> transportPublicKeySHA256,
                                           std::uint64_t transportKeyGeneration,
                                           std::uint64_t listenerGeneration, QUICEndpointRole endpointRole)
    : endpointRole_(endpointRole),
      hostIdentifier_(std::move(hostIdentifier)),
      hostPublicKey_(std::move(hostPublicKey)),
      transportPublicKeySHA256_(std::move(transportPublicKeySHA256)),
      transportKeyGeneration_(transportKeyGeneration),
      listenerGeneration_(listenerGeneration) {
    QUICHandshakeFieldRules::checkHostIdentifier(hostIdentifier_);
    // The size test comes first, so isValid only ever sees a key of the expected length; a wrong
    // length and a key that does not match the identifier both raise invalidHostIdentity.
    if (hostPublicKey_.size() != QUICHandshakeFieldRules::hostPublicKeyByteCount ||
        !HostPublicIdentity::isValid(hostIdentifier_, hostPublicKey_)) {
        throw QUICHandshakeError(QUICHandshakeError::Code::invalidHostIdentity);
    }
    // The digest length and both generations share one error code, so the code alone does not say
    // which of the three failed.
    if (transportPublicKeySHA256_.size() != QUICHandshakeFieldRules::transportKeyDigestByteCount ||
        transportKeyGeneration_ == 0 || listenerGeneration_ == 0) {
        throw QUICHandshakeError(QUICHandshakeError::Code::invalidTransportBinding);
    }
}

}  // namespace olvista
