/*
 * Validates, decodes and encodes the client's admission request record. Decoding and direct
 * construction both end in the constructor's checks, so every request object keeps the field
 * rules. The body holds the handle, a one-byte host identifier length, the identifier, a role
 * byte, the nonce, a policy byte and the proof, in that order. The session or identity kind
 * travels in the header's record kind rather than in the body.
 */
#include "olvista/quic-session/QUICDirectAdmissionRequest.hpp"

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/UTF8.hpp"
#include "olvista/quic-session/QUICDirectAdmissionError.hpp"
#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"

namespace olvista {
namespace {

using Code = QUICDirectAdmissionError::Code;

[[noreturn]] void invalidRecord() {
    throw QUICDirectAdmissionError(Code::invalidRecord);
}

// A nonce must have exactly the rule's size and must not be all zero bytes.
bool isValidNonce(std::span<const std::uint8_t> nonce) noexcept {
    return nonce.size() == QUICHandshakeFieldRules::nonceByteCount &&
           !QUICHandshakeFieldRules::isAllZero(nonce);
}

}  // namespace

// Checks only the length bounds and the prefix. UTF-8 validity is checked separately by the
// constructor and by decode.
bool isAdmissionHostIdentifier(std::string_view identifier) noexcept {
    return identifier.size() >= 5 &&
           identifier.size() <= QUICDirectAdmissionRequest::maximumHostIdentifierByteCount &&
           identifier.starts_with(ProtocolIdentifiers::Identity::hostIdentifierPrefix);
}

QUICDirectAdmissionRequest::QUICDirectAdmissionRequest(
    QUICDirectAdmissionKind kind, UUID requestIdentifier, std::vector<std::uint8_t> clientHandle,
    std::string expectedHostIdentifier, QUICEndpointRole endpointRole, std::vector<std::uint8_t> clientNonce,
    QUICSessionPolicy policy, std::vector<std::uint8_t> clientRequestProof)
    : kind_(kind),
      requestIdentifier_(requestIdentifier),
      clientHandle_(std::move(clientHandle)),
      expectedHostIdentifier_(std::move(expectedHostIdentifier)),
      endpointRole_(endpointRole),
      clientNonce_(std::move(clientNonce)),
      policy_(policy),
      clientRequestProof_(std::move(clientRequestProof)) {
    // Every broken rule reports invalidRecord: an all-zero request identifier, a wrong handle or
    // proof size, a bad host identifier or nonce, or an identity request that carries a policy.
    if (QUICHandshakeFieldRules::isAllZero(requestIdentifier_.bytes) ||
        clientHandle_.size() != handleByteCount || !isAdmissionHostIdentifier(expectedHostIdentifier_) ||
        !UTF8::isValid(expectedHostIdentifier_) || !isValidNonce(clientNonce_) ||
        (kind_ == QUICDirectAdmissionKind::identity && !policy_.isEmpty()) ||
        clientRequestProof_.size() != proofByteCount) {
        invalidRecord();
    }
}

QUICDirectAdmissionRequest QUICDirectAdmissionRequest::decode(const QUICDirectAdmissionHeader& header,
                                                              std::span<const std::uint8_t> body) {
    QUICDirectAdmissionKind kind;
    // The record kind decides the request kind before the body is read, so a header that is not a
    // request kind fails with unexpectedRecord even when its body is also bad.
    switch (header.recordKind()) {
        case QUICDirectAdmissionRecordKind::sessionRequest:
            kind = QUICDirectAdmissionKind::session;
            break;
        case QUICDirectAdmissionRecordKind::identityRequest:
            kind = QUICDirectAdmissionKind::identity;
            break;
        default:
            throw QUICDirectAdmissionError(Code::unexpectedRecord);
    }
    // The header's declared length must equal the bytes actually given, which catches truncated or
    // padded bodies.
    if (header.bodyByteCount() != body.size()) {
        invalidRecord();
    }
    ByteReader in(body, invalidRecord);
    const auto handle = in.readBytes(handleByteCount);
    const std::size_t hostIdentifierLength = in.readU8();
    // The length byte can claim up to 255 bytes; anything above 64 is rejected before those bytes
    // are read.
    if (hostIdentifierLength > maximumHostIdentifierByteCount) {
        invalidRecord();
    }
    const auto hostIdentifierBytes = in.readBytes(hostIdentifierLength);
    std::string hostIdentifier(hostIdentifierBytes.begin(), hostIdentifierBytes.end());
    // Only UTF-8 is checked here; the prefix and minimum length are left to the constructor below.
    if (!UTF8::isValid(hostIdentifier)) {
        invalidRecord();
    }
    const auto role = quicEndpointRole(in.readU8());
    if (!role) {
        invalidRecord();
    }
    const auto nonce = in.readBytes(QUICHandshakeFieldRules::nonceByteCount);
    const auto policy = QUICSessionPolicy::fromWireByte(in.readU8());
    if (!policy) {
        invalidRecord();
    }
    const auto proof = in.readBytes(proofByteCount);
    // Bytes left after the proof make the record invalid, so a body matches exactly one encoding.
    if (!in.atEnd()) {
        invalidRecord();
    }
    // Returning through the constructor applies the remaining rules, such as the all-zero checks
    // and the host identifier form.
    return QUICDirectAdmissionRequest(kind, header.requestIdentifier(), {handle.begin(), handle.end()},
                                      std::move(hostIdentifier), *role, {nonce.begin(), nonce.end()}, *policy,
                                      {proof.begin(), proof.end()});
}

std::vector<std::uint8_t> QUICDirectAdmissionRequest::encoded() const {
    // The capacity follows the body layout. For a 20-byte host identifier it is 32 + 1 + 20 + 1 +
    // 32 + 1 + 32 = 119.
    ByteWriter body(handleByteCount + 1 + expectedHostIdentifier_.size() + 1 + 32 + 1 + proofByteCount);
    body.writeBytes(clientHandle_);
    // The length fits one byte because the constructor limits the identifier to 64 bytes.
    body.writeU8(static_cast<std::uint8_t>(expectedHostIdentifier_.size()));
    body.writeText(expectedHostIdentifier_);
    body.writeU8(rawValue(endpointRole_));
    body.writeBytes(clientNonce_);
    body.writeU8(policy_.wireByte());
    body.writeBytes(clientRequestProof_);
    // The kind maps back to the record kind that decode turns into it, so a request survives an
    // encode and decode round trip.
    const QUICDirectAdmissionHeader header(kind_ == QUICDirectAdmissionKind::identity
                                               ? QUICDirectAdmissionRecordKind::identityRequest
                                               : QUICDirectAdmissionRecordKind::sessionRequest,
                                           requestIdentifier_, body.size());
    ByteWriter out(QUICDirectAdmissionHeader::byteCount + body.size());
    out.writeBytes(header.encoded());
    out.writeBytes(body.view());
    return std::move(out).take();
}

}  // namespace olvista
