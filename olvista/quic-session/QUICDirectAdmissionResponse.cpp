/*
 * Builds, validates, encodes and decodes the signed field blocks of grant and identity answers,
 * and reads the trailer that closes every answer body. Each constructor enforces the field rules.
 * Each decodeFields reads its fields in a fixed order from a shared reader and passes them to the
 * constructor. It leaves the reader just past the fields, where the trailer decoder picks up with
 * the signature and code and then requires the end of the body.
 */
#include "olvista/quic-session/QUICDirectAdmissionResponse.hpp"

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/quic-session/QUICDirectAdmissionError.hpp"
#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"

namespace olvista {
namespace {

constexpr std::size_t keyDigestByteCount = QUICHandshakeFieldRules::transportKeyDigestByteCount;
constexpr std::size_t nonceByteCount = QUICHandshakeFieldRules::nonceByteCount;

[[noreturn]] void invalidRecord() {
    throw QUICDirectAdmissionError(QUICDirectAdmissionError::Code::invalidRecord);
}

bool isValidNonce(std::span<const std::uint8_t> nonce) noexcept {
    return nonce.size() == nonceByteCount && !QUICHandshakeFieldRules::isAllZero(nonce);
}

// Copies the bytes into a vector so the decoded object owns its data.
std::vector<std::uint8_t> readVector(ByteReader& in, std::size_t count) {
    const auto bytes = in.readBytes(count);
    return {bytes.begin(), bytes.end()};
}

// Only the raw values 1 and 2 name a role; any other byte gives invalidRecord.
QUICEndpointRole readRole(ByteReader& in) {
    const auto role = quicEndpointRole(in.readU8());
    if (!role) {
        invalidRecord();
    }
    return *role;
}

}  // namespace

QUICDirectAdmissionGrant::QUICDirectAdmissionGrant(UUID sessionIdentifier, std::uint64_t listenerGeneration,
                                                   std::vector<std::uint8_t> transportPublicKeySHA256,
                                                   std::uint64_t transportKeyGeneration,
                                                   QUICEndpointRole endpointRole, QUICSessionPolicy policy,
                                                   std::vector<std::uint8_t> hostNonce)
    : sessionIdentifier_(sessionIdentifier),
      listenerGeneration_(listenerGeneration),
      transportPublicKeySHA256_(std::move(transportPublicKeySHA256)),
      transportKeyGeneration_(transportKeyGeneration),
      endpointRole_(endpointRole),
      policy_(policy),
      hostNonce_(std::move(hostNonce)) {
    // The rules reject an all-zero session identifier, a zero listener or key generation, a digest
    // of the wrong length, and an empty-sized or all-zero nonce. The policy is not checked here
    // beyond being a value that exists.
    if (QUICHandshakeFieldRules::isAllZero(sessionIdentifier_.bytes) || listenerGeneration_ == 0 ||
        transportPublicKeySHA256_.size() != keyDigestByteCount || transportKeyGeneration_ == 0 ||
        !isValidNonce(hostNonce_)) {
        invalidRecord();
    }
}

// The field order must stay identical to decodeFields, because the host signs these exact bytes
// and the reader rebuilds the fields from them.
std::vector<std::uint8_t> QUICDirectAdmissionGrant::encodedFields() const {
    ByteWriter out(fieldsByteCount);
    out.writeBytes(sessionIdentifier_.bytes);
    out.writeU64(listenerGeneration_);
    out.writeBytes(transportPublicKeySHA256_);
    out.writeU64(transportKeyGeneration_);
    out.writeU8(rawValue(endpointRole_));
    out.writeU8(policy_.wireByte());
    out.writeBytes(hostNonce_);
    return std::move(out).take();
}

// Does not check for the end of input: the trailer follows the fields in the same body and is read
// with the same reader.
QUICDirectAdmissionGrant QUICDirectAdmissionGrant::decodeFields(ByteReader& in) {
    const UUID sessionIdentifier = UUID::fromBytes(in.readBytes(UUID::byteCount).first<UUID::byteCount>());
    const std::uint64_t listenerGeneration = in.readU64();
    auto keyDigest = readVector(in, keyDigestByteCount);
    const std::uint64_t keyGeneration = in.readU64();
    const QUICEndpointRole role = readRole(in);
    // An unknown policy byte is rejected here, before the nonce is read.
    const auto policy = QUICSessionPolicy::fromWireByte(in.readU8());
    if (!policy) {
        invalidRecord();
    }
    auto nonce = readVector(in, nonceByteCount);
    return QUICDirectAdmissionGrant(sessionIdentifier, listenerGeneration, std::move(keyDigest),
                                    keyGeneration, role, *policy, std::move(nonce));
}

// An identity answer carries no session, listener generation or policy, so only the key digest,
// key generation and nonce are checked.
QUICDirectAdmissionIdentity::QUICDirectAdmissionIdentity(std::vector<std::uint8_t> transportPublicKeySHA256,
                                                         std::uint64_t transportKeyGeneration,
                                                         QUICEndpointRole endpointRole,
                                                         std::vector<std::uint8_t> hostNonce)
    : transportPublicKeySHA256_(std::move(transportPublicKeySHA256)),
      transportKeyGeneration_(transportKeyGeneration),
      endpointRole_(endpointRole),
      hostNonce_(std::move(hostNonce)) {
    if (transportPublicKeySHA256_.size() != keyDigestByteCount || transportKeyGeneration_ == 0 ||
        !isValidNonce(hostNonce_)) {
        invalidRecord();
    }
}

std::vector<std::uint8_t> QUICDirectAdmissionIdentity::encodedFields() const {
    ByteWriter out(fieldsByteCount);
    out.writeBytes(transportPublicKeySHA256_);
    out.writeU64(transportKeyGeneration_);
    out.writeU8(rawValue(endpointRole_));
    out.writeBytes(hostNonce_);
    return std::move(out).take();
}

// Reads in the same order that encodedFields writes: digest, generation, role, nonce.
QUICDirectAdmissionIdentity QUICDirectAdmissionIdentity::decodeFields(ByteReader& in) {
    auto keyDigest = readVector(in, keyDigestByteCount);
    const std::uint64_t keyGeneration = in.readU64();
    const QUICEndpointRole role = readRole(in);
    auto nonce = readVector(in, nonceByteCount);
    return QUICDirectAdmissionIdentity(std::move(keyDigest), keyGeneration, role, std::move(nonce));
}

QUICDirectAdmissionAnswerTrailer QUICDirectAdmissionAnswerTrailer::decode(ByteReader& in) {
    // The length byte is read first. For example, 72 means 72 signature bytes follow, then exactly
    // 32 code bytes. A length of 0 or above 80 is rejected, and so is any byte left over at the
    // end.
    const std::size_t signatureCount = in.readU8();
    if (signatureCount == 0 || signatureCount > maximumSignatureByteCount) {
        invalidRecord();
    }
    QUICDirectAdmissionAnswerTrailer trailer;
    trailer.signature = readVector(in, signatureCount);
    trailer.authenticationCode = readVector(in, codeByteCount);
    if (!in.atEnd()) {
        invalidRecord();
    }
    return trailer;
}

}  // namespace olvista
