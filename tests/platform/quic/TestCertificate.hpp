/*
 * Makes a throwaway self-signed certificate for TLS tests. It has an ECDSA P-256 key, X.509
 * version 3, validity from a minute ago for one day and a SHA-256 signature. The certificate is
 * exported as DER together with an unencrypted PKCS#8 key and the certificate's SHA-256
 * fingerprint for pinning. Any GnuTLS failure throws a runtime_error naming the failed step.
 */
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::testing {

// A fresh self-signed P-256 certificate and its PKCS#8 key, both DER, made with GnuTLS.
struct Certificate {
    std::vector<std::uint8_t> der;
    std::vector<std::uint8_t> keyDer;
    // The digest covers the exact certificate DER bytes a peer receives, so it suits a SHA-256
    // pin.
    std::array<std::uint8_t, 32> sha256{};
};

inline Certificate makeCertificate(const char* commonName = "Brivon QUIC") {
    auto check = [](int rc, const char* what) {
        if (rc < 0) {
            throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
        }
    };
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    check(gnutls_x509_privkey_init(&key), "privkey_init");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
                                       0),
          "generate");
    check(gnutls_x509_crt_init(&crt), "crt_init");
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    const unsigned char serial[] = {0x01, 0x02, 0x03, 0x04};
    check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
    const std::time_t now = std::time(nullptr);
    // Starting 60 s in the past tolerates small clock differences between the two ends.
    check(gnutls_x509_crt_set_activation_time(crt, now - 60), "activation");
    // 86,400 s is one day.
    check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, commonName,
                                        std::strlen(commonName)),
          "dn");
    check(gnutls_x509_crt_set_key(crt, key), "set_key");
    // The certificate is signed by itself: issuer and subject are the same, and so is the key.
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");
    gnutls_datum_t der{};
    gnutls_datum_t keyDer{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), "export");
    // A null password with GNUTLS_PKCS_PLAIN exports the key unencrypted.
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &keyDer),
          "export key");
    Certificate certificate;
    certificate.der.assign(der.data, der.data + der.size);
    certificate.keyDer.assign(keyDer.data, keyDer.data + keyDer.size);
    gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, certificate.sha256.data());
    // export2 allocates with GnuTLS's allocator, so the buffers are released with gnutls_free once
    // copied.
    gnutls_free(der.data);
    gnutls_free(keyDer.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return certificate;
}

}  // namespace platform::testing
