/*
 * Checks the self-signed QUIC certificate writer and its profile validator. make produces DER for
 * a P-256 key. validate parses it with DERReader, enforces a fixed profile, and returns the key,
 * the validity times and the SHA-256 of the subject public key info. Parts assembles the same
 * certificate element by element, so one element at a time can be mutated and re-signed; each
 * mutation expects either a reader error or a profile error. Further tests flip single bytes, swap
 * keys, truncate input, and cross-check the result with libcrypto and TlsIdentity.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <memory>

#include "kestrand/quic-service/DERReader.hpp"
#include "kestrand/quic-service/QUICCertificate.hpp"
#include "platform/quic/TlsIdentity.hpp"
#include "tests/support/Hex.hpp"

namespace kestrand {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::fromHex;

// Encodes a DER TLV. Lengths below 0x80 use the short form; below 0x100 they use 0x81 plus one
// byte; otherwise 0x82 plus two big-endian bytes. For example, 200 content bytes give the
// identifier, 0x81, 0xC8.
Bytes tlv(std::uint8_t identifier, const Bytes& content) {
    Bytes out{identifier};
    if (content.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else if (content.size() < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(content.size())});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(content.size() >> 8),
                               static_cast<std::uint8_t>(content.size())});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Joins the parts in order into one byte vector.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Wraps an extension as a SEQUENCE of OID, optional critical BOOLEAN and OCTET STRING (tag 0x04)
// value; an empty criticalHex omits the BOOLEAN.
Bytes extension(const std::string& oidHex, const std::string& criticalHex, const std::string& valueHex) {
    return tlv(0x30, concat({fromHex(oidHex), fromHex(criticalHex), tlv(0x04, fromHex(valueHex))}));
}

// A certificate assembled element by element and signed with the key, so that a mutation of one
// element is refused by the profile check and not merely by the signature.
struct Parts {
    Bytes version = fromHex("A003020102");
    Bytes serial = fromHex("020101");
    Bytes algorithm = fromHex("300A06082A8648CE3D040302");
    Bytes issuer = fromHex("30163114301206035504030C0B427269766F6E2051554943");
    // Two UTCTime values (tag 0x17) given as ASCII digits, with notBefore earlier than notAfter.
    Bytes validity = tlv(
        0x30, concat({tlv(0x17, Bytes{'2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
                      tlv(0x17, Bytes{'2', '7', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'})}));
    // Self-signed, so the subject starts equal to the issuer; mutations change one or both.
    Bytes subject = issuer;
    Bytes keyAlgorithm = fromHex("301306072A8648CE3D020106082A8648CE3D030107");
    Bytes basicConstraints = extension("0603551D13", "0101FF", "3000");
    Bytes keyUsage = extension("0603551D0F", "0101FF", "03020780");
    Bytes extKeyUsage = extension("0603551D25", "", "300A06082B06010505070301");
    Bytes subjectAltName = extension("0603551D11", "", "30138211717569632E627269766F6E2E6C6F63616C");
    // When set, replaces the whole [3] extensions element (tag 0xA3); an empty vector drops it
    // entirely.
    std::optional<Bytes> extensionsOverride;
    // Kept apart from the TBS algorithm so a mismatch between the two can be tested.
    Bytes outerAlgorithm = algorithm;
    // Bytes appended inside the outer SEQUENCE after the signature.
    Bytes trailing;

    // The public key BIT STRING is a 0x00 unused-bits byte followed by the x963 point. The TBS
    // bytes, mutations included, are signed by the key, so the signature stays valid and refusal
    // must come from the parse or the profile. The signature is wrapped the same way as the key,
    // with a leading 0x00.
    Bytes build(const platform::P256SigningKey& key) const {
        const auto point = key.publicKey().x963();
        Bytes bits{0x00};
        bits.insert(bits.end(), point.begin(), point.end());
        const Bytes keyInfo = tlv(0x30, concat({keyAlgorithm, tlv(0x03, bits)}));
        const Bytes extensions = extensionsOverride.value_or(
            tlv(0xA3, tlv(0x30, concat({basicConstraints, keyUsage, extKeyUsage, subjectAltName}))));
        const Bytes tbs =
            tlv(0x30, concat({version, serial, algorithm, issuer, validity, subject, keyInfo, extensions}));
        Bytes signature{0x00};
        const auto der = key.sign(tbs);
        signature.insert(signature.end(), der.begin(), der.end());
        return tlv(0x30, concat({tbs, outerAlgorithm, tlv(0x03, signature), trailing}));
    }
};

struct Mutation {
    const char* name;
    std::function<void(Parts&)> apply;
    // True when DERReader itself rejects the bytes, false when parsing succeeds and the profile
    // check refuses them.
    bool readerError;
};

class QUICCertificateTest : public ::testing::Test {
protected:
    // A fresh key for each test.
    platform::P256SigningKey key = platform::P256SigningKey::generate();
};

TEST_F(QUICCertificateTest, madeCertificateHasTheProfileAndItsKey) {
    // A 365-day validity; the reported digest must equal SHA-256 of the key's
    // subjectPublicKeyInfo.
    const auto der = QUICCertificate::make(key, 1'700'000'000, 1'700'000'000 + 31'536'000);
    const auto contents = QUICCertificate::validate(der);
    EXPECT_EQ(contents.publicKey, key.publicKey().x963());
    EXPECT_EQ(contents.notValidBefore, 1'700'000'000);
    EXPECT_EQ(contents.notValidAfter, 1'700'000'000 + 31'536'000);
    EXPECT_EQ(contents.publicKeySHA256,
              platform::Sha256::hash(QUICCertificate::subjectPublicKeyInfo(key.publicKey())));
    // The hand-assembled certificate with the same fields passes too: the writer and the check agree
    // on every fixed byte.
    EXPECT_NO_THROW(QUICCertificate::validate(Parts{}.build(key)));
}

// Each case sits just inside or just outside the UTCTime two-digit-year window. Tag 23 is UTCTime
// and 24 is GeneralizedTime, and -1 checks a time one second before the epoch.
TEST_F(QUICCertificateTest, timesRoundTripAcrossTheEncodingBoundaries) {
    struct Case {
        const char* name;
        std::int64_t notValidBefore;
        std::uint8_t tag;
    };
    const Case cases[] = {
        {"1949-12-31T23:59:59", -631'152'001, 24},
        {"1950-01-01T00:00:00", -631'152'000, 23},
        {"1969-12-31T23:59:59", -1, 23},
        {"2049-12-31T23:59:59", 2'524'607'999, 23},
        {"2050-01-01T00:00:00", 2'524'608'000, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto der = QUICCertificate::make(key, c.notValidBefore, c.notValidBefore + 1);
        const auto contents = QUICCertificate::validate(der);
        EXPECT_EQ(contents.notValidBefore, c.notValidBefore);
        EXPECT_EQ(contents.notValidAfter, c.notValidBefore + 1);
        // Find the validity's first time and check the chosen encoding.
        const auto root = DERReader::parseRoot(der);
        // The TBS is the root's first child. Validity is its fifth child, index 4, after version,
        // serial, algorithm and issuer, since made certificates carry an explicit version.
        const auto tbs = DERReader::children(root)[0];
        const auto validity = DERReader::children(tbs)[4];
        EXPECT_EQ(DERReader::children(validity)[0].tagNumber, c.tag);
    }
}

// Day counts are relative to the epoch, so the day before it maps to -1 and converts back.
TEST_F(QUICCertificateTest, civilDatesMatchKnownDays) {
    EXPECT_EQ(DERReader::daysFromCivil(1970, 1, 1), 0);
    EXPECT_EQ(DERReader::daysFromCivil(2000, 3, 1), 11'017);
    EXPECT_EQ(DERReader::daysFromCivil(1969, 12, 31), -1);
    const auto date = DERReader::civilFromDays(-1);
    EXPECT_EQ(date.year, 1969);
    EXPECT_EQ(date.month, 12u);
    EXPECT_EQ(date.day, 31u);
}

TEST_F(QUICCertificateTest, mutationsOfTheProfileAreRefused) {
    // Only the explicit version 0 and the trailing element are refused by the reader; every other
    // mutation parses and is refused by the profile check.
    const Mutation mutations[] = {
        {"version 1 (absent)", [](Parts& p) { p.version.clear(); }, false},
        {"explicit version 0", [](Parts& p) { p.version = fromHex("A003020100"); }, true},
        {"version 2 (v2)", [](Parts& p) { p.version = fromHex("A003020101"); }, false},
        {"NULL parameters in the signature algorithm",
         [](Parts& p) { p.algorithm = fromHex("300C06082A8648CE3D0403020500"); }, false},
        {"NULL parameters in the outer algorithm",
         [](Parts& p) { p.outerAlgorithm = fromHex("300C06082A8648CE3D0403020500"); }, false},
        {"ecdsa-with-SHA384",
         [](Parts& p) { p.algorithm = p.outerAlgorithm = fromHex("300A06082A8648CE3D040303"); }, false},
        {"common name as PrintableString",
         [](Parts& p) { p.subject = p.issuer = fromHex("30163114301206035504031304427269766F6E2051554943"); },
         false},
        {"another common name",
         [](Parts& p) { p.subject = p.issuer = fromHex("30163114301206035504030C0B427269766F6E2051554944"); },
         false},
        {"issuer differs from subject",
         [](Parts& p) { p.issuer = fromHex("30163114301206035504030C0B427269766F6E2051554944"); }, false},
        {"key on another curve",
         [](Parts& p) { p.keyAlgorithm = fromHex("301006072A8648CE3D020106052B81040022"); }, false},
        {"extensions in another order", [](Parts& p) { std::swap(p.basicConstraints, p.keyUsage); }, false},
        {"basic constraints not critical",
         [](Parts& p) { p.basicConstraints = extension("0603551D13", "", "3000"); }, false},
        {"extended key usage with explicit FALSE",
         [](Parts& p) { p.extKeyUsage = extension("0603551D25", "010100", "300A06082B06010505070301"); },
         false},
        {"key usage with keyCertSign",
         [](Parts& p) { p.keyUsage = extension("0603551D0F", "0101FF", "03020284"); }, false},
        {"basic constraints with cA",
         [](Parts& p) { p.basicConstraints = extension("0603551D13", "0101FF", "30030101FF"); }, false},
        {"another DNS name",
         [](Parts& p) { p.subjectAltName = extension("0603551D11", "", "300782056F746865722E"); }, false},
        {"no extensions", [](Parts& p) { p.extensionsOverride = Bytes{}; }, false},
        {"validity reversed",
         [](Parts& p) {
             p.validity = tlv(
                 0x30,
                 concat({tlv(0x17, Bytes{'2', '7', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
                         tlv(0x17, Bytes{'2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'})}));
         },
         false},
        {"validity longer than 365 days",
         [](Parts& p) {
             p.validity = tlv(
                 0x30,
                 concat({tlv(0x17, Bytes{'2', '4', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
                         tlv(0x17, Bytes{'2', '5', '0', '1', '0', '1', '0', '0', '0', '0', '0', '1', 'Z'})}));
         },
         false},
        {"validity time as an INTEGER",
         [](Parts& p) {
             p.validity = tlv(0x30, concat({fromHex("020101"), fromHex("020102")}));
         },
         false},
        {"element after the signature", [](Parts& p) { p.trailing = fromHex("0500"); }, true},
    };
    for (const auto& mutation : mutations) {
        SCOPED_TRACE(mutation.name);
        // Each mutation starts from fresh default Parts, so exactly one element differs from the
        // accepted certificate.
        Parts parts;
        mutation.apply(parts);
        const auto der = parts.build(key);
        if (mutation.readerError) {
            EXPECT_THROW(QUICCertificate::validate(der), DERReaderError);
        } else {
            EXPECT_THROW(QUICCertificate::validate(der), QUICCertificateProfileError);
        }
    }
}

TEST_F(QUICCertificateTest, everyFixedByteOfAMadeCertificateIsChecked) {
    // Flipping any single byte of the certificate must never be accepted.
    const auto der = QUICCertificate::make(key, 1'700'000'000, 1'700'003'600);
    // XOR with 0x01 flips the lowest bit of one byte at a time. Each of the der.size() variants
    // must raise one of the two expected errors; any other exception escapes the try and fails the
    // test.
    for (std::size_t i = 0; i < der.size(); ++i) {
        auto mutated = der;
        mutated[i] ^= 0x01;
        try {
            QUICCertificate::validate(mutated);
            ADD_FAILURE() << "byte " << i << " accepted after mutation";
        } catch (const DERReaderError&) {
        } catch (const QUICCertificateProfileError&) {
        }
    }
}

TEST_F(QUICCertificateTest, signatureFromAnotherKeyAndMalformedDerAreRefused) {
    const auto der = QUICCertificate::make(key, 1'700'000'000, 1'700'003'600);
    const auto other = platform::P256SigningKey::generate();
    // Built and signed with the other key. Overwriting its point with ours leaves a key that does
    // not match the signature, so the profile check must verify the self-signature.
    Parts parts;
    auto foreign = parts.build(other);
    // Swap in our key's point while keeping the other key's signature.
    const auto ours = key.publicKey().x963();
    const auto theirs = other.publicKey().x963();
    // std::search finds the first occurrence of the other key's x963 point; the assertion guards
    // against its absence before copying over it.
    const auto at = std::search(foreign.begin(), foreign.end(), theirs.begin(), theirs.end());
    ASSERT_NE(at, foreign.end());
    std::copy(ours.begin(), ours.end(), at);
    EXPECT_THROW(QUICCertificate::validate(foreign), QUICCertificateProfileError);

    // Dropping the last byte, empty input and an indefinite-length SEQUENCE (length byte 0x80) are
    // all refused by the reader.
    EXPECT_THROW(QUICCertificate::validate(Bytes(der.begin(), der.end() - 1)), DERReaderError);
    EXPECT_THROW(QUICCertificate::validate(Bytes{}), DERReaderError);
    EXPECT_THROW(QUICCertificate::validate(fromHex("3080")), DERReaderError);  // indefinite length
}

TEST_F(QUICCertificateTest, libcryptoVerifiesTheSelfSignatureAndGnuTlsLoadsIt) {
    const std::int64_t start = 1'700'000'000;
    const auto der = QUICCertificate::make(key, start, start + 31'536'000);
    const unsigned char* cursor = der.data();
    // d2i_X509 advances cursor past the parsed bytes and returns null on failure.
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
    ASSERT_NE(certificate, nullptr);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // The certificate is its own trust anchor. X509_V_FLAG_CHECK_SS_SIGNATURE makes verification
    // check the self-signature, and the time is set 60 s after notBefore so the validity check
    // passes.
    ASSERT_EQ(X509_STORE_add_cert(store.get(), certificate.get()), 1);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                            X509_STORE_CTX_free);
    ASSERT_EQ(X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr), 1);
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_CHECK_SS_SIGNATURE);
    X509_STORE_CTX_set_time(context.get(), 0, static_cast<time_t>(start + 60));
    EXPECT_EQ(X509_verify_cert(context.get()), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));

    // The digest of the public key info libcrypto sees equals the one the check reports.
    unsigned char* keyInfo = nullptr;
    // With a null output pointer, i2d allocates the encoding, which must be released with
    // OPENSSL_free once it has been hashed.
    const int keyInfoLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &keyInfo);
    ASSERT_GT(keyInfoLength, 0);
    const auto digest = platform::Sha256::hash(std::span<const std::uint8_t>(keyInfo, keyInfoLength));
    OPENSSL_free(keyInfo);
    EXPECT_EQ(digest, QUICCertificate::validate(der).publicKeySHA256);

    const auto pkcs8 = key.pkcs8Der();
    // TlsIdentity must accept the certificate together with the same key in PKCS#8 DER.
    EXPECT_NO_THROW(platform::TlsIdentity::make(der, pkcs8.view()));
}

}  // namespace
}  // namespace kestrand
