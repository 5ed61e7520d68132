/*
 * Checks PairingCredential against a fixed golden record. It covers decoding the record's JSON,
 * rebuilding the exact signing payload bytes, the rules isValid enforces, and the JSON written and
 * read back. Tests that change a field pass the credential through resigned, which signs its new
 * payload with the golden key so that only the rule under test can fail. Cases that change the
 * signature itself skip that step. The residue tests send the shared secret through the secret
 * JSON functions and then search the process's memory for its Base64 text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "olvista/core/Base64.hpp"
#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/PairingCredential.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "platform/crypto/P256SigningKey.hpp"
#include "tests/support/Hex.hpp"
#include "tests/support/SecretResidue.hpp"

namespace olvista {
namespace {

using testsupport::fromHex;
using testsupport::toHex;

// Golden credential. The key is a test key made with `openssl ecparam -name prime256v1 -genkey`; the
// payload was assembled with Python's struct module (issuedAt 787654321.1239 s since 2001 gives
// int((787654321.1239 + 978307200.0) * 1000.0) = 1765961521123 ms) and signed with
// `openssl dgst -sha256 -sign`; the JSON was written with Python's json module.
constexpr std::string_view goldenJson = R"({
  "clientIdentifier": "bc1_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
  "clientName": "Travel tablet",
  "hostIdentifier": "bh1_v4dIG794pA5mqQI038om5HfVYl-_EdycNvLh0YAQn7s",
  "hostName": "Study Mac",
  "hostPublicKey": "BG2Kq2+EnFE43Qeab1TEoBZCJkIRO6JG2UH6O4O7C49BxOvbcw5Pv8RCceT2yQeEB11/36Nn+TnW2aIsEEeGkbM=",
  "issuedAt": 787654321.1239,
  "sharedSecret": "oKWrf3SlarqlzpavmD0yo3QfgoS9feu4tXi4x1r6gq6=",
  "signature": "MEUCIQC+vc/dE3ZJ0u0FfPFVtomARc8KeZZQBIRcSlt3sWZjYgIgGamEFI+m8bZlxKjgixGxLTUGwn6cvatN+/VDa4sN+6Q=",
  "version": 1
})";
// Each length prefix is four bytes, big-endian, and counts the bytes of the field after it:
// 00000009 comes before the 9-byte host name. The time is eight bytes.
constexpr std::string_view goldenPayloadHex =
    "427269766f6e2050616972696e672043726564656e7469616c205265636f7264207631"  // label
    "00"                                                                      // separator
    "01"                                                                      // version
    "00000009"
    "5374756479204d6163"  // host name
    "0000002f"
    "6268315f76346449473739347041356d7151493033386f6d35486656596c2d5f456479634e764c6830594151"
    "6e3773"  // host identifier
    "00000041"
    "046d8aab6f849c5138dd079a6f54c4a016422642113ba246d941fa3b83bb0b8f41c4ebdb730e4fbfc44271e4"
    "f6c90784075d7fdfa367f939d6d9a22c10478691b3"  // host public key
    "0000000d"
    "54726176656c207461626c6574"  // client name
    "0000002f"
    "6263315f41414543417751464267634943516f4c4441304f4478415245684d554652595847426b614778776448"
    "6838"  // client identifier
    "00000020"
    "a0a589e1c46221796c3dafa6d4ebe802c0877f146a01663125035539575b6a6a"  // shared secret
    "0000019b2b8257e3";                                                 // issued at, ms since 1970
// The private scalar of the golden key (test only), so that tests can re-sign changed records.
constexpr std::string_view goldenScalarHex =
    "e65e19b2beb4dc28ddab336290e0dc3be33b3a6dba1b05dbb4114975d9fc2827";

// Decodes the golden JSON afresh on every call, so each test can change its own copy freely.
PairingCredential golden() {
    return decodeJson<PairingCredential>(goldenJson);
}

// Built once, on first use, and kept for the rest of the process.
const platform::P256SigningKey& goldenKey() {
    static const auto key = platform::P256SigningKey::fromRawScalar(fromHex(goldenScalarHex));
    return key;
}

// Takes the credential by value and replaces only its signature, computed over the current
// payload. Every other field, including a broken one, stays as it is.
PairingCredential resigned(PairingCredential credential, const platform::P256SigningKey& key = goldenKey()) {
    credential.signature = key.sign(credential.signingPayload().view());
    return credential;
}

TEST(PairingCredentialTest, GoldenCredentialDecodesAndIsValid) {
    const auto credential = golden();
    EXPECT_EQ(credential.version, 1);
    EXPECT_EQ(credential.hostName, "Study Mac");
    EXPECT_EQ(credential.clientName, "Travel tablet");
    EXPECT_EQ(credential.issuedAt.secondsSince2001, 787654321.1239);
    const auto publicKey = goldenKey().publicKey().x963();
    EXPECT_EQ(credential.hostPublicKey, std::vector<std::uint8_t>(publicKey.begin(), publicKey.end()));
    // The payload must match the fixed hex byte for byte, length prefixes and time included.
    EXPECT_EQ(toHex(credential.signingPayload().view()), goldenPayloadHex);
    EXPECT_TRUE(credential.isValid());
    // copy() must produce a credential equal to the original.
    EXPECT_EQ(credential.copy(), credential);
}

// The signing payload holds the shared secret: it wipes itself like every other secret.
static_assert(std::is_same_v<decltype(std::declval<const PairingCredential&>().signingPayload()),
                             platform::SecureBytes>);

TEST(PairingCredentialTest, LooseSigningPayloadMatchesTheRecords) {
    const auto credential = golden();
    // The static form, built from loose fields, gives the same bytes as the member form.
    EXPECT_EQ(PairingCredential::signingPayload(credential.version, credential.hostName,
                                                credential.hostIdentifier, credential.hostPublicKey,
                                                credential.clientName, credential.clientIdentifier,
                                                credential.sharedSecret.view(), credential.issuedAt),
              credential.signingPayload());
}

TEST(PairingCredentialTest, SigningPayloadWritesEmptyTextsAndClampsEarlyTimes) {
    // A time of minus one second since 1970 is written as eight zero bytes, not as a wrapped
    // negative count.
    const auto payload =
        PairingCredential::signingPayload(1, "", "", {}, "", "", {}, Date::fromSecondsSince1970(-1));
    // Label (35), 0x00, version, six zero lengths, eight zero bytes of time.
    EXPECT_EQ(toHex(payload.view()),
              "427269766f6e2050616972696e672043726564656e7469616c205265636f7264207631"
              "0001" +
                  std::string(6 * 8, '0') + std::string(16, '0'));
}

TEST(PairingCredentialTest, EachBrokenRuleMakesTheCredentialInvalid) {
    // Every mutation is re-signed with the host key, so only the named rule breaks.
    const auto otherKey = platform::P256SigningKey::fromRawScalar(
        fromHex("0000000000000000000000000000000000000000000000000000000000000007"));
    // A second, independent key supplies public key bytes that are well formed but match no golden
    // field.
    const auto otherPublicKey = otherKey.publicKey().x963();
    const std::vector<std::uint8_t> otherKeyBytes(otherPublicKey.begin(), otherPublicKey.end());

    struct Case {
        const char* rule;
        std::function<void(PairingCredential&)> mutate;
        bool resign = true;
    };
    // Each case breaks one rule: version other than 1, a secret other than 32 bytes, an empty or
    // over-long name or identifier, a public key other than 65 bytes, the bl1_ prefix or a
    // trailing =, a time at or before 1970 or not finite, and malformed signatures. Cases that
    // change the signature set resign to false.
    const std::vector<Case> cases = {
        {"version 2", [](auto& c) { c.version = 2; }},
        {"version 0", [](auto& c) { c.version = 0; }},
        {"31-byte secret",
         [](auto& c) { c.sharedSecret = platform::SecureBytes(std::vector<std::uint8_t>(31, 1)); }},
        {"33-byte secret",
         [](auto& c) { c.sharedSecret = platform::SecureBytes(std::vector<std::uint8_t>(33, 1)); }},
        {"empty host name", [](auto& c) { c.hostName.clear(); }},
        {"257-byte host name", [](auto& c) { c.hostName = std::string(257, 'h'); }},
        {"129-byte host identifier", [](auto& c) { c.hostIdentifier = std::string(129, 'i'); }},
        {"empty host identifier", [](auto& c) { c.hostIdentifier.clear(); }},
        {"64-byte public key", [](auto& c) { c.hostPublicKey.erase(c.hostPublicKey.begin()); }},
        {"66-byte public key", [](auto& c) { c.hostPublicKey.push_back(0); }},
        {"empty client name", [](auto& c) { c.clientName.clear(); }},
        {"81-byte client name", [](auto& c) { c.clientName = std::string(81, 'c'); }},
        {"lookup identifier as client identifier", [](auto& c) { c.clientIdentifier.replace(0, 4, "bl1_"); }},
        {"client identifier with padding", [](auto& c) { c.clientIdentifier += "="; }},
        {"issued at 1970", [](auto& c) { c.issuedAt = Date::fromSecondsSince1970(0); }},
        {"issued before 1970", [](auto& c) { c.issuedAt = Date::fromSecondsSince1970(-86400); }},
        {"issued at infinity",
         [](auto& c) { c.issuedAt.secondsSince2001 = std::numeric_limits<double>::infinity(); }},
        {"issued at NaN", [](auto& c) { c.issuedAt.secondsSince2001 = std::nan(""); }},
        {"empty signature", [](auto& c) { c.signature.clear(); }, false},
        {"81-byte signature", [](auto& c) { c.signature.resize(81, 0); }, false},
        {"identifier of another key",
         [&](auto& c) { c.hostIdentifier = HostPublicIdentity::identifier(otherKeyBytes); }},
        {"key off the curve",
         [](auto& c) {
             // Flipping the last byte leaves a 65-byte key off the curve. The identifier is
             // recomputed from the flipped key, so the identifier check still passes and the curve
             // check alone decides.
             c.hostPublicKey.back() ^= 1;
             c.hostIdentifier = HostPublicIdentity::identifier(c.hostPublicKey);
         }},
        {"flipped signature byte", [](auto& c) { c.signature[20] ^= 1; }, false},
        {"signature in raw r||s form", [](auto& c) { c.signature.assign(64, 0x11); }, false},
    };
    for (const auto& c : cases) {
        auto credential = golden();
        c.mutate(credential);
        // Signing again would overwrite the change that the signature cases make, so they keep
        // their altered bytes.
        if (c.resign) {
            credential = resigned(std::move(credential));
        }
        EXPECT_FALSE(credential.isValid()) << c.rule;
    }

    // A credential issued and signed by another host, consistently, is valid in itself.
    auto byOtherHost = golden();
    byOtherHost.hostPublicKey = otherKeyBytes;
    byOtherHost.hostIdentifier = HostPublicIdentity::identifier(otherKeyBytes);
    // Validity depends on the record's own key, identifier and signature agreeing with each other,
    // not on which key is used.
    EXPECT_TRUE(resigned(std::move(byOtherHost), otherKey).isValid());
}

TEST(PairingCredentialTest, BoundaryValuesPassTheirRule) {
    struct Case {
        const char* name;
        std::function<void(PairingCredential&)> mutate;
    };
    const std::vector<Case> cases = {
        {"256-byte host name", [](auto& c) { c.hostName = std::string(256, 'h'); }},
        {"one-byte host name", [](auto& c) { c.hostName = "h"; }},
        {"80-byte client name", [](auto& c) { c.clientName = std::string(80, 'c'); }},
        {"80 bytes of two-byte characters",
         [](auto& c) {
             // Forty copies of the two-byte é make 80 bytes and pass, so the client-name limit
             // counts bytes, not characters.
             c.clientName.clear();
             for (int index = 0; index < 40; ++index) {
                 c.clientName += "\xC3\xA9";
             }
         }},
        {"one millisecond after 1970", [](auto& c) { c.issuedAt = Date::fromSecondsSince1970(0.001); }},
        {"far future", [](auto& c) { c.issuedAt.secondsSince2001 = 4e9; }},
    };
    for (const auto& c : cases) {
        auto credential = golden();
        c.mutate(credential);
        // Every boundary value is re-signed, so a failure can come only from the rule being
        // probed.
        EXPECT_TRUE(resigned(std::move(credential)).isValid()) << c.name;
    }
}

TEST(PairingCredentialTest, ChangingAnySignedByteInvalidatesTheSignature) {
    const std::vector<std::pair<const char*, std::function<void(PairingCredential&)>>> mutations = {
        {"host name", [](auto& c) { c.hostName[0] ^= 1; }},
        {"client name", [](auto& c) { c.clientName.back() ^= 1; }},
        {"shared secret", [](auto& c) { c.sharedSecret.mutableView()[31] ^= 1; }},
        {"issued one millisecond later", [](auto& c) { c.issuedAt.secondsSince2001 += 0.001; }},
    };
    for (const auto& [name, mutate] : mutations) {
        auto credential = golden();
        mutate(credential);
        // The payload must differ, so the rejection comes from the signature check, not from some
        // other rule.
        EXPECT_NE(credential.signingPayload(), golden().signingPayload()) << name;
        EXPECT_FALSE(credential.isValid()) << name;
    }

    // Less than a millisecond does not reach the signed bytes (the golden time is 0.9 ms into its
    // millisecond).
    auto nudged = golden();
    // 123.9 ms becomes 123.4 ms, still 123 whole milliseconds, so the payload and the signature
    // are unchanged.
    nudged.issuedAt.secondsSince2001 -= 0.0005;
    EXPECT_EQ(nudged.signingPayload(), golden().signingPayload());
    EXPECT_TRUE(nudged.isValid());
}

TEST(PairingCredentialTest, SignatureOf72BytesIsAccepted) {
    // ECDSA signatures are 70 to 72 bytes in DER; retry until the signer produces the longest form.
    auto credential = golden();
    // Re-signs until a 72-byte signature appears or 200 attempts have passed; the ASSERT stops the
    // test if none appeared.
    for (int attempt = 0; attempt < 200 && credential.signature.size() != 72; ++attempt) {
        credential = resigned(std::move(credential));
    }
    ASSERT_EQ(credential.signature.size(), 72u);
    EXPECT_TRUE(credential.isValid());
}

TEST(PairingCredentialTest, JsonRoundTripsExactly) {
    // 0.1 + 0.2 needs 17 significant digits, and 5e-324 is the smallest positive double. The
    // literal 9007199254740993.0 is already rounded to 2^53 by the compiler. Each value must
    // survive writing and reading unchanged.
    const double awkwardTimes[] = {787654321.1239, 0.1 + 0.2, 1e-300, -1.5, 9007199254740993.0, 5e-324};
    for (const double time : awkwardTimes) {
        auto credential = golden();
        credential.issuedAt.secondsSince2001 = time;
        const auto text = encodeJson(credential);
        const auto decoded = decodeJson<PairingCredential>(text);
        EXPECT_EQ(decoded, credential) << text;
        EXPECT_EQ(decoded.issuedAt.secondsSince2001, time);
        // Encoding the decoded record again gives the same text, so the written form is stable.
        EXPECT_EQ(encodeJson(decoded), text);
    }
}

TEST(PairingCredentialTest, JsonIsWrittenWithSortedKeysAndPaddedBase64) {
    const auto text = encodeJson(golden());
    // The output is compact: no whitespace, keys in sorted order, and Base64 with its padding.
    EXPECT_EQ(
        text,
        R"({"clientIdentifier":"bc1_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","clientName":"Travel tablet",)"
        R"("hostIdentifier":"bh1_v4dIG794pA5mqQI038om5HfVYl-_EdycNvLh0YAQn7s","hostName":"Study Mac",)"
        R"("hostPublicKey":"BG2Kq2+EnFE43Qeab1TEoBZCJkIRO6JG2UH6O4O7C49BxOvbcw5Pv8RCceT2yQeEB11/36Nn+TnW2aIsEEeGkbM=",)"
        R"("issuedAt":787654321.1239,"sharedSecret":"oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8=",)"
        R"("signature":"MEUCIQC+vc/dE3ZJ0u0FfPFVtomARc8KeZZQBIRcSlt3sWZjYgIgGamEFI+m8bZlxKjgixGxLTUGwn6cvatN+/VDa4sN+6Q=",)"
        R"("version":1})");
}

// A credential written as secret JSON, and read back from it, leaves no copy of its shared secret's
// text anywhere in the process.
TEST(PairingCredentialTest, SecretJsonLeavesNoCopyOfTheSharedSecret) {
    std::vector<std::uint8_t> secret(32);
    for (std::size_t index = 0; index < secret.size(); ++index) {
        secret[index] = static_cast<std::uint8_t>(0x29 + 89 * index);
    }
    auto credential = golden();
    // The secret differs from the golden one, so any match in memory can only come from this
    // test's copies.
    credential.sharedSecret = platform::SecureBytes(secret);
    const std::vector<testsupport::MaskedText> texts{
        testsupport::MaskedText::base64Tail("shared secret", credential.sharedSecret.view(), 24)};
    {
        // The encoded JSON and the decoded credential live inside the block, so both are destroyed
        // before the memory search.
        const auto json = encodeSecretJson(credential);
        EXPECT_TRUE(decodeSecretJson<PairingCredential>(json.view()) == credential);
    }
    EXPECT_EQ(testsupport::findInOwnMemory(texts), std::vector<std::string>{});
}

// The parser keeps the raw text of its current token in a buffer it frees unwiped: a secret read
// as secret JSON leaves no copy there even when it is the document's last long token.
TEST(PairingCredentialTest, SecretJsonWithTheSharedSecretLastLeavesNoCopyOfIt) {
    if (testsupport::deadStackKeepsParsedText) {
        GTEST_SKIP() << "not under the sanitizers";
    }
    std::vector<std::uint8_t> secret(32);
    for (std::size_t index = 0; index < secret.size(); ++index) {
        secret[index] = static_cast<std::uint8_t>(0x2B + 83 * index);
    }
    const std::vector<testsupport::MaskedText> texts{
        testsupport::MaskedText::base64Tail("shared secret", secret, 24)};
    {
        // The golden text with its shared secret moved to the end, built in a buffer that is wiped.
        std::string text;
        // Text is first removed, then 17 + 44 + 2 = 63 bytes are appended, so the 64 spare bytes
        // mean no reallocation frees an unwiped copy of the text.
        text.reserve(goldenJson.size() + 64);
        text.append(goldenJson);
        const auto at = text.find("\"sharedSecret\"");
        // Erases the golden shared-secret line, newline included.
        text.erase(at, text.find('\n', at) - at + 1);
        // Cuts the text just before its final brace, keeping the newline before it, so the new
        // member follows the last one after a comma.
        text.resize(text.rfind('}'));
        auto encoded = Base64::encode(secret);
        text.append(",\"sharedSecret\":\"");
        text.append(encoded);
        text.append("\"}");
        ::explicit_bzero(encoded.data(), encoded.size());
        const auto decoded = decodeSecretJson<PairingCredential>(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        // The decoded secret is compared against one built from the same bytes, which shows the
        // secret was read in full from its new place at the end.
        EXPECT_TRUE(decoded.sharedSecret == platform::SecureBytes(secret));
        ::explicit_bzero(text.data(), text.size());
    }
    EXPECT_EQ(testsupport::findInOwnMemory(texts), std::vector<std::string>{});
}

TEST(PairingCredentialTest, JsonDecodingChecksShapeOnly) {
    const std::string valid(goldenJson);
    // Copies the golden text and replaces the first occurrence of from with to. EXPECT_NE names a
    // missing pattern before replace throws on npos.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        auto text = valid;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };

    struct Case {
        const char* name;
        std::string text;
        DecodingError::Code code;
    };
    // Version 256 and -1 fail as dataCorrupted, like out-of-range integers in the reader tests,
    // rather than decoding and failing validation later.
    const std::vector<Case> cases = {
        {"missing version", replaced("\"version\": 1", "\"versio\": 1"), DecodingError::Code::keyNotFound},
        {"null name", replaced("\"Study Mac\"", "null"), DecodingError::Code::valueNotFound},
        {"version as text", replaced("\"version\": 1", "\"version\": \"1\""),
         DecodingError::Code::typeMismatch},
        {"version 256", replaced("\"version\": 1", "\"version\": 256"), DecodingError::Code::dataCorrupted},
        {"version -1", replaced("\"version\": 1", "\"version\": -1"), DecodingError::Code::dataCorrupted},
        {"unpadded base64", replaced("vr8=\"", "vr8\""), DecodingError::Code::dataCorrupted},
        {"url-safe base64", replaced("11/36", "11_36"), DecodingError::Code::dataCorrupted},
        {"date as text", replaced("787654321.1239", "\"787654321.1239\""), DecodingError::Code::typeMismatch},
        {"not an object", "[]", DecodingError::Code::typeMismatch},
        {"not JSON", "{", DecodingError::Code::dataCorrupted},
    };
    for (const auto& c : cases) {
        try {
            decodeJson<PairingCredential>(c.text);
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const DecodingError& error) {
            // The error's message is printed with any mismatch, so a wrong code shows what the
            // decoder actually objected to.
            EXPECT_EQ(error.code, c.code) << c.name << ": " << error.what();
        }
    }

    // Shape only: a wrong version and unknown members decode, and fail validation later.
    const auto future =
        decodeJson<PairingCredential>(replaced("\"version\": 1", "\"version\": 2, \"extra\": [1]"));
    EXPECT_EQ(future.version, 2);
    EXPECT_FALSE(future.isValid());
}

}  // namespace
}  // namespace olvista
