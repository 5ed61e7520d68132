/*
 * Validates the meaning of one admission request and condenses it, with the connection's admission
 * exporter, into the 32-byte hash that the request proof and every answer cover. The exporter is
 * hashed but not stored. Host and client must produce identical input bytes for their proofs and
 * signatures to agree.
 */
#include "olvista/quic-session/QUICDirectAdmissionTranscript.hpp"

#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/quic-session/LabeledPayload.hpp"
#include "olvista/quic-session/QUICDirectAdmission.hpp"
#include "olvista/quic-session/QUICDirectAdmissionError.hpp"
#include "olvista/quic-session/QUICDirectAdmissionRequest.hpp"
#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"
#include "platform/crypto/Sha256.hpp"

namespace olvista {

QUICDirectAdmissionTranscript::QUICDirectAdmissionTranscript(
    QUICDirectAdmissionKind kind, UUID requestIdentifier, std::string clientIdentifier,
    std::string expectedHostIdentifier, QUICEndpointRole endpointRole, std::vector<std::uint8_t> clientNonce,
    QUICSessionPolicy policy, std::span<const std::uint8_t> exporter)
    : kind_(kind),
      requestIdentifier_(requestIdentifier),
      clientIdentifier_(std::move(clientIdentifier)),
      expectedHostIdentifier_(std::move(expectedHostIdentifier)),
      endpointRole_(endpointRole),
      clientNonce_(std::move(clientNonce)),
      policy_(policy) {
    // Each failed check reports invalidRecord: a client identifier without the client prefix, a
    // host identifier outside the admission form, a wrong-sized or all-zero nonce, an identity
    // request carrying a policy, or a wrong-sized exporter.
    if (!SecureIdentifier::isValid(clientIdentifier_,
                                   ProtocolIdentifiers::Identity::clientIdentifierPrefix) ||
        !isAdmissionHostIdentifier(expectedHostIdentifier_) ||
        clientNonce_.size() != QUICHandshakeFieldRules::nonceByteCount ||
        QUICHandshakeFieldRules::isAllZero(clientNonce_) ||
        (kind_ == QUICDirectAdmissionKind::identity && !policy_.isEmpty()) ||
        exporter.size() != QUICDirectAdmission::exporterByteCount) {
        throw QUICDirectAdmissionError(QUICDirectAdmissionError::Code::invalidRecord);
    }
    // The version bytes, the raw enum bytes and the order of the parts all feed the hash. Changing
    // any one of them changes every hash, so proofs and answers from the other side stop
    // verifying.
    const std::array<std::uint8_t, 2> version{0x00, 0x01};
    const std::array<std::uint8_t, 1> kindByte{static_cast<std::uint8_t>(kind_)};
    const std::array<std::uint8_t, 1> roleByte{rawValue(endpointRole_)};
    const std::array<std::uint8_t, 1> policyByte{policy_.wireByte()};
    hash_ = platform::Sha256::hash(
        labeledPayload(ProtocolIdentifiers::QUIC::admissionTranscriptLabel,
                       {version, kindByte, requestIdentifier_.bytes, textBytes(clientIdentifier_),
                        textBytes(expectedHostIdentifier_), roleByte, clientNonce_, policyByte, exporter}));
}

}  // namespace olvista
