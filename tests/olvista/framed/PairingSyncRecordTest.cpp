/*
 * Checks the pairing sync record against golden bytes and against its own rules: the signing
 * payload from the instance and from the static builder, the invitation identifier derived from
 * the secret, field-by-field validity, the session descriptor, and JSON reading. Most cases start
 * from goldenSyncRecord, change one field, then re-sign with signedBy so that only the changed
 * rule can decide the outcome.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <type_traits>

#include "olvista/framed/PairingSyncRecord.hpp"
#include "tests/olvista/framed/PairingTestSupport.hpp"

namespace olvista {
namespace {

using namespace pairingtest;

// The signing payload holds the sync secret: it wipes itself like every other secret.
static_assert(std::is_same_v<decltype(std::declval<const PairingSyncRecord&>().signingPayload()),
                             platform::SecureBytes>);
// decltype leaves the call unevaluated, so the empty strings and default Date only pick the
// overload and never reach the builder.
static_assert(std::is_same_v<decltype(PairingSyncRecord::signingPayload(1, "", "", {}, {}, Date{})),
                             platform::SecureBytes>);

TEST(PairingSyncRecordTest, GoldenRecordMatchesTheIndependentBytes) {
    const auto record = goldenSyncRecord();
    // The instance payload and the static builder, fed the same fields, must produce the same
    // bytes, so either can be used to sign or verify.
    EXPECT_EQ(toHex(record.signingPayload().view()), pairinggolden::syncSigningPayload);
    EXPECT_EQ(
        toHex(PairingSyncRecord::signingPayload(record.version, record.hostName, record.hostIdentifier,
                                                record.hostPublicKey, record.secret.view(), record.issuedAt)
                  .view()),
        pairinggolden::syncSigningPayload);
    EXPECT_TRUE(record.isValid());
    EXPECT_EQ(record.invitationIdentifier(), pairinggolden::syncInvitationIdentifier);
}

TEST(PairingSyncRecordTest, InvitationIdentifierIsAStableDigestOfTheSecret) {
    std::set<std::string> seen;
    // Five lengths times three first bytes give fifteen identifiers; sequence wraps, so 0xFE with
    // length 33 runs FE, FF, 00 and onwards.
    for (const std::size_t length : {0u, 1u, 31u, 32u, 33u}) {
        for (const std::uint8_t first : {0x00, 0x01, 0xFE}) {
            const auto secret = sequence(first, length);
            const std::string identifier = PairingSyncRecord::invitationIdentifier(secret);
            EXPECT_EQ(identifier, PairingSyncRecord::invitationIdentifier(secret));
            // The 4-character prefix leaves 43 characters whatever the secret length, and none of
            // the three checked symbols may appear in them.
            EXPECT_EQ(identifier.size(), 47u);
            EXPECT_TRUE(identifier.starts_with("psi_"));
            EXPECT_EQ(identifier.find_first_of("+/="), std::string::npos);
            seen.insert(identifier);
        }
    }
    EXPECT_EQ(seen.size(), 13u);  // the three empty secrets are one and the same
}

TEST(PairingSyncRecordTest, EachValidityRuleRefusesItsCase) {
    struct Case {
        const char* rule;
        std::function<void(PairingSyncRecord&)> mutate;
        // With resign false the signature stays as mutate left it, for cases that test the
        // signature itself; valid is the expected outcome after the optional re-sign.
        bool resign = true;
        bool valid = false;
    };
    // Neighbouring values mark each bound: a 256-byte host name passes and 257 fails, and an issue
    // time 1 ms after the epoch passes while the epoch itself fails. The one-second record passes,
    // so isValid applies no age limit that rejects it.
    const std::vector<Case> cases = {
        {"version 2", [](auto& r) { r.version = 2; }},
        {"version 0", [](auto& r) { r.version = 0; }},
        {"31-byte secret", [](auto& r) { r.secret = platform::SecureBytes(sequence(1, 31)); }},
        {"empty host name", [](auto& r) { r.hostName.clear(); }},
        {"257-byte host name", [](auto& r) { r.hostName = std::string(257, 'h'); }},
        {"256-byte host name", [](auto& r) { r.hostName = std::string(256, 'h'); }, true, true},
        {"empty host identifier", [](auto& r) { r.hostIdentifier.clear(); }},
        {"129-byte host identifier", [](auto& r) { r.hostIdentifier = std::string(129, 'b'); }},
        {"64-byte public key", [](auto& r) { r.hostPublicKey.pop_back(); }},
        {"issued at 1970", [](auto& r) { r.issuedAt = Date::fromSecondsSince1970(0); }},
        {"issued before 1970", [](auto& r) { r.issuedAt = Date::fromSecondsSince1970(-1); }},
        {"issued 1 ms after 1970", [](auto& r) { r.issuedAt = Date::fromSecondsSince1970(0.001); }, true,
         true},
        {"issue time not a number",
         [](auto& r) { r.issuedAt = Date{std::numeric_limits<double>::quiet_NaN()}; }},
        {"empty signature", [](auto& r) { r.signature.clear(); }, false},
        {"81-byte signature", [](auto& r) { r.signature.resize(81); }, false},
        {"host identifier of another key",
         [](auto& r) { r.hostIdentifier = HostPublicIdentity::identifier(publicKeyBytes(otherKey())); }},
        {"signed by another key", [](auto& r) { r.signature = otherKey().sign(r.signingPayload().view()); },
         false},
        {"very old record", [](auto& r) { r.issuedAt = Date::fromSecondsSince1970(1); }, true, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.rule);
        auto record = goldenSyncRecord();
        testCase.mutate(record);
        if (testCase.resign) {
            // Re-signing after the change means a failure comes from the changed field, not from a
            // stale signature.
            record = signedBy(std::move(record));
        }
        EXPECT_EQ(record.isValid(), testCase.valid);
    }
}

TEST(PairingSyncRecordTest, SessionDescriptorUsesTheSecretAndItsIdentifier) {
    const auto record = goldenSyncRecord();
    EXPECT_EQ(record.sessionDescriptor(),
              (PairingSessionDescriptor{std::string(pairinggolden::syncInvitationIdentifier),
                                        std::string(pairinggolden::hostIdentifier), publicKeyBytes(hostKey()),
                                        platform::SecureBytes(sequence(0xC0, 32))}));
}

TEST(PairingSyncRecordTest, JsonRoundTripsAndReadingChecksOnlyTheShape) {
    auto record = goldenSyncRecord();
    record.version = 9;  // not valid, but readable
    const std::string json = encodeJson(record);
    EXPECT_EQ(decodeJson<PairingSyncRecord>(json), record);
    // A missing field fails, and so does an issuedAt given as a string, even though every field is
    // present.
    EXPECT_THROW(decodeJson<PairingSyncRecord>(std::string_view(R"({"version":1})")), DecodingError);
    EXPECT_THROW(decodeJson<PairingSyncRecord>(std::string_view(
                     R"({"version":1,"hostName":"h","hostIdentifier":"b","hostPublicKey":"","secret":"",)"
                     R"("issuedAt":"soon","signature":""})")),
                 DecodingError);
}

}  // namespace
}  // namespace olvista
