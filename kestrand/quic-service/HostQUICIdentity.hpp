#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrand/quic-service/HostQUICIdentityError.hpp"
#include "platform/crypto/P256SigningKey.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/quic/TlsIdentity.hpp"

namespace kestrand {

// When a key and a certificate are acceptable as the host's QUIC TLS identity, and the identity the
// listener presents. Times are seconds since 1970 ("now" may carry a fraction).
class HostQUICIdentity {
public:
    static constexpr std::int64_t certificateLifetimeSeconds = 31'536'000;
    static constexpr std::int64_t renewalWindowSeconds = 604'800;
    static constexpr std::size_t maximumCertificateSize = 16'384;

    struct Material {
        std::shared_ptr<const platform::TlsIdentity> securityIdentity;
        std::vector<std::uint8_t> certificateDER;
        platform::Sha256::Digest publicKeySHA256{};
        std::uint64_t transportKeyGeneration = 0;
        std::int64_t expiresAt = 0;
        // Keys never live in secure hardware on this platform.
        bool usesSecureEnclave = false;
    };

    struct CertificateInspection {
        platform::Sha256::Digest publicKeySHA256{};
        std::int64_t notValidBefore = 0;
        std::int64_t notValidAfter = 0;
        friend bool operator==(const CertificateInspection&, const CertificateInspection&) = default;
    };

    // The key from its stored PKCS#8 form; anything but a P-256 private key is invalidPrivateKey.
    static platform::P256SigningKey loadPrivateKey(std::span<const std::uint8_t> der);
    // The public key's uncompressed point.
    static platform::P256PublicKey::X963 validatePrivateKey(const platform::P256SigningKey& key);
    // A certificate from `now` (whole seconds, fraction dropped) for the certificate lifetime.
    static std::vector<std::uint8_t> makeCertificate(const platform::P256SigningKey& key, double now);
    static CertificateInspection inspectCertificate(std::span<const std::uint8_t> certificate,
                                                    const platform::P256SigningKey& key);
    static bool renewalIsDue(const CertificateInspection& inspection, double now);
    static Material makeMaterial(const platform::P256SigningKey& key,
                                 std::span<const std::uint8_t> certificate, double now,
                                 std::uint64_t generation);
};

}  // namespace kestrand
