#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "olvista/core/Error.hpp"
#include "platform/crypto/P256PublicKey.hpp"
#include "platform/crypto/P256SigningKey.hpp"
#include "platform/crypto/Sha256.hpp"

namespace kestrand {

// A certificate that is not the host's fixed profile, or that cannot be made or checked.
struct QUICCertificateProfileError : olvista::Error {
    enum class Code { invalidCertificate };
    explicit QUICCertificateProfileError(Code code = Code::invalidCertificate)
        : Error("The QUIC certificate does not match the host certificate profile."), code(code) {}
    Code code;
};

// The host's self-signed X.509 v3 certificate for its P-256 QUIC identity key. The writer builds
// it with libcrypto's X509 API; the check reads it with the strict DER reader and accepts it only
// when every element except serial, validity, key and signature is byte for byte what the writer
// produces. Times are whole seconds since 1970.
class QUICCertificate {
public:
    static constexpr char commonName[] = "Brivon QUIC";
    static constexpr char dnsName[] = "quic.brivon.local";
    static constexpr std::int64_t maximumLifetimeSeconds = 31'536'000;

    struct Contents {
        platform::P256PublicKey::X963 publicKey{};
        platform::Sha256::Digest publicKeySHA256{};
        std::int64_t notValidBefore = 0;
        std::int64_t notValidAfter = 0;
        friend bool operator==(const Contents&, const Contents&) = default;
    };

    // The DER certificate for `key`, valid between the two times (not checked here: the check
    // does that). Throws QUICCertificateProfileError for a time the encoding cannot hold.
    static std::vector<std::uint8_t> make(const platform::P256SigningKey& key, std::int64_t notValidBefore,
                                          std::int64_t notValidAfter);

    // Parses and checks a certificate. Throws DERReaderError for malformed DER (passed through
    // unchanged) and QUICCertificateProfileError for anything outside the profile.
    static Contents validate(std::span<const std::uint8_t> der);

    // The fixed elements, exactly as the writer encodes them.
    static std::span<const std::uint8_t> expectedName();
    static std::span<const std::uint8_t> expectedSignatureAlgorithm();
    static std::span<const std::uint8_t> expectedPublicKeyAlgorithm();
    static std::span<const std::uint8_t> expectedExtensions();
    // The DER SubjectPublicKeyInfo of a P-256 key.
    static std::vector<std::uint8_t> subjectPublicKeyInfo(const platform::P256PublicKey& key);
};

}  // namespace kestrand
