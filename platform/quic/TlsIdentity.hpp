#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform {

// The server's TLS identity: a certificate (DER) and its private key (PKCS#8 or SEC1 DER), loaded
// once into GnuTLS credentials that every connection of a listener shares.
class TlsIdentity {
public:
    // Throws NetError{tls} when the certificate or key does not load or they do not match.
    static std::shared_ptr<const TlsIdentity> make(std::span<const std::uint8_t> certificateDer,
                                                   std::span<const std::uint8_t> privateKeyDer);
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    gnutls_certificate_credentials_t credentials() const { return credentials_; }
    const std::vector<std::uint8_t>& certificateDer() const { return certificate_; }

private:
    TlsIdentity() = default;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    std::vector<std::uint8_t> certificate_;
};

}  // namespace platform
