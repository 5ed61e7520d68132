/*
 * Validates the handshake inputs, encodes them into one byte string kept in secret storage, and
 * hashes it with SHA-256. Every proof is built from that hash alone: a label plus the hash forms
 * the payload, which the host's identity key signs or which is keyed with HMAC-SHA256 under the
 * 32-byte pairing secret. The host completion payload also carries the client's code, so it can be
 * made only after the client code exists. Each verify function is noexcept and turns any size
 * mismatch or thrown exception into false.
 */
#include "olvista/quic-session/QUICSessionAuthentication.hpp"

#include <algorithm>

#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/quic-session/LabeledPayload.hpp"
#include "olvista/quic-session/QUICSessionAuthenticationError.hpp"
#include "platform/crypto/HmacSha256.hpp"
#include "platform/crypto/Sha256.hpp"

namespace olvista::QUICSessionAuthentication {
namespace {

using Code = QUICSessionAuthenticationError::Code;
namespace Labels = ProtocolIdentifiers::QUIC;

// Exact lengths the transcript constructor demands; each mismatch throws its own code.
constexpr std::size_t identifierByteCount = 47;
constexpr std::size_t hostPublicKeyByteCount = 65;
constexpr std::size_t nonceByteCount = 32;
constexpr std::size_t keyDigestByteCount = 32;

[[noreturn]] void fail(Code code) {
    throw QUICSessionAuthenticationError(code);
}

// Also true for an empty span, so callers check the length first; the nonce check does.
bool isAllZero(std::span<const std::uint8_t> bytes) noexcept {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

// A 4-byte length goes before each variable field so that neighbouring fields cannot run into each
// other; a 47-byte identifier writes 4 + 47 = 51 bytes.
void writePrefixed(ByteWriter& out, std::span<const std::uint8_t> bytes) {
    out.writeU32(static_cast<std::uint32_t>(bytes.size()));
    out.writeBytes(bytes);
}

// Only the 32-byte transcript hash follows the label, so the proof does not depend on the size of
// the raw encoding.
std::vector<std::uint8_t> proofPayload(std::string_view label, const Transcript& transcript) {
    return labeledPayload(label, {std::span<const std::uint8_t>(transcript.hash())});
}

// Adds the client's code after the hash, which ties the host's completion code to that one client
// code.
std::vector<std::uint8_t> completionPayload(const Transcript& transcript,
                                            std::span<const std::uint8_t> clientAuthenticationCode) {
    return labeledPayload(Labels::handshakeHostCompletionLabel,
                          {std::span<const std::uint8_t>(transcript.hash()), clientAuthenticationCode});
}

}  // namespace

Transcript::Transcript(std::uint16_t selectedVersion, const UUID& sessionIdentifier,
                       std::string_view clientIdentifier, std::string_view hostIdentifier,
                       std::span<const std::uint8_t> hostPublicKey,
                       std::span<const std::uint8_t> transportPublicKeySHA256,
                       std::uint64_t transportKeyGeneration, std::uint64_t listenerGeneration,
                       std::span<const std::uint8_t> clientNonce, std::span<const std::uint8_t> hostNonce,
                       std::span<const std::uint8_t> clientHello, std::span<const std::uint8_t> hostHello,
                       std::span<const std::uint8_t> exporter, QUICEndpointRole endpointRole) {
    // The version is checked first, so with several bad inputs unsupportedVersion wins.
    if (selectedVersion != Labels::version) {
        fail(Code::unsupportedVersion);
    }
    // Called here for its all-zero check, so invalidSessionIdentifier is the second failure in
    // order; the bytes are written into the encoding below.
    const auto context = exporterContext(sessionIdentifier);
    if (clientIdentifier.size() != identifierByteCount || !ClientIdentity::isValid(clientIdentifier)) {
        fail(Code::invalidClientIdentifier);
    }
    // Only the shapes are checked here; the key-to-identifier check runs last, after every cheaper
    // check.
    if (hostIdentifier.size() != identifierByteCount || hostPublicKey.size() != hostPublicKeyByteCount) {
        fail(Code::invalidHostIdentity);
    }
    // Both generations must be non-zero.
    if (transportPublicKeySHA256.size() != keyDigestByteCount || transportKeyGeneration == 0 ||
        listenerGeneration == 0) {
        fail(Code::invalidTransportBinding);
    }
    // The sizes are checked before the zero scan, so an empty nonce fails on its size.
    if (clientNonce.size() != nonceByteCount || hostNonce.size() != nonceByteCount ||
        isAllZero(clientNonce) || isAllZero(hostNonce)) {
        fail(Code::invalidNonce);
    }
    // Accepts 1 to 65,536 bytes; an empty hello fails too.
    const auto helloFits = [](std::span<const std::uint8_t> hello) {
        return !hello.empty() && hello.size() <= maximumHelloByteCount;
    };
    if (!helloFits(clientHello) || !helloFits(hostHello)) {
        fail(Code::invalidHello);
    }
    if (exporter.size() != exporterByteCount) {
        fail(Code::invalidExporter);
    }
    if (!HostPublicIdentity::isValid(hostIdentifier, hostPublicKey)) {
        fail(Code::invalidHostIdentity);
    }

    // A 4-byte length, the label and one role byte, added only for lockedAccess; any other role
    // adds nothing, and its transcript records no role.
    const std::size_t roleBytes = endpointRole == QUICEndpointRole::lockedAccess
                                      ? 4 + Labels::handshakeEndpointRoleLabel.size() + 1
                                      : 0;
    // Built straight into secret storage: the encoding holds the exporter.
    ByteWriter out(433 + roleBytes);
    // After the label come 398 fixed bytes: 1 + 2 + 16 + 51 + 51 + 69 + 32 + 8 + 8 + 32 × 5.
    out.writeText(Labels::handshakeTranscriptLabel);
    out.writeU8(0);
    out.writeU16(selectedVersion);
    out.writeBytes(context);
    writePrefixed(out, textBytes(clientIdentifier));
    writePrefixed(out, textBytes(hostIdentifier));
    writePrefixed(out, hostPublicKey);
    out.writeBytes(transportPublicKeySHA256);
    out.writeU64(transportKeyGeneration);
    out.writeU64(listenerGeneration);
    out.writeBytes(clientNonce);
    out.writeBytes(hostNonce);
    // Each hello enters as its SHA-256 digest, 32 bytes whatever its length.
    out.writeBytes(platform::Sha256::hash(clientHello));
    out.writeBytes(platform::Sha256::hash(hostHello));
    out.writeBytes(exporter);
    if (endpointRole == QUICEndpointRole::lockedAccess) {
        writePrefixed(out, textBytes(Labels::handshakeEndpointRoleLabel));
        out.writeU8(rawValue(endpointRole));
    }
    // The plain vector is copied into secret storage and then zeroed, so its buffer no longer
    // holds the exporter when it is freed.
    std::vector<std::uint8_t> plain = std::move(out).take();
    encodedBytes_ = platform::SecureBytes(plain);
    std::fill(plain.begin(), plain.end(), std::uint8_t{0});
    // Only this hash enters the proof payloads.
    hash_ = platform::Sha256::hash(encodedBytes_.view());
    // Kept so that verifyHostIdentity can check the signature without the caller passing the key
    // again.
    hostPublicKey_.assign(hostPublicKey.begin(), hostPublicKey.end());
}

// An explicit copy that duplicates the secret encoding, the hash and the key.
Transcript Transcript::copy() const {
    return Transcript(encodedBytes_.copy(), hash_, hostPublicKey_);
}

// Returns the identifier's bytes unchanged; only the all-zero identifier is rejected.
std::array<std::uint8_t, 16> exporterContext(const UUID& sessionIdentifier) {
    if (isAllZero(sessionIdentifier.bytes)) {
        fail(Code::invalidSessionIdentifier);
    }
    return sessionIdentifier.bytes;
}

platform::SecureBytes authenticationCode(std::span<const std::uint8_t> payload,
                                         std::span<const std::uint8_t> pairingSecret) {
    if (pairingSecret.size() != pairingSecretByteCount) {
        fail(Code::invalidPairingSecret);
    }
    auto code = platform::HmacSha256::compute(pairingSecret, payload);
    platform::SecureBytes result(code);
    // The plain HMAC result is zeroed once it has been copied into secret storage.
    std::fill(code.begin(), code.end(), std::uint8_t{0});
    return result;
}

bool isValidAuthenticationCode(std::span<const std::uint8_t> code, std::span<const std::uint8_t> payload,
                               std::span<const std::uint8_t> pairingSecret) noexcept {
    // Wrong lengths give false before any HMAC is computed.
    if (code.size() != codeByteCount || pairingSecret.size() != pairingSecretByteCount) {
        return false;
    }
    return platform::HmacSha256::verify(pairingSecret, payload, code);
}

std::vector<std::uint8_t> hostIdentityPayload(const Transcript& transcript) {
    return proofPayload(Labels::handshakeHostIdentityProofLabel, transcript);
}

bool verifyHostIdentity(std::span<const std::uint8_t> signature, const Transcript& transcript) noexcept {
    // Limits the size before the signature is parsed.
    if (signature.empty() || signature.size() > maximumSignatureByteCount) {
        return false;
    }
    // Building the payload may throw; catching here keeps the function noexcept and turns the
    // throw into false.
    try {
        return HostPublicIdentity::verify(signature, hostIdentityPayload(transcript),
                                          transcript.hostPublicKey());
    } catch (...) {
        return false;
    }
}

platform::SecureBytes hostSecretCode(const Transcript& transcript,
                                     std::span<const std::uint8_t> pairingSecret) {
    // Same transcript hash as the client code, but under the host-secret label.
    return authenticationCode(proofPayload(Labels::handshakeHostSecretProofLabel, transcript), pairingSecret);
}

bool verifyHostSecret(std::span<const std::uint8_t> code, const Transcript& transcript,
                      std::span<const std::uint8_t> pairingSecret) noexcept {
    // Any exception from building the payload becomes false.
    try {
        return isValidAuthenticationCode(
            code, proofPayload(Labels::handshakeHostSecretProofLabel, transcript), pairingSecret);
    } catch (...) {
        return false;
    }
}

platform::SecureBytes clientAuthenticationCode(const Transcript& transcript,
                                               std::span<const std::uint8_t> pairingSecret) {
    return authenticationCode(proofPayload(Labels::handshakeClientAuthenticationLabel, transcript),
                              pairingSecret);
}

bool verifyClientAuthentication(std::span<const std::uint8_t> code, const Transcript& transcript,
                                std::span<const std::uint8_t> pairingSecret) noexcept {
    try {
        return isValidAuthenticationCode(
            code, proofPayload(Labels::handshakeClientAuthenticationLabel, transcript), pairingSecret);
    } catch (...) {
        return false;
    }
}

platform::SecureBytes hostCompletionCode(const Transcript& transcript,
                                         std::span<const std::uint8_t> clientAuthenticationCode,
                                         std::span<const std::uint8_t> pairingSecret) {
    // Checked before the pairing secret, which authenticationCode checks, so
    // invalidAuthenticationCode comes first.
    if (clientAuthenticationCode.size() != codeByteCount) {
        fail(Code::invalidAuthenticationCode);
    }
    return authenticationCode(completionPayload(transcript, clientAuthenticationCode), pairingSecret);
}

bool verifyHostCompletion(std::span<const std::uint8_t> code, const Transcript& transcript,
                          std::span<const std::uint8_t> clientAuthenticationCode,
                          std::span<const std::uint8_t> pairingSecret) noexcept {
    // Rejects the wrong size before any payload is built.
    if (clientAuthenticationCode.size() != codeByteCount) {
        return false;
    }
    try {
        return isValidAuthenticationCode(code, completionPayload(transcript, clientAuthenticationCode),
                                         pairingSecret);
    } catch (...) {
        return false;
    }
}

}  // namespace olvista::QUICSessionAuthentication
