/*
 * Tests the pairing invitation's text form, signing payload and validation. encodedString writes a
 * prefixed, unpadded URL-alphabet Base64 body of JSON, and decode reads it back. Decode trims
 * surrounding blanks, rejects malformed input as invalidEncoding and validates against a clock
 * passed as a callable, using the wall clock when none is given. A golden invitation with fixed
 * expected bytes anchors the encodings, and a scan of the process's own memory checks that secret
 * text leaves no copies behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "olvista/core/Base64.hpp"
#include "olvista/framed/PairingInvitation.hpp"
#include "tests/olvista/framed/PairingTestSupport.hpp"
#include "tests/support/SecretResidue.hpp"

namespace olvista {
namespace {

using namespace pairingtest;
using Code = PairingInvitationError::Code;

// A clock inside the golden invitation's lifetime, passed to decode as its now-callable.
const auto duringLifetime = [] { return Date{goldenIssuedAt + 10}; };

// Wraps one fixed instant as the clock callable that decode takes.
PairingInvitation decodeAt(std::string_view text, double secondsSince2001) {
    return PairingInvitation::decode(text, [secondsSince2001] { return Date{secondsSince2001}; });
}

// The body in the standard alphabet with its padding put back.
std::string standardForm(std::string_view text) {
    // Maps the URL alphabet's - and _ back to + and /, then pads to a multiple of four. A
    // 22-character body gets (4 - 22 % 4) % 4 = 2 '=' signs, and a 24-character body gets (4 - 0)
    // % 4 = 0.
    std::string body(text.substr(PairingInvitation::textPrefix.size()));
    std::replace(body.begin(), body.end(), '-', '+');
    std::replace(body.begin(), body.end(), '_', '/');
    body.append((4 - body.size() % 4) % 4, '=');
    return std::string(PairingInvitation::textPrefix) + body;
}

// Encodes arbitrary text behind the prefix, so decoding gets past the Base64 step and fails only
// on the JSON content.
std::string textOfJson(std::string_view json) {
    return std::string(PairingInvitation::textPrefix) +
           Base64::encodeURL(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// The signing payload holds the bootstrap key: it wipes itself like every other secret.
static_assert(std::is_same_v<decltype(std::declval<const PairingInvitation&>().signingPayload()),
                             platform::SecureBytes>);
static_assert(std::is_same_v<decltype(PairingInvitation::signingPayload("", "", "", {}, {}, Date{}, Date{})),
                             platform::SecureBytes>);

// Both forms of the signing payload and the full text are compared with fixed expected bytes. Any
// change to field order or encoding therefore shows up here.
TEST(PairingInvitationTest, GoldenInvitationMatchesTheIndependentBytes) {
    const auto invitation = goldenInvitation();
    EXPECT_EQ(toHex(invitation.signingPayload().view()), pairinggolden::invitationSigningPayload);
    EXPECT_EQ(toHex(PairingInvitation::signingPayload(invitation.invitationIdentifier, invitation.hostName,
                                                      invitation.hostIdentifier, invitation.hostPublicKey,
                                                      invitation.bootstrapKey.view(), invitation.issuedAt,
                                                      invitation.expiresAt)
                        .view()),
              pairinggolden::invitationSigningPayload);
    // Inside the lifetime, a clock skew of 0 is enough to validate.
    EXPECT_TRUE(invitation.validate(duringLifetime(), 0));
    EXPECT_EQ(invitation.encodedString(), pairinggolden::invitationText);
    EXPECT_EQ(PairingInvitation::decode(pairinggolden::invitationText, duringLifetime), invitation);
}

TEST(PairingInvitationTest, TextFormRoundTripsAndAcceptsTheStandardAlphabet) {
    auto fresh = goldenInvitation();
    fresh.invitationIdentifier = "pi_fresh";
    // The accented letter and the quotes put UTF-8 and JSON escaping into the round trip.
    fresh.hostName = "Café Mac \"north\"";
    fresh = signedBy(std::move(fresh));
    const std::string text = fresh.encodedString();
    ASSERT_TRUE(text.starts_with("BRIVONPAIR1."));
    // The written form uses only the URL alphabet, with no padding.
    EXPECT_EQ(text.find_first_of("=+/", PairingInvitation::textPrefix.size()), std::string::npos);
    EXPECT_EQ(PairingInvitation::decode(text, duringLifetime), fresh);

    const std::string standard = standardForm(pairinggolden::invitationText);
    ASSERT_NE(standard.find_first_of("+/="), std::string::npos);  // the golden body needs all three
    EXPECT_EQ(PairingInvitation::decode(standard, duringLifetime), goldenInvitation());
}

// 24 characters of the text's body in the standard alphabet, around its first "+" or "/" past the
// start: a piece that the text itself, in the URL alphabet, does not hold. Built in a buffer that is
// wiped, so the test leaves no copy of its own.
testsupport::MaskedText standardBodyPiece(std::string_view text) {
    std::string body;
    body.reserve(text.size());
    body.append(text.substr(PairingInvitation::textPrefix.size()));
    std::replace(body.begin(), body.end(), '-', '+');
    std::replace(body.begin(), body.end(), '_', '/');
    // The search starts at 32, and the piece must end at least 16 characters before the body ends.
    // start = min(marked, size - 16) - 8 puts the marked character at offset 8 of the 24-character
    // piece. For example, marked = 40 gives characters 32 to 55.
    const auto marked = body.find_first_of("+/", 32);
    EXPECT_LT(marked, body.size() - 16) << "the body needs a \"+\" or \"/\" away from its ends";
    const auto start = std::min(marked, body.size() - 16) - 8;
    auto piece = testsupport::MaskedText("standard body", body.substr(start, 24));
    ::explicit_bzero(body.data(), body.size());
    return piece;
}

// Writing and reading the text form keep the JSON and the standard-alphabet body only in buffers
// that wipe themselves: once the caller has wiped its text, no copy of the bootstrap key's text or
// of the body is left anywhere in the process.
TEST(PairingInvitationTest, TheTextFormLeavesNoCopyOfTheBootstrapKey) {
    auto fresh = goldenInvitation();
    fresh.bootstrapKey = distinctSecret(0x71);
    // Text of plain letters never gives "+" or "/" in Base64; a run of "~" does.
    fresh.hostName = "Study Mac ~~~~~~";
    fresh = signedBy(std::move(fresh));
    // Two patterns are searched for: the last 24 Base64 characters of the bootstrap key, and the
    // standard-alphabet piece of the body.
    std::vector<testsupport::MaskedText> texts{
        testsupport::MaskedText::base64Tail("bootstrap key", fresh.bootstrapKey.view(), 24)};
    {
        std::string text = fresh.encodedString();
        texts.push_back(standardBodyPiece(text));
        EXPECT_TRUE(PairingInvitation::decode(text, duringLifetime) == fresh);
        ::explicit_bzero(text.data(), text.size());
    }
    EXPECT_EQ(testsupport::findInOwnMemory(texts), std::vector<std::string>{});
}

TEST(PairingInvitationTest, SurroundingBlanksAreTrimmedButInnerOnesAreNot) {
    const std::string text(pairinggolden::invitationText);
    // Tab, carriage return, newline, space and U+00A0 are all trimmed at either end.
    EXPECT_EQ(PairingInvitation::decode(" \t\r\n" + text + "\n\u00a0 ", duringLifetime), goldenInvitation());
    std::string broken = text;
    // A newline inside the body is not trimmed and breaks the Base64.
    broken.insert(40, "\n");
    expectCode<PairingInvitationError>(Code::invalidEncoding,
                                       [&] { PairingInvitation::decode(broken, duringLifetime); });
}

TEST(PairingInvitationTest, LengthIsMeasuredBeforeTrimming) {
    const std::string text(pairinggolden::invitationText);
    // Spaces pad the text to exactly maximumEncodedLength, 8,192, and it still decodes. One more
    // space is refused even though trimming would remove it.
    const std::string atLimit =
        text + std::string(PairingInvitation::maximumEncodedLength - text.size(), ' ');
    ASSERT_EQ(atLimit.size(), 8'192u);
    EXPECT_EQ(PairingInvitation::decode(atLimit, duringLifetime), goldenInvitation());
    expectCode<PairingInvitationError>(Code::invalidEncoding,
                                       [&] { PairingInvitation::decode(atLimit + " ", duringLifetime); });
}

TEST(PairingInvitationTest, MalformedTextIsInvalidEncoding) {
    const std::string text(pairinggolden::invitationText);
    // 12 is the length of the text prefix.
    std::string body = text.substr(12);
    // The cases fail at different stages: prefix, alphabet, length, UTF-8, JSON parse, top-level
    // shape, member presence and member type. Every one of them maps to invalidEncoding.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"prefix only", "BRIVONPAIR1."},
        {"lower-case prefix", "brivonpair1." + body},
        {"other version", "BRIVONPAIR2." + body},
        {"character outside the alphabet", text.substr(0, 30) + "*" + text.substr(31)},
        {"a length no encoding has", text + "AA"},
        {"not UTF-8", "BRIVONPAIR1.\xff" + body},
        {"not JSON", textOfJson("not json")},
        {"JSON array", textOfJson("[]")},
        {"missing member", textOfJson(R"({"bootstrapKey":"AA==","expiresAt":1})")},
        {"wrong member type",
         textOfJson(R"({"bootstrapKey":1,"expiresAt":1,"hostIdentifier":"","hostName":"","hostPublicKey":"",)"
                    R"("invitationIdentifier":"","issuedAt":1,"signature":""})")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.first);
        const std::string& input = testCase.second;
        expectCode<PairingInvitationError>(Code::invalidEncoding,
                                           [&] { PairingInvitation::decode(input, duringLifetime); });
    }
}

// A tampered invitation reports invalidSignature up to a millisecond before expiresAt, and expired
// from expiresAt on.
TEST(PairingInvitationTest, FailedValidationIsExpiredFromExpiryOnAndInvalidSignatureBefore) {
    auto forged = goldenInvitation();
    forged.hostName = "Other Mac";  // the signature no longer matches
    const std::string text = forged.encodedString();
    expectCode<PairingInvitationError>(Code::invalidSignature, [&] { decodeAt(text, goldenIssuedAt); });
    expectCode<PairingInvitationError>(Code::invalidSignature,
                                       [&] { decodeAt(text, goldenExpiresAt - 0.001); });
    expectCode<PairingInvitationError>(Code::expired, [&] { decodeAt(text, goldenExpiresAt); });

    // A sound invitation stays readable within the allowance after its end, then expires.
    EXPECT_EQ(decodeAt(pairinggolden::invitationText, goldenExpiresAt + 299), goldenInvitation());
    expectCode<PairingInvitationError>(
        Code::expired, [&] { decodeAt(pairinggolden::invitationText, goldenExpiresAt + 300); });
    // Too early is not expired.
    expectCode<PairingInvitationError>(
        Code::invalidSignature, [&] { decodeAt(pairinggolden::invitationText, goldenIssuedAt - 301); });

    // Without a clock given, the wall clock decides: the golden invitation ended in 2025.
    expectCode<PairingInvitationError>(Code::expired,
                                       [] { PairingInvitation::decode(pairinggolden::invitationText); });

    // The clock is read again to choose the error.
    std::vector<double> readings{goldenIssuedAt - 400, goldenExpiresAt};
    // The first reading, 400 s before issue, makes validation fail. The second reading, at expiry,
    // is what makes decode report expired instead of invalidSignature.
    expectCode<PairingInvitationError>(Code::expired, [&] {
        PairingInvitation::decode(pairinggolden::invitationText, [&] {
            const double now = readings.front();
            readings.erase(readings.begin());
            return Date{now};
        });
    });
}

// The numbers tie each case to a validation rule. Cases are re-signed after mutating so that only
// the rule under test fails. Signature cases skip re-signing, since signing again would repair
// them. Passing cases sit on each boundary: a 128-byte identifier, a 256-byte host name, a 120 s
// lifetime, 300 s before issue, and just under 300 s after expiry.
TEST(PairingInvitationTest, EachValidationRuleRefusesItsCase) {
    struct Case {
        const char* rule;
        std::function<void(PairingInvitation&)> mutate;
        double now = goldenIssuedAt + 10;
        bool valid = false;
        bool resign = true;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"1: 31-byte bootstrap key",
         [](auto& i) { i.bootstrapKey = platform::SecureBytes(sequence(1, 31)); }},
        {"1: 33-byte bootstrap key",
         [](auto& i) { i.bootstrapKey = platform::SecureBytes(sequence(1, 33)); }},
        {"2: empty identifier", [](auto& i) { i.invitationIdentifier.clear(); }},
        {"2: 129-byte identifier", [](auto& i) { i.invitationIdentifier = "pi_" + std::string(126, 'x'); }},
        {"2: 128-byte identifier passes",
         [](auto& i) { i.invitationIdentifier = "pi_" + std::string(125, 'x'); }, goldenIssuedAt + 10, true},
        {"3: empty host name", [](auto& i) { i.hostName.clear(); }},
        {"3: 257-byte host name", [](auto& i) { i.hostName = std::string(257, 'h'); }},
        {"3: 256-byte host name passes", [](auto& i) { i.hostName = std::string(256, 'h'); },
         goldenIssuedAt + 10, true},
        {"4: empty host identifier", [](auto& i) { i.hostIdentifier.clear(); }},
        {"4: 129-byte host identifier", [](auto& i) { i.hostIdentifier = std::string(129, 'b'); }},
        {"5: 64-byte public key", [](auto& i) { i.hostPublicKey.pop_back(); }},
        {"6: empty signature", [](auto& i) { i.signature.clear(); }, goldenIssuedAt + 10, false, false},
        {"6: 81-byte signature", [](auto& i) { i.signature.resize(81); }, goldenIssuedAt + 10, false, false},
        {"7: issuedAt not a number", [nan](auto& i) { i.issuedAt = Date{nan}; }},
        {"7: expiresAt infinite", [infinity](auto& i) { i.expiresAt = Date{infinity}; }},
        {"8: expires before issue", [](auto& i) { std::swap(i.issuedAt, i.expiresAt); }, goldenIssuedAt + 10},
        {"8: lifetime 120.001 s", [](auto& i) { i.expiresAt = Date{i.issuedAt.secondsSince2001 + 120.001}; }},
        {"8: lifetime exactly 120 s passes",
         [](auto& i) {
             // Round values make expiresAt minus issuedAt exactly 120 in double arithmetic.
             i.issuedAt = Date{800'000'000.0};
             i.expiresAt = Date{800'000'120.0};
         },
         800'000'000.0, true},
        {"9: 300 s before issue passes", [](auto&) {}, goldenIssuedAt - 300, true},
        {"9: more than 300 s before issue", [](auto&) {}, goldenIssuedAt - 300.01},
        {"10: 300 s after expiry", [](auto&) {}, goldenExpiresAt + 300},
        {"10: just inside the allowance passes", [](auto&) {}, goldenExpiresAt + 299.99, true},
        {"11: host identifier of another key",
         [](auto& i) { i.hostIdentifier = HostPublicIdentity::identifier(publicKeyBytes(otherKey())); }},
        {"12: signed by another key",
         [](auto& i) { i.signature = otherKey().sign(i.signingPayload().view()); }, goldenIssuedAt + 10,
         false, false},
        {"12: signature over other bytes",
         [](auto& i) { i.signature = hostKey().sign(std::vector<std::uint8_t>{1}); }, goldenIssuedAt + 10,
         false, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.rule);
        auto invitation = goldenInvitation();
        testCase.mutate(invitation);
        if (testCase.resign) {
            invitation = signedBy(std::move(invitation));
        }
        // maximumClockSkew is the 300 s allowance that the rule 9 and rule 10 cases sit on.
        EXPECT_EQ(invitation.validate(Date{testCase.now}, PairingInvitation::maximumClockSkew),
                  testCase.valid);
    }
}

TEST(PairingInvitationTest, SigningPayloadCarriesZeroCountsForEmptyFields) {
    // After the label come one zero byte, five 8-byte zero counts for the empty strings and byte
    // fields, and then the two times as 8-byte values, most significant byte first.
    const auto payload = PairingInvitation::signingPayload("", "", "", {}, {}, Date{-978'307'200.0}, Date{0});
    const std::string label = toHex(testsupport::bytesOf("Brivon Pairing Invitation Record v1"));
    // Five zero counts; the 1970 instant gives 0 ms; 2001-01-01 gives 978,307,200,000 ms.
    EXPECT_EQ(toHex(payload.view()),
              label + "00" + std::string(5 * 8, '0') + "0000000000000000" + "000000e3c7a73400");
}

TEST(PairingInvitationTest, ErrorsCarryTheirTexts) {
    const std::vector<std::pair<Code, std::string_view>> texts = {
        {Code::invalidEncoding, "The pairing invitation is not valid."},
        {Code::invalidSignature, "The pairing invitation failed identity verification."},
        {Code::expired, "The pairing invitation expired. Create a new invitation on the Mac."},
        {Code::wrongHost, "This invitation belongs to a different Mac."},
    };
    for (const auto& [code, text] : texts) {
        // what() returns the user-facing text fixed for each code.
        EXPECT_EQ(PairingInvitationError(code).what(), text);
    }
    EXPECT_EQ(PairingInvitationError(Code::expired), PairingInvitationError(Code::expired));
}

TEST(PairingInvitationTest, SessionDescriptorCarriesWhatThePairingNeeds) {
    const auto invitation = goldenInvitation();
    const auto descriptor = invitation.sessionDescriptor();
    EXPECT_EQ(descriptor, (PairingSessionDescriptor{
                              "pi_golden-invitation", std::string(pairinggolden::hostIdentifier),
                              publicKeyBytes(hostKey()), platform::SecureBytes(sequence(0xB0, 32))}));
}

TEST(PairingInvitationTest, NonFiniteTimesCannotBeWritten) {
    auto invitation = goldenInvitation();
    invitation.expiresAt = Date{std::numeric_limits<double>::infinity()};
    // An infinite time throws EncodingError instead of producing text.
    EXPECT_THROW(invitation.encodedString(), EncodingError);
}

}  // namespace
}  // namespace olvista
