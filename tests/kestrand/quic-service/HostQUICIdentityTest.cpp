/*
 * Tests HostQUICIdentity's static helpers for a host P-256 key: certificate creation and
 * inspection, the renewal window, private key loading and identity material assembly. It also
 * checks HostQUICIdentityError's texts and equality. Times are seconds passed as doubles. Each
 * refusal is checked through expectIdentityError, which fails when nothing is thrown and compares
 * the error code otherwise.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cmath>

#include "kestrand/quic-service/HostQUICIdentity.hpp"
#include "kestrand/quic-service/QUICCertificate.hpp"

namespace kestrand {
namespace {

using Code = HostQUICIdentityError::Code;

// Only HostQUICIdentityError is caught; any other exception escapes to gtest and fails the test.
template <typename F>
void expectIdentityError(F&& f, Code code) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const HostQUICIdentityError& error) {
        EXPECT_EQ(error.code, code) << error.what();
    }
}

// DER-encodes a key as PKCS#8. It frees the intermediate info, the OpenSSL buffer and the key
// itself, so it takes ownership of key.
std::vector<std::uint8_t> pkcs8Of(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    std::vector<std::uint8_t> bytes(out, out + length);
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(key);
    return bytes;
}

class HostQUICIdentityTest : public ::testing::Test {
protected:
    // Each test gets its own generated key.
    platform::P256SigningKey key = platform::P256SigningKey::generate();
};

// The fractional .9 s is dropped, so validity starts at the whole second. It lasts 31'536'000 s,
// which is 365 days of 86'400 s.
TEST_F(HostQUICIdentityTest, certificateStartsAtTheWholeSecondAndLastsAYear) {
    const double noon = 1'765'540'800.9;  // 12:00:00.900
    const auto certificate = HostQUICIdentity::makeCertificate(key, noon);
    const auto inspection = HostQUICIdentity::inspectCertificate(certificate, key);
    EXPECT_EQ(inspection.notValidBefore, 1'765'540'800);
    EXPECT_EQ(inspection.notValidAfter, 1'765'540'800 + 31'536'000);
}

TEST_F(HostQUICIdentityTest, nowBeforeNineteenSeventyOrNotFiniteIsNotYetValid) {
    // A negative time and NaN are both refused as not yet valid.
    expectIdentityError([&] { HostQUICIdentity::makeCertificate(key, -1); }, Code::certificateNotYetValid);
    expectIdentityError([&] { HostQUICIdentity::makeCertificate(key, std::nan("")); },
                        Code::certificateNotYetValid);
}

// Renewal is due from 604'800 s (7 days) before the end. At 604'801 s before it is not due,
// exactly at 604'800 s before and after the end it is, and a time before notValidBefore throws.
TEST_F(HostQUICIdentityTest, renewalIsDueWithinTheLastSevenDays) {
    const HostQUICIdentity::CertificateInspection inspection{{}, 1'000'000, 1'000'000 + 31'536'000};
    const double end = 1'000'000 + 31'536'000;
    EXPECT_FALSE(HostQUICIdentity::renewalIsDue(inspection, end - 604'801));
    EXPECT_TRUE(HostQUICIdentity::renewalIsDue(inspection, end - 604'800));
    EXPECT_TRUE(HostQUICIdentity::renewalIsDue(inspection, end + 1));
    expectIdentityError([&] { HostQUICIdentity::renewalIsDue(inspection, 999'999); },
                        Code::certificateNotYetValid);
}

// A P-384 key, a 2048-bit RSA key and a bare public point are all refused. Only the P-256 PKCS#8
// loads, and it yields the same public key.
TEST_F(HostQUICIdentityTest, keysOtherThanP256PrivateKeysAreInvalid) {
    const std::vector<std::uint8_t> p384 = pkcs8Of(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    const std::vector<std::uint8_t> rsa = pkcs8Of(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    const auto point = key.publicKey().x963();
    for (const auto& der : {p384, rsa, std::vector<std::uint8_t>(point.begin(), point.end())}) {
        expectIdentityError([&] { HostQUICIdentity::loadPrivateKey(der); }, Code::invalidPrivateKey);
    }
    const auto pkcs8 = key.pkcs8Der();
    EXPECT_EQ(HostQUICIdentity::loadPrivateKey(pkcs8.view()).publicKey(), key.publicKey());
}

// A certificate checked against another key is invalid, as is an empty buffer. So is a 16'385-byte
// buffer, one byte more than 16'384.
TEST_F(HostQUICIdentityTest, certificateOfAnotherKeyOrOfAWrongSizeIsInvalid) {
    const auto certificate = HostQUICIdentity::makeCertificate(key, 1'700'000'000);
    const auto other = platform::P256SigningKey::generate();
    expectIdentityError([&] { HostQUICIdentity::inspectCertificate(certificate, other); },
                        Code::invalidCertificate);
    expectIdentityError([&] { HostQUICIdentity::inspectCertificate({}, key); }, Code::invalidCertificate);
    const std::vector<std::uint8_t> huge(16'385, 0x30);
    expectIdentityError([&] { HostQUICIdentity::inspectCertificate(huge, key); }, Code::invalidCertificate);
}

// Key generation 0 is an invalid binding. The material is unavailable exactly at the end and half
// a second before the start. At the start with generation 7, it carries the end time, the
// certificate, no secure enclave and the key hash QUICCertificate::validate reports.
TEST_F(HostQUICIdentityTest, materialIsUsableFromTheStartUntilJustBeforeTheEnd) {
    const auto certificate = HostQUICIdentity::makeCertificate(key, 1'700'000'000);
    expectIdentityError([&] { HostQUICIdentity::makeMaterial(key, certificate, 1'700'000'000, 0); },
                        Code::invalidTransportBinding);
    expectIdentityError(
        [&] { HostQUICIdentity::makeMaterial(key, certificate, 1'700'000'000 + 31'536'000, 7); },
        Code::identityUnavailable);
    expectIdentityError([&] { HostQUICIdentity::makeMaterial(key, certificate, 1'699'999'999.5, 7); },
                        Code::identityUnavailable);
    const auto material = HostQUICIdentity::makeMaterial(key, certificate, 1'700'000'000, 7);
    EXPECT_EQ(material.transportKeyGeneration, 7u);
    EXPECT_EQ(material.expiresAt, 1'700'000'000 + 31'536'000);
    EXPECT_EQ(material.certificateDER, certificate);
    EXPECT_FALSE(material.usesSecureEnclave);
    ASSERT_NE(material.securityIdentity, nullptr);
    EXPECT_EQ(material.publicKeySHA256, QUICCertificate::validate(certificate).publicKeySHA256);
}

// Each code has a fixed message whatever status accompanies it. Equality compares the status too,
// so 5 and 6 differ.
TEST_F(HostQUICIdentityTest, errorsCarryTheirTexts) {
    EXPECT_STREQ(HostQUICIdentityError(Code::unexpectedStatus, -99'999).what(),
                 "The QUIC identity could not be accessed.");
    EXPECT_STREQ(HostQUICIdentityError(Code::missingPrivateKey).what(), "The QUIC identity key is missing.");
    EXPECT_STREQ(HostQUICIdentityError(Code::invalidTransportBinding).what(),
                 "The QUIC identity binding is invalid.");
    EXPECT_EQ(HostQUICIdentityError(Code::unexpectedStatus, 5),
              HostQUICIdentityError(Code::unexpectedStatus, 5));
    EXPECT_FALSE(HostQUICIdentityError(Code::unexpectedStatus, 5) ==
                 HostQUICIdentityError(Code::unexpectedStatus, 6));
}

}  // namespace
}  // namespace kestrand
