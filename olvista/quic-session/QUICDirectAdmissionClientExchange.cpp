/*
 * Runs the client side of direct admission. The constructor checks that the host identifier
 * belongs to the host key, then builds the transcript. From the transcript it builds the request,
 * which carries a handle and proof derived from the pairing secret. response() matches the header
 * to that request and decodes the body as the one record kind the request allows. It then rebuilds
 * the message the host authenticated and checks it twice: first against the stored pairing secret,
 * then against the host key's signature.
 */
#include "olvista/quic-session/QUICDirectAdmissionClientExchange.hpp"

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/quic-session/QUICDirectAdmission.hpp"
#include "olvista/quic-session/QUICDirectAdmissionError.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"
#include "platform/crypto/Sha256.hpp"

namespace olvista {
namespace {

using Code = QUICDirectAdmissionError::Code;

[[noreturn]] void fail(Code code) {
    throw QUICDirectAdmissionError(code);
}

// Passed to ByteReader as its failure handler, so a short or truncated body throws invalidRecord.
void invalidRecord() {
    fail(Code::invalidRecord);
}

// Returns the identifier so the check can run inside the member initializer, before the transcript
// is built.
const std::string& checkedHostIdentifier(const std::string& identifier,
                                         std::span<const std::uint8_t> publicKey) {
    if (!HostPublicIdentity::isValid(identifier, publicKey)) {
        fail(Code::hostMismatch);
    }
    return identifier;
}

// Copies the secret-holding bytes into a plain vector, because the request's fields take plain
// vectors.
std::vector<std::uint8_t> plain(const platform::SecureBytes& bytes) {
    return {bytes.view().begin(), bytes.view().end()};
}

}  // namespace

QUICDirectAdmissionClientExchange::QUICDirectAdmissionClientExchange(
    QUICDirectAdmissionKind kind, UUID requestIdentifier, std::string clientIdentifier,
    platform::SecureBytes pairingSecret, std::string hostIdentifier, std::vector<std::uint8_t> hostPublicKey,
    QUICEndpointRole endpointRole, std::vector<std::uint8_t> clientNonce, QUICSessionPolicy policy,
    std::span<const std::uint8_t> exporter)
    : transcript_(kind, requestIdentifier, std::move(clientIdentifier),
                  checkedHostIdentifier(hostIdentifier, hostPublicKey), endpointRole, clientNonce, policy,
                  exporter),
      request_([&] {
          // Uses the pairingSecret parameter and not pairingSecret_. pairingSecret_ is declared
          // after request_ and is only moved into afterwards.
          const platform::SecureBytes handle =
              QUICDirectAdmission::clientHandle(pairingSecret.view(), exporter);
          const platform::SecureBytes proof =
              QUICDirectAdmission::requestProof(transcript_.hash(), pairingSecret.view());
          // clientNonce is moved only here. transcript_ is initialized first and reads it while it
          // is still intact. The client identifier goes into the transcript only, never into the
          // request.
          return QUICDirectAdmissionRequest(kind, requestIdentifier, plain(handle), hostIdentifier,
                                            endpointRole, std::move(clientNonce), policy, plain(proof));
      }()),
      pairingSecret_(std::move(pairingSecret)),
      hostPublicKey_(std::move(hostPublicKey)) {}

QUICDirectAdmissionResponse QUICDirectAdmissionClientExchange::response(
    const QUICDirectAdmissionHeader& header, std::span<const std::uint8_t> body) const {
    if (header.requestIdentifier() != request_.requestIdentifier()) {
        fail(Code::requestMismatch);
    }
    const auto kind = header.recordKind();
    const bool isSessionRequest = request_.kind() == QUICDirectAdmissionKind::session;
    // A refusal always fits. A grant fits only a session request, and an identity record only an
    // identity request; for example, a grant answering an identity request fails with
    // unexpectedRecord.
    const bool fits = kind == QUICDirectAdmissionRecordKind::refusal ||
                      (kind == QUICDirectAdmissionRecordKind::grant && isSessionRequest) ||
                      (kind == QUICDirectAdmissionRecordKind::identity && !isSessionRequest);
    if (!fits) {
        fail(Code::unexpectedRecord);
    }
    // The header fixed the body's length, and a body of any other size is rejected before a single
    // byte is decoded.
    if (header.bodyByteCount() != body.size()) {
        invalidRecord();
    }
    ByteReader in(body, invalidRecord);
    std::array<std::uint8_t, 32> digest{};
    std::vector<std::uint8_t> message;
    // A placeholder value. Each branch below replaces it with the decoded record.
    QUICDirectAdmissionResponse result{Termination{}};
    // For a grant or identity record, the digest covers the re-encoded fields, and the
    // authentication code covers that 32-byte digest.
    if (kind == QUICDirectAdmissionRecordKind::grant) {
        QUICDirectAdmissionGrant grant = QUICDirectAdmissionGrant::decodeFields(in);
        digest = QUICDirectAdmission::answerDigest(transcript_.hash(), kind, grant.encodedFields());
        message.assign(digest.begin(), digest.end());
        result.value = std::move(grant);
    } else if (kind == QUICDirectAdmissionRecordKind::identity) {
        QUICDirectAdmissionIdentity identity = QUICDirectAdmissionIdentity::decodeFields(in);
        digest = QUICDirectAdmission::answerDigest(transcript_.hash(), kind, identity.encodedFields());
        message.assign(digest.begin(), digest.end());
        result.value = std::move(identity);
    } else {
        // For a refusal, the authenticated message is the full refusal payload, and the signed
        // digest is its SHA-256.
        Termination termination = QUICDirectAdmission::decodeTermination(in);
        message = QUICDirectAdmission::refusalPayload(transcript_.hash(), termination);
        digest = platform::Sha256::hash(message);
        result.value = std::move(termination);
    }
    // The trailer follows the record's fields in the same body, so it is read from where the field
    // decoding stopped.
    const auto trailer = QUICDirectAdmissionAnswerTrailer::decode(in);
    // The authentication code is checked before the signature, which fixes the order invalidProof
    // and invalidSignature are reported in.
    if (!QUICSessionAuthentication::isValidAuthenticationCode(trailer.authenticationCode, message,
                                                              pairingSecret_.view())) {
        fail(Code::invalidProof);
    }
    if (!HostPublicIdentity::verify(trailer.signature, QUICDirectAdmission::hostIdentityPayload(digest),
                                    hostPublicKey_)) {
        fail(Code::invalidSignature);
    }
    return result;
}

}  // namespace olvista
