/*
 * Tests HostPublicIdentity against vectors made with OpenSSL and Python. identifier hashes a
 * labelled P-256 public key, in its 65-byte uncompressed form, into a "bh1_" identifier. isValid
 * accepts a key only when the identifier matches it and the key parses as a curve point, and
 * verify checks DER-encoded ECDSA signatures made over SHA-256. displayFingerprint splits an
 * identifier into groups of four. Each case table pairs valid inputs with variants that must fail.
 */
#include <gtest/gtest.h>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "tests/support/Hex.hpp"

namespace olvista {
namespace {

using testsupport::bytesOf;
using testsupport::fromHex;

// A P-256 key made with `openssl ecparam -name prime256v1 -genkey`; the public key is the last 65
// bytes of `openssl ec -pubout -outform DER`. The identifier was computed with Python's hashlib:
// "bh1_" + urlsafe_b64encode(sha256(label + b"\0" + key)) without "=".
const auto hostKey = fromHex(
    "046d8aab6f849c5138dd079a6f54c4a016422642113ba246d941fa3b83bb0b8f41"
    "c4ebdb730e4fbfc44271e4f6c90784075d7fdfa367f939d6d9a22c10478691b3");
// This equals the host identifier in the client lookup tests, so the lookup vectors there derive
// from this key.
constexpr std::string_view hostIdentifier = "bh1_v4dIG794pA5mqQI038om5HfVYl-_EdycNvLh0YAQn7s";
// A second key made the same way.
const auto otherKey = fromHex(
    "044103f80902b70a7e085648057fe0b3d46ec369e3e5b86df81346a921e604e0fb"
    "3df88d70c8be6d3207fc44a2457a0da70fdefe75a4b9b616f3706080af2c4be5");

// Made with `openssl dgst -sha256 -sign host.pem` over the message below (DER signatures).
const auto message = bytesOf("host identity signature test vector");
// A DER integer gets an extra zero byte when its top bit is set, so valid signatures vary in
// length; one vector of each length is kept.
const auto signature71 = fromHex(
    "3045022100b936718cdef5a654faceed3a676fd32b86be68bdbb9f587762390c15bd842fe402200309bdf8827d1e7013e35e5694"
    "202f"
    "9d73979d1b4fa482c62a692b683907c30a");
const auto signature72 = fromHex(
    "30460221009038f838c9589eee18822f92c15f0eb80f3414044f1d00bd548125d272960ee9022100b3af16951750c2bee5f77317"
    "5d6c"
    "da03c5a8a31f4a3175a54515aa9f77049635");
// r and s of signature71 as two raw 32-byte numbers.
const auto rawSignature = fromHex(
    "b936718cdef5a654faceed3a676fd32b86be68bdbb9f587762390c15bd842fe40309bdf8827d1e7013e35e5694202f9d73979d1b"
    "4fa4"
    "82c62a692b683907c30a");

// Returns a copy with the lowest bit of one byte inverted; at() throws for an index past the end.
std::vector<std::uint8_t> flipped(std::vector<std::uint8_t> bytes, std::size_t index) {
    bytes.at(index) ^= 0x01;
    return bytes;
}

TEST(HostPublicIdentityTest, IdentifierIsTheLabelledDigestOfTheKey) {
    EXPECT_EQ(HostPublicIdentity::identifier(hostKey), hostIdentifier);
    EXPECT_TRUE(SecureIdentifier::isValid(hostIdentifier, "bh1_"));
    EXPECT_NE(HostPublicIdentity::identifier(otherKey), hostIdentifier);
}

TEST(HostPublicIdentityTest, IsValidNeedsTheMatchingIdentifierAndAParsableKey) {
    const std::vector<std::uint8_t> rawCoordinates(hostKey.begin() + 1, hostKey.end());
    auto offCurve = hostKey;
    offCurve.back() ^= 0x01;

    struct Case {
        const char* name;
        std::string identifier;
        std::vector<std::uint8_t> key;
        bool valid;
    };
    // Each bad key is paired with its own computed identifier, so the digest check passes and only
    // key parsing can reject it. The raw coordinates lack the prefix byte, and offCurve changes
    // the last bit of y.
    const std::vector<Case> cases = {
        {"matching", std::string(hostIdentifier), hostKey, true},
        {"identifier of another key", std::string(hostIdentifier), otherKey, false},
        {"raw 64-byte coordinates", HostPublicIdentity::identifier(rawCoordinates), rawCoordinates, false},
        {"point off the curve", HostPublicIdentity::identifier(offCurve), offCurve, false},
        {"empty key", HostPublicIdentity::identifier({}), {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostPublicIdentity::isValid(c.identifier, c.key), c.valid) << c.name;
    }
}

TEST(HostPublicIdentityTest, VerifyAcceptsOpenSslSignaturesAndRefusesMalformedOnes) {
    const std::vector<std::uint8_t> keyWithoutPrefix(hostKey.begin() + 1, hostKey.end());
    auto trailing = signature71;
    trailing.push_back(0x00);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> signature;
        std::vector<std::uint8_t> message;
        std::vector<std::uint8_t> key;
        bool valid;
    };
    // Index 0 is the DER sequence tag, and in the 71-byte signature index 10 falls in r and index
    // 70 in s. A trailing byte or a raw r||s must also fail, so only exact DER is accepted.
    const std::vector<Case> cases = {
        {"71-byte signature", signature71, message, hostKey, true},
        {"72-byte signature", signature72, message, hostKey, true},
        {"empty signature", {}, message, hostKey, false},
        {"truncated", std::vector(signature71.begin(), signature71.end() - 1), message, hostKey, false},
        {"trailing byte", trailing, message, hostKey, false},
        {"raw r||s", rawSignature, message, hostKey, false},
        {"flipped byte in r", flipped(signature71, 10), message, hostKey, false},
        {"flipped byte in s", flipped(signature71, 70), message, hostKey, false},
        {"flipped DER tag", flipped(signature71, 0), message, hostKey, false},
        {"other message", signature71, bytesOf("host identity signature test vectoR"), hostKey, false},
        {"other key", signature71, message, otherKey, false},
        {"key without its 0x04 byte", signature71, message, keyWithoutPrefix, false},
        {"empty key", signature71, message, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostPublicIdentity::verify(c.signature, c.message, c.key), c.valid) << c.name;
    }
}

TEST(HostPublicIdentityTest, DisplayFingerprintGroupsByFourCharacters) {
    struct Case {
        std::string_view identifier;
        std::string_view fingerprint;
    };
    // Only a leading "bh1_" is dropped before grouping; other text, including "bc1_", is grouped
    // whole. The multi-byte case splits after four sequences, so groups count characters rather
    // than bytes.
    const Case cases[] = {
        {hostIdentifier, "v4dI G794 pA5m qQI0 38om 5HfV Yl-_ Edyc NvLh 0YAQ n7s"},
        {"abcdefgh", "abcd efgh"},
        {"abcde", "abcd e"},
        {"bh1_", ""},
        {"", ""},
        {"bc1_abcd", "bc1_ abcd"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostPublicIdentity::displayFingerprint(c.identifier), c.fingerprint) << c.identifier;
    }
    // Worked size: the 43 characters after the prefix make ten groups of four and one of three,
    // joined by 10 spaces, and 43 + 10 = 53.
    const auto fingerprint = HostPublicIdentity::displayFingerprint(hostIdentifier);
    EXPECT_EQ(fingerprint.size(), 53u);
    EXPECT_EQ(std::count(fingerprint.begin(), fingerprint.end(), ' '), 10);
}

}  // namespace
}  // namespace olvista
