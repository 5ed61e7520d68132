/*
 * Checks and builds the host's QUIC TLS identity from a P-256 key: loading the stored key, issuing
 * a certificate for it, checking a stored certificate against it, deciding renewal and assembling
 * the listener's Material. inspectCertificate is the shared gate: a size bound, validation by
 * QUICCertificate, and a match between the certificate's public key and the key's own point.
 * makeMaterial runs that gate and then requires now to fall inside the validity window. Failures
 * surface only as HostQUICIdentityError codes, with the crypto and network library errors
 * translated where those libraries are called.
 */
#include "kestrand/quic-service/HostQUICIdentity.hpp"

#include <cmath>

#include "kestrand/quic-service/QUICCertificate.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/network/NetError.hpp"

namespace kestrand {
namespace {

using Code = HostQUICIdentityError::Code;

}  // namespace

platform::P256SigningKey HostQUICIdentity::loadPrivateKey(std::span<const std::uint8_t> der) {
    try {
        return platform::P256SigningKey::fromDer(der);
    } catch (const platform::CryptoError&) {
        // Any parse failure of the key, whatever its cause, becomes the single invalidPrivateKey
        // case.
        throw HostQUICIdentityError(Code::invalidPrivateKey);
    }
}

platform::P256PublicKey::X963 HostQUICIdentity::validatePrivateKey(const platform::P256SigningKey& key) {
    return key.publicKey().x963();
}

std::vector<std::uint8_t> HostQUICIdentity::makeCertificate(const platform::P256SigningKey& key, double now) {
    // NaN, infinities and negative times are refused before the key is touched, so a bad clock
    // reports certificateNotYetValid rather than a key problem.
    if (!std::isfinite(now) || now < 0)
        throw HostQUICIdentityError(Code::certificateNotYetValid);
    (void)validatePrivateKey(key);
    // The int64 maximum is about 9.22e18, so refusing anything at or above 9.2e18 keeps the
    // truncation and the added one-year lifetime inside int64.
    if (now >= 9.2e18)
        throw HostQUICIdentityError(Code::invalidCertificate);
    // For example, now = 1000.9 gives notValidBefore 1000 and notValidAfter 1000 + 31,536,000.
    const auto notValidBefore = static_cast<std::int64_t>(std::trunc(now));
    return QUICCertificate::make(key, notValidBefore, notValidBefore + certificateLifetimeSeconds);
}

HostQUICIdentity::CertificateInspection HostQUICIdentity::inspectCertificate(
    std::span<const std::uint8_t> certificate, const platform::P256SigningKey& key) {
    if (certificate.empty() || certificate.size() > maximumCertificateSize) {
        throw HostQUICIdentityError(Code::invalidCertificate);
    }
    const auto contents = QUICCertificate::validate(certificate);
    // A certificate that parses but carries another key's point is treated like a malformed one.
    if (contents.publicKey != validatePrivateKey(key))
        throw HostQUICIdentityError(Code::invalidCertificate);
    return {contents.publicKeySHA256, contents.notValidBefore, contents.notValidAfter};
}

bool HostQUICIdentity::renewalIsDue(const CertificateInspection& inspection, double now) {
    // A time before the certificate starts, or one that is not finite, throws instead of answering
    // false.
    if (!std::isfinite(now) || now < static_cast<double>(inspection.notValidBefore)) {
        throw HostQUICIdentityError(Code::certificateNotYetValid);
    }
    // Renewal starts in the last 604,800 seconds: with notValidAfter = 31,536,000 it is due from
    // now = 30,931,200 on, including the exact boundary.
    return static_cast<double>(inspection.notValidAfter) - now <= static_cast<double>(renewalWindowSeconds);
}

HostQUICIdentity::Material HostQUICIdentity::makeMaterial(const platform::P256SigningKey& key,
                                                          std::span<const std::uint8_t> certificate,
                                                          double now, std::uint64_t generation) {
    // Generation zero is reserved as "no binding" and is refused before the certificate is
    // inspected.
    if (generation == 0)
        throw HostQUICIdentityError(Code::invalidTransportBinding);
    const auto inspection = inspectCertificate(certificate, key);
    // The window is half-open: now equal to notValidAfter is already unavailable, and a NaN now
    // fails both comparisons.
    if (!(now >= static_cast<double>(inspection.notValidBefore) &&
          now < static_cast<double>(inspection.notValidAfter))) {
        throw HostQUICIdentityError(Code::identityUnavailable);
    }
    Material material;
    try {
        const auto pkcs8 = key.pkcs8Der();
        // The TLS identity is built from the certificate and the key's PKCS#8 DER; a network-layer
        // failure here is reported as identityUnavailable.
        material.securityIdentity = platform::TlsIdentity::make(certificate, pkcs8.view());
    } catch (const platform::NetError&) {
        throw HostQUICIdentityError(Code::identityUnavailable);
    }
    material.certificateDER.assign(certificate.begin(), certificate.end());
    material.publicKeySHA256 = inspection.publicKeySHA256;
    material.transportKeyGeneration = generation;
    material.expiresAt = inspection.notValidAfter;
    material.usesSecureEnclave = false;
    return material;
}

}  // namespace kestrand
