/*
 * Loads a server certificate and its private key from DER into GnuTLS certificate credentials, and
 * also keeps the certificate bytes. Builds peer verifiers that accept a certificate only when its
 * SHA-256 digest equals a pinned one.
 */
#include "platform/quic/TlsIdentity.hpp"

#include <gnutls/crypto.h>

#include <cstring>

#include "platform/network/NetError.hpp"
#include "platform/quic/QuicOptions.hpp"

namespace platform {

std::shared_ptr<const TlsIdentity> TlsIdentity::make(std::span<const std::uint8_t> certificateDer,
                                                     std::span<const std::uint8_t> privateKeyDer) {
    // Owned by the shared_ptr before any GnuTLS call, so if a throw follows, the destructor frees
    // whatever credentials were already allocated.
    std::shared_ptr<TlsIdentity> identity(new TlsIdentity());
    if (int rc = gnutls_certificate_allocate_credentials(&identity->credentials_); rc != 0) {
        throw NetError(NetError::Domain::tls, rc, gnutls_strerror(rc));
    }
    // The const_cast is needed only because gnutls_datum_t holds a non-const pointer.
    gnutls_datum_t cert{const_cast<unsigned char*>(certificateDer.data()),
                        static_cast<unsigned>(certificateDer.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(privateKeyDer.data()),
                       static_cast<unsigned>(privateKeyDer.size())};
    // Only a negative result means failure; success may return a non-negative value, which is not
    // needed here.
    if (int rc = gnutls_certificate_set_x509_key_mem2(identity->credentials_, &cert, &key,
                                                      GNUTLS_X509_FMT_DER, nullptr, 0);
        rc < 0) {
        throw NetError(NetError::Domain::tls, rc, gnutls_strerror(rc));
    }
    // The DER is kept as given, so certificateDer() returns exactly the bytes that were loaded.
    identity->certificate_.assign(certificateDer.begin(), certificateDer.end());
    return identity;
}

TlsIdentity::~TlsIdentity() {
    if (credentials_ != nullptr) {
        gnutls_certificate_free_credentials(credentials_);
    }
}

std::function<bool(std::span<const std::uint8_t>)> pinCertificateSha256(std::array<std::uint8_t, 32> digest) {
    return [digest](std::span<const std::uint8_t> der) {
        std::array<std::uint8_t, 32> actual{};
        // If hashing fails, the certificate is rejected instead of being compared against an
        // unfilled digest.
        if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), actual.data()) != 0) {
            return false;
        }
        // gnutls_memcmp compares all 32 bytes in constant time.
        return gnutls_memcmp(actual.data(), digest.data(), actual.size()) == 0;
    };
}

}  // namespace platform
