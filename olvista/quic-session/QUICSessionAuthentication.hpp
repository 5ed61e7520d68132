#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICEndpointRole.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The cryptography of the session handshake: the transcript both sides hash, and the signature and
// three codes that prove the host's identity key and each side's pairing secret over it.
namespace QUICSessionAuthentication {

inline constexpr std::size_t exporterByteCount = 32;
inline constexpr std::size_t maximumHelloByteCount = 65'536;
inline constexpr std::size_t codeByteCount = 32;
inline constexpr std::size_t pairingSecretByteCount = 32;
inline constexpr std::size_t maximumSignatureByteCount = 80;

// Everything both sides agreed on, bound to this TLS connection by the exporter secret. Only its
// hash enters the proofs. The encoding contains the exporter secret, so it is held as a secret and
// never copied implicitly.
class Transcript {
public:
    // Checks in this order and throws QUICSessionAuthenticationError: version 1
    // (unsupportedVersion); a non-zero session identifier (invalidSessionIdentifier); a 47-byte
    // client identifier (invalidClientIdentifier); a 47-byte host identifier and a 65-byte key
    // (invalidHostIdentity); a 32-byte key digest and non-zero generations
    // (invalidTransportBinding); 32-byte nonces, then neither all zero (invalidNonce); hellos of
    // 1...65,536 bytes (invalidHello); a 32-byte exporter (invalidExporter); the identifier
    // derived from the key (invalidHostIdentity).
    Transcript(std::uint16_t selectedVersion, const UUID& sessionIdentifier,
               std::string_view clientIdentifier, std::string_view hostIdentifier,
               std::span<const std::uint8_t> hostPublicKey,
               std::span<const std::uint8_t> transportPublicKeySHA256, std::uint64_t transportKeyGeneration,
               std::uint64_t listenerGeneration, std::span<const std::uint8_t> clientNonce,
               std::span<const std::uint8_t> hostNonce, std::span<const std::uint8_t> clientHello,
               std::span<const std::uint8_t> hostHello, std::span<const std::uint8_t> exporter,
               QUICEndpointRole endpointRole);

    Transcript(Transcript&&) noexcept = default;
    Transcript& operator=(Transcript&&) noexcept = default;
    Transcript copy() const;

    std::span<const std::uint8_t> encodedBytes() const noexcept { return encodedBytes_.view(); }
    const std::array<std::uint8_t, 32>& hash() const noexcept { return hash_; }
    const std::vector<std::uint8_t>& hostPublicKey() const noexcept { return hostPublicKey_; }

    friend bool operator==(const Transcript& left, const Transcript& right) noexcept {
        return left.encodedBytes_ == right.encodedBytes_ && left.hash_ == right.hash_ &&
               left.hostPublicKey_ == right.hostPublicKey_;
    }

private:
    Transcript(platform::SecureBytes encodedBytes, std::array<std::uint8_t, 32> hash,
               std::vector<std::uint8_t> hostPublicKey)
        : encodedBytes_(std::move(encodedBytes)), hash_(hash), hostPublicKey_(std::move(hostPublicKey)) {}

    platform::SecureBytes encodedBytes_;
    std::array<std::uint8_t, 32> hash_{};
    std::vector<std::uint8_t> hostPublicKey_;
};

// The session identifier's 16 bytes, the context of the TLS exporter; invalidSessionIdentifier for
// the all-zero identifier.
std::array<std::uint8_t, 16> exporterContext(const UUID& sessionIdentifier);

// HMAC-SHA256 of the payload under a 32-byte pairing secret; invalidPairingSecret for any other
// key length.
platform::SecureBytes authenticationCode(std::span<const std::uint8_t> payload,
                                         std::span<const std::uint8_t> pairingSecret);
// Constant-time check of a code; false for a code or key that is not 32 bytes.
bool isValidAuthenticationCode(std::span<const std::uint8_t> code, std::span<const std::uint8_t> payload,
                               std::span<const std::uint8_t> pairingSecret) noexcept;

// What the host's identity key signs.
std::vector<std::uint8_t> hostIdentityPayload(const Transcript& transcript);
// False for an empty or over-long signature without parsing it; otherwise the P-256 check.
bool verifyHostIdentity(std::span<const std::uint8_t> signature, const Transcript& transcript) noexcept;

platform::SecureBytes hostSecretCode(const Transcript& transcript,
                                     std::span<const std::uint8_t> pairingSecret);
bool verifyHostSecret(std::span<const std::uint8_t> code, const Transcript& transcript,
                      std::span<const std::uint8_t> pairingSecret) noexcept;

platform::SecureBytes clientAuthenticationCode(const Transcript& transcript,
                                               std::span<const std::uint8_t> pairingSecret);
bool verifyClientAuthentication(std::span<const std::uint8_t> code, const Transcript& transcript,
                                std::span<const std::uint8_t> pairingSecret) noexcept;

// invalidAuthenticationCode for a client code that is not 32 bytes (checked first), then
// invalidPairingSecret.
platform::SecureBytes hostCompletionCode(const Transcript& transcript,
                                         std::span<const std::uint8_t> clientAuthenticationCode,
                                         std::span<const std::uint8_t> pairingSecret);
bool verifyHostCompletion(std::span<const std::uint8_t> code, const Transcript& transcript,
                          std::span<const std::uint8_t> clientAuthenticationCode,
                          std::span<const std::uint8_t> pairingSecret) noexcept;

}  // namespace QUICSessionAuthentication

}  // namespace olvista
