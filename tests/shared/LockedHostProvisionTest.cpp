/*
 * Covers the locked-host provision document: its JSON round trip and defaults, decoding failures
 * for unreadable input, the rules checked by validate, the 64-credential limit, the key check that
 * validate(true) adds, and the per-client secret map. Each validation case starts from a fresh
 * one-credential fixture and changes one thing, so a failure points at the single rule it breaks.
 * Rule violations throw LockedHostAccessError with invalidProvision. Key problems surface instead
 * as the key store's error or as CryptoError.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "olvista/core/DecodingError.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "shared/HostIdentityKeyStore.hpp"
#include "shared/LockedHostAccessError.hpp"
#include "shared/LockedHostProvision.hpp"
#include "tests/shared/LockedHostProvisionFixture.hpp"

namespace kestrand {
namespace {

using Code = LockedHostAccessError::Code;

class LockedHostProvisionTest : public ::testing::Test {
protected:
    platform::P256SigningKey key = fixtures::hostKey();
};

TEST_F(LockedHostProvisionTest, RoundTripsThroughJson) {
    const auto provision = fixtures::provision(key, 2);
    const auto text = olvista::encodeJson(provision);
    EXPECT_EQ(olvista::decodeJson<LockedHostProvision>(text), provision);
    // The fixture sets neither member, so the encoded text shows their default values.
    EXPECT_NE(text.find("\"encryptionMode\":\"cc20\""), std::string::npos);
    EXPECT_NE(text.find("\"frameRatePreset\":\"adaptive\""), std::string::npos);
}

TEST_F(LockedHostProvisionTest, MissingPeerToPeerTransportReadsAsFalseAndIsWrittenBack) {
    auto json = nlohmann::json::parse(olvista::encodeJson(fixtures::provision(key)));
    // An older document without allowsPeerToPeerTransport and with an unknown extra member still
    // decodes. The extra member is ignored and the missing flag becomes false.
    json.erase("allowsPeerToPeerTransport");
    json["someFutureMember"] = {1, 2};
    const auto decoded = olvista::decodeJson<LockedHostProvision>(json.dump());
    EXPECT_FALSE(decoded.allowsPeerToPeerTransport);
    // The defaulted flag is then written out explicitly on encode.
    EXPECT_NE(olvista::encodeJson(decoded).find("\"allowsPeerToPeerTransport\":false"), std::string::npos);
    // Null reads as false, just as absence does.
    json["allowsPeerToPeerTransport"] = nullptr;
    EXPECT_FALSE(olvista::decodeJson<LockedHostProvision>(json.dump()).allowsPeerToPeerTransport);
}

TEST_F(LockedHostProvisionTest, UnreadableDocumentsFailToDecode) {
    const auto valid = nlohmann::json::parse(olvista::encodeJson(fixtures::provision(key)));
    // Each case breaks one member of a valid document, and all must raise DecodingError. Enum
    // names, Booleans and base64 bytes are matched strictly rather than coerced.
    const std::vector<std::pair<std::string, std::function<void(nlohmann::json&)>>> cases = {
        {"unknown preset", [](auto& json) { json["qualityPreset"] = "Automatic"; }},
        {"unknown frame rate", [](auto& json) { json["frameRatePreset"] = "fps45"; }},
        {"unknown encryption mode", [](auto& json) { json["encryptionMode"] = "aes"; }},
        {"unknown key kind", [](auto& json) { json["hostIdentityKey"]["kind"] = "hardware"; }},
        {"missing member", [](auto& json) { json.erase("shouldListen"); }},
        {"string for a Boolean", [](auto& json) { json["shouldListen"] = "true"; }},
        {"number for a Boolean", [](auto& json) { json["preventsSystemSleep"] = 1; }},
        {"bytes not base64", [](auto& json) { json["hostIdentityKey"]["publicKey"] = "***"; }},
    };
    for (const auto& [name, change] : cases) {
        // A copy, so each change starts from the untouched valid document.
        auto json = valid;
        change(json);
        EXPECT_THROW((void)olvista::decodeJson<LockedHostProvision>(json.dump()), olvista::DecodingError)
            << name;
    }
    EXPECT_THROW((void)olvista::decodeJson<LockedHostProvision>("not json"), olvista::DecodingError);
}

TEST_F(LockedHostProvisionTest, ValidationRefusesEachBrokenRule) {
    const auto other = fixtures::hostKey(9);
    struct Case {
        std::string name;
        std::function<void(LockedHostProvision&)> change;
        bool valid;
    };
    // Each case applies one change and states whether validate(true) must accept it. An empty
    // credential list is refused only while shouldListen is true.
    const std::vector<Case> cases = {
        {"as built", [](auto&) {}, true},
        {"version 2", [](auto& p) { p.version = 2; }, false},
        {"empty host name", [](auto& p) { p.hostName.clear(); }, false},
        {"256-byte host name", [](auto& p) { p.hostName = std::string(256, 'h'); }, true},
        {"128 two-byte characters",
         [](auto& p) {
             // 128 copies of é, each two bytes in UTF-8, make 256 bytes and pass, so the host-name
             // limit counts bytes rather than characters.
             p.hostName.clear();
             for (int i = 0; i < 128; ++i)
                 p.hostName += "\u00e9";
         },
         true},
        {"257-byte host name", [](auto& p) { p.hostName = std::string(257, 'h'); }, false},
        {"listening without credentials", [](auto& p) { p.credentials.clear(); }, false},
        {"not listening without credentials",
         [](auto& p) {
             p.credentials.clear();
             p.shouldListen = false;
         },
         true},
        {"host identifier of another key",
         [&](auto& p) {
             // An identifier derived from a different key, so it no longer matches
             // hostIdentityKey.
             p.hostIdentifier = olvista::HostPublicIdentity::identifier(fixtures::publicKeyBytes(other));
         },
         false},
        {"duplicate client", [&](auto& p) { p.credentials.push_back(fixtures::credential(key, 1, 5)); },
         false},
        {"credential of another host key",
         [&](auto& p) { p.credentials.push_back(fixtures::credential(other, 7)); }, false},
        {"credential with a broken signature", [](auto& p) { p.credentials[0].signature[8] ^= 1; }, false},
    };
    // The duplicate case reuses client seed 1 with secret seed 5, so the identifier repeats while
    // the secret differs. The broken-signature case flips one bit of byte 8.
    for (const auto& testCase : cases) {
        auto provision = fixtures::provision(key, 1);
        testCase.change(provision);
        if (testCase.valid) {
            EXPECT_NO_THROW(provision.validate(true)) << testCase.name;
            continue;
        }
        try {
            provision.validate(true);
            // Reaching this line means a case that should fail was accepted. ADD_FAILURE keeps the
            // loop going for the remaining cases.
            ADD_FAILURE() << testCase.name << " passed";
        } catch (const LockedHostAccessError& error) {
            // Any other exception type escapes the catch and fails the test, so every broken rule
            // must report invalidProvision.
            EXPECT_EQ(error.code, Code::invalidProvision) << testCase.name;
        }
    }
}

// 64 distinct clients pass and a 65th new client fails, so this limit is on the count, not on
// duplicates.
TEST_F(LockedHostProvisionTest, SixtyFourCredentialsAreTheMost) {
    auto provision = fixtures::provision(key, 64);
    EXPECT_NO_THROW(provision.validate(true));
    provision.credentials.push_back(fixtures::credential(key, 65));
    try {
        provision.validate(true);
        FAIL() << "65 credentials passed";
    } catch (const LockedHostAccessError& error) {
        EXPECT_EQ(error.code, Code::invalidProvision);
    }
}

TEST_F(LockedHostProvisionTest, KeyCheckFailsWithItsOwnErrorAndOnlyWhenAsked) {
    auto provision = fixtures::provision(key);
    // The private scalar is replaced with another key's while publicKey stays, so the pair no
    // longer matches.
    provision.hostIdentityKey.dataRepresentation = fixtures::hostKey(9).rawScalar();
    try {
        provision.validate(true);
        FAIL() << "mismatched key passed";
    } catch (const HostIdentityKeyStore::StoreError& error) {
        EXPECT_EQ(error.code, HostIdentityKeyStore::StoreError::Code::invalidStoredIdentity);
        EXPECT_STREQ(error.what(), "The stored host identity is invalid.");
    }
    // validate(false) skips the key-pair check, so the same provision passes.
    EXPECT_NO_THROW(provision.validate(false));

    // A 31-byte scalar is not a P-256 private key length, so the check fails with CryptoError
    // rather than the mismatch error.
    provision.hostIdentityKey.dataRepresentation = platform::SecureBytes(std::vector<std::uint8_t>(31, 1));
    EXPECT_THROW(provision.validate(true), platform::CryptoError);
}

TEST_F(LockedHostProvisionTest, SecretsAreKeyedByClient) {
    const auto provision = fixtures::provision(key, 2);
    // Keyed by client identifier. Client 2 sits at index 1 because fixture clients are numbered
    // from 1.
    const auto secrets = provision.secretsByClientIdentifier();
    ASSERT_EQ(secrets.size(), 2u);
    EXPECT_EQ(secrets.at(fixtures::clientIdentifier(2)), provision.credentials[1].sharedSecret);
}

TEST_F(LockedHostProvisionTest, SecureEnclaveMaterialIsAKeyErrorNotAMismatch) {
    auto material = fixtures::keyMaterial(key);
    // Marking the same software key as secureEnclave makes validateKeyPair raise CryptoError with
    // invalidKey instead of a mismatch.
    material.kind = HostIdentityKeyKind::secureEnclave;
    try {
        material.validateKeyPair();
        FAIL() << "secure enclave material loaded";
    } catch (const platform::CryptoError& error) {
        EXPECT_EQ(error.code, platform::CryptoError::Code::invalidKey);
    }
}

TEST_F(LockedHostProvisionTest, StoreErrorDescribesAnyStatusByNumber) {
    // The status number appears in the text, and equality compares it, so status 4 and status 5
    // differ.
    EXPECT_STREQ(HostIdentityKeyStore::StoreError::unexpectedStatus(-25300).what(),
                 "Keychain returned status -25300.");
    EXPECT_EQ(HostIdentityKeyStore::StoreError::unexpectedStatus(4),
              HostIdentityKeyStore::StoreError::unexpectedStatus(4));
    EXPECT_FALSE(HostIdentityKeyStore::StoreError::unexpectedStatus(4) ==
                 HostIdentityKeyStore::StoreError::unexpectedStatus(5));
}

}  // namespace
}  // namespace kestrand
