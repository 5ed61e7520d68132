/*
 * Builds the host's grant record by copying each field and the two policy flags, then checks the
 * stored values once. Because the constructor throws on any broken rule, no invalid grant object
 * is ever produced.
 */
#include "olvista/quic-session/QUICSessionGrant.hpp"

#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"
#include "olvista/quic-session/QUICSessionAdmissionError.hpp"

namespace olvista {

QUICSessionGrant::QUICSessionGrant(UUID identifier, UUID sessionIdentifier, std::string clientIdentifier,
                                   std::uint64_t listenerGeneration, std::uint16_t port,
                                   QUICSessionPolicy policy)
    : identifier_(identifier),
      sessionIdentifier_(sessionIdentifier),
      clientIdentifier_(std::move(clientIdentifier)),
      listenerGeneration_(listenerGeneration),
      port_(port),
      wantsDisplayHidden_(policy.wantsDisplayHidden),
      wantsHostCursorHidden_(policy.wantsHostCursorHidden) {
    // Runs after every member is initialized, so it checks the stored values; the client
    // identifier has already been moved into its member by then.
    validate();
}

void QUICSessionGrant::validate() const {
    // The conditions short-circuit left to right, but every failure throws the same invalidGrant
    // code, so the caller cannot tell which rule broke.
    if (QUICHandshakeFieldRules::isAllZero(identifier_.bytes) ||
        QUICHandshakeFieldRules::isAllZero(sessionIdentifier_.bytes) ||
        !SecureIdentifier::isValid(clientIdentifier_,
                                   ProtocolIdentifiers::Identity::clientIdentifierPrefix) ||
        listenerGeneration_ == 0 || port_ == 0) {
        throw QUICSessionAdmissionError(QUICSessionAdmissionError::Code::invalidGrant);
    }
}

}  // namespace olvista
