/*
 * Runs the host side of one direct admission request. The constructor checks that the request
 * names this host and role, then finds the single paired credential whose secret reproduces the
 * request's client handle from the connection exporter. It builds the transcript from that match
 * and verifies the client's request proof over the transcript hash. The transcript and pairing
 * secret it keeps are the state every answer relies on. Only after construction succeeds can
 * grant, identity or refusal be called; each signs a digest through the caller's signer, adds an
 * authentication code under the pairing secret, and frames the body behind a header carrying the
 * request identifier.
 */
#include "olvista/quic-session/QUICDirectAdmissionHostExchange.hpp"

#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/quic-session/LabeledPayload.hpp"
#include "olvista/quic-session/QUICDirectAdmission.hpp"
#include "olvista/quic-session/QUICDirectAdmissionError.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"
#include "platform/crypto/HmacSha256.hpp"
#include "platform/crypto/Sha256.hpp"

namespace olvista {
namespace {

using Code = QUICDirectAdmissionError::Code;

[[noreturn]] void fail(Code code) {
    throw QUICDirectAdmissionError(code);
}

}  // namespace

QUICDirectAdmissionHostExchange::QUICDirectAdmissionHostExchange(QUICDirectAdmissionRequest request,
                                                                 std::string_view hostIdentifier,
                                                                 QUICEndpointRole endpointRole,
                                                                 std::span<const std::uint8_t> exporter,
                                                                 const Credentials& credentials)
    : request_(std::move(request)) {
    // The host and role check runs first, so a request meant for another host or role reports
    // hostMismatch even when its exporter or credentials would also fail.
    if (request_.expectedHostIdentifier() != hostIdentifier || request_.endpointRole() != endpointRole) {
        fail(Code::hostMismatch);
    }
    // A wrong exporter size and too many credentials both report unknownClient rather than a
    // distinct code; the credential cap also bounds the matching loop below.
    if (exporter.size() != QUICDirectAdmission::exporterByteCount ||
        credentials.size() > QUICDirectAdmission::maximumCredentialCount) {
        fail(Code::unknownClient);
    }
    // Every credential is examined, without stopping at a match, so the time taken does not tell
    // which client asked; two matches mean the request cannot be attributed.
    const std::vector<std::uint8_t> handleMessage =
        labeledPayload(ProtocolIdentifiers::QUIC::admissionClientHandleLabel, {exporter});
    // candidate keeps the last matching entry and candidateCount counts every match, so the check
    // after the loop can tell none, one and several apart.
    const Credentials::value_type* candidate = nullptr;
    std::size_t candidateCount = 0;
    for (const auto& entry : credentials) {
        // A secret of the wrong length is skipped rather than failing the whole admission, so one
        // malformed entry does not block the other clients.
        if (entry.second.size() != QUICSessionAuthentication::pairingSecretByteCount) {
            continue;
        }
        if (platform::HmacSha256::verify(entry.second.view(), handleMessage, request_.clientHandle())) {
            candidate = &entry;
            ++candidateCount;
        }
    }
    // Both zero matches and two or more matches end here with unknownClient.
    if (candidateCount != 1) {
        fail(Code::unknownClient);
    }
    // The transcript's own checks can still throw invalidRecord at this point, for example for a
    // client identifier that fails its rules, after matching but before the proof is checked.
    transcript_.emplace(request_.kind(), request_.requestIdentifier(), candidate->first,
                        std::string(hostIdentifier), endpointRole, request_.clientNonce(), request_.policy(),
                        exporter);
    // The proof is checked over the transcript hash, which covers the exporter, so a proof taken
    // from another connection does not verify.
    if (!QUICSessionAuthentication::isValidAuthenticationCode(
            request_.clientRequestProof(), QUICDirectAdmission::requestPayload(transcript_->hash()),
            candidate->second.view())) {
        fail(Code::invalidProof);
    }
    // The identifier and a copy of the secret are stored only after the proof passes. The copy
    // lets the answers use the secret after the caller's credential map is gone.
    clientIdentifier_ = candidate->first;
    pairingSecret_ = candidate->second.copy();
}

// A grant answers only a session request, and its role and policy must equal the request's
// exactly. The same digest is both signed and authenticated.
std::vector<std::uint8_t> QUICDirectAdmissionHostExchange::grant(const QUICDirectAdmissionGrant& grant,
                                                                 const IdentitySigner& identitySigner) const {
    if (request_.kind() != QUICDirectAdmissionKind::session ||
        grant.endpointRole() != request_.endpointRole() || grant.policy() != request_.policy()) {
        fail(Code::unexpectedRecord);
    }
    const auto fields = grant.encodedFields();
    const auto digest =
        QUICDirectAdmission::answerDigest(transcript_->hash(), QUICDirectAdmissionRecordKind::grant, fields);
    return answer(QUICDirectAdmissionRecordKind::grant, fields, digest, digest, identitySigner);
}

// An identity answer needs an identity request and the same role; there is no policy to compare,
// because the identity fields carry none.
std::vector<std::uint8_t> QUICDirectAdmissionHostExchange::identity(
    const QUICDirectAdmissionIdentity& identity, const IdentitySigner& identitySigner) const {
    if (request_.kind() != QUICDirectAdmissionKind::identity ||
        identity.endpointRole() != request_.endpointRole()) {
        fail(Code::unexpectedRecord);
    }
    const auto fields = identity.encodedFields();
    const auto digest = QUICDirectAdmission::answerDigest(transcript_->hash(),
                                                          QUICDirectAdmissionRecordKind::identity, fields);
    return answer(QUICDirectAdmissionRecordKind::identity, fields, digest, digest, identitySigner);
}

// A refusal may answer either kind of request. The signature covers the SHA-256 of the refusal
// payload, while the authentication code covers the payload itself.
std::vector<std::uint8_t> QUICDirectAdmissionHostExchange::refusal(
    const Termination& termination, const IdentitySigner& identitySigner) const {
    const auto fields = QUICDirectAdmission::encodedTermination(termination);
    const auto message = QUICDirectAdmission::refusalPayload(transcript_->hash(), termination);
    const auto digest = platform::Sha256::hash(message);
    return answer(QUICDirectAdmissionRecordKind::refusal, fields, digest, message, identitySigner);
}

std::vector<std::uint8_t> QUICDirectAdmissionHostExchange::answer(
    QUICDirectAdmissionRecordKind recordKind, std::span<const std::uint8_t> fields,
    std::span<const std::uint8_t> digest, std::span<const std::uint8_t> message,
    const IdentitySigner& identitySigner) const {
    // Exceptions thrown by the signer pass through unchanged.
    const std::vector<std::uint8_t> signature =
        identitySigner(QUICDirectAdmission::hostIdentityPayload(digest));
    // The 1...80 range is the one the trailer decoder accepts, and it also keeps the length inside
    // the single byte written below.
    if (signature.empty() || signature.size() > QUICDirectAdmissionAnswerTrailer::maximumSignatureByteCount) {
        fail(Code::invalidSignature);
    }
    const platform::SecureBytes code =
        QUICSessionAuthentication::authenticationCode(message, pairingSecret_.view());
    // The capacity is the fields, one length byte, the signature and the code. For example, a
    // grant with a 72-byte signature and a 32-byte code gives 98 + 1 + 72 + 32 = 203.
    ByteWriter body(fields.size() + 1 + signature.size() + code.size());
    body.writeBytes(fields);
    body.writeU8(static_cast<std::uint8_t>(signature.size()));
    body.writeBytes(signature);
    body.writeBytes(code.view());
    // The header records the body length, which the request decoder compares against the body it
    // is given.
    const QUICDirectAdmissionHeader header(recordKind, request_.requestIdentifier(), body.size());
    ByteWriter out(QUICDirectAdmissionHeader::byteCount + body.size());
    out.writeBytes(header.encoded());
    out.writeBytes(body.view());
    return std::move(out).take();
}

}  // namespace olvista
