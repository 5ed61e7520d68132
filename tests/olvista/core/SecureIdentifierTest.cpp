/*
 * Checks the URL-safe base64 codec and the prefixed identifiers built on it. Encode must emit the
 * URL alphabet without padding, while decode also accepts the standard alphabet, padding and spare
 * bits but refuses foreign characters and lengths no base64 text can have. An identifier is a
 * prefix followed by the encoding of 32 bytes, and it is valid only with the exact prefix and the
 * one canonical body that re-encoding those bytes gives. The tests round-trip generated
 * identifiers through decode and encode, and compare the general prefix check with the per-kind
 * checks of ClientIdentity and ClientLookupIdentity.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "olvista/core/ClientLookupIdentity.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "tests/support/Hex.hpp"

namespace olvista {
namespace {

using testsupport::fromHex;

// 32 bytes 0x00..0x1f; body computed with Python's base64.urlsafe_b64encode, "=" stripped.
// Built by appending, which keeps GCC 12 from a false array-bounds warning on "text" + string.
std::string joined(std::string_view prefix, std::string_view body) {
    std::string text(prefix);
    text.append(body);
    return text;
}

// 43 characters, because 32 bytes are 256 bits and ceil(256 / 6) = 43, so the last character
// carries 4 data bits and 2 zero spare bits; with a 4-character prefix this gives the 47
// characters checked below.
constexpr std::string_view countingBody = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(Base64URLTest, EncodesWithTheUrlAlphabetAndNoPadding) {
    struct Case {
        const char* hex;
        const char* text;
    };
    // Each case is checked in both directions, so every text here must be the canonical encoding;
    // one byte (8 bits) needs two characters, and "_w" rather than "_w==" shows that padding is
    // left off.
    const Case cases[] = {
        {"", ""},
        {"fbff", "-_8"},  // standard base64 would give "+/8="
        {"ff", "_w"},
        {"000102", "AAEC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64URL::encode(fromHex(c.hex)), c.text) << c.hex;
        const auto decoded = Base64URL::decode(c.text);
        // ASSERT returns from the whole test on failure, so *decoded is never read from an empty
        // result.
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(*decoded, fromHex(c.hex)) << c.text;
    }
}

TEST(Base64URLTest, DecodeAcceptsStandardAlphabetPaddingAndSpareBits) {
    struct Case {
        const char* text;
        const char* hex;
    };
    // '_w' and '_x' differ only in the low bit of the second character, which a one-byte tail
    // never uses; "-_8" and "-_9" differ the same way in an 18-bit group holding 16 data bits.
    const Case cases[] = {
        {"+/8=", "fbff"}, {"-_8=", "fbff"}, {"_w==", "ff"}, {"_w=", "ff"},  // padded up to "_w=="
        {"_x", "ff"},  // the spare low bits of the last character are dropped
        {"-_9", "fbff"},
    };
    for (const auto& c : cases) {
        const auto decoded = Base64URL::decode(c.text);
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(*decoded, fromHex(c.hex)) << c.text;
    }
}

TEST(Base64URLTest, DecodeRefusesForeignCharactersAndImpossibleLengths) {
    // A length of one more than a multiple of four, as in "A" or "AAAAA", leaves a lone 6-bit
    // character that makes no byte; the others hold a blank, a newline, '*', non-ASCII bytes, or
    // '=' where no padding can stand.
    for (const std::string_view text : {"AAAAA", "A", "AA A", "AAA\n", "AA*A", "A=AA", "AA===", "====",
                                        "\xC3\xA9"
                                        "AA"}) {
        EXPECT_FALSE(Base64URL::decode(text)) << text;
    }
}

TEST(SecureIdentifierTest, GeneratedIdentifiersRoundTripTheirRandomBytes) {
    std::set<std::string> seen;
    for (int round = 0; round < 8; ++round) {
        const auto identifier = SecureIdentifier::generate("bc1_");
        // 4 prefix characters plus 43 body characters for 32 bytes.
        EXPECT_EQ(identifier.size(), 47u);
        EXPECT_TRUE(ClientIdentity::isValid(identifier)) << identifier;
        // Skipping the 4-character prefix leaves only the body to decode.
        const auto bytes = Base64URL::decode(std::string_view(identifier).substr(4));
        ASSERT_TRUE(bytes);
        ASSERT_EQ(bytes->size(), 32u);
        // Re-encoding the bytes must reproduce the identifier exactly, which shows that generate
        // emits the canonical form.
        EXPECT_EQ(joined("bc1_", Base64URL::encode(*bytes)), identifier);
        // insert reports false in .second for a repeat, so two equal identifiers among the eight
        // rounds fail here.
        EXPECT_TRUE(seen.insert(identifier).second) << "two identifiers were equal";
    }
}

TEST(SecureIdentifierTest, GenerateUsesTheGivenRandomSource) {
    struct Counting : platform::RandomSource {
        // Writes byte i as i, so the output is fixed and must match the precomputed countingBody.
        void fill(std::span<std::uint8_t> out) override {
            for (std::size_t index = 0; index < out.size(); ++index) {
                out[index] = static_cast<std::uint8_t>(index);
            }
        }
    } counting;
    EXPECT_EQ(SecureIdentifier::generate("bl1_", counting), "bl1_" + std::string(countingBody));
}

TEST(SecureIdentifierTest, OnlyTheCanonicalFormWithTheRightPrefixIsValid) {
    const std::string body(countingBody);
    // The last body character '8' (60) holds 4 data bits and 2 spare bits set to zero; '9' (61)
    // decodes to the same bytes with a spare bit set.
    std::string spareBitsSet = body;
    spareBitsSet.back() = '9';
    // Decode cannot tell the two bodies apart, so only the validity check can reject the form with
    // a spare bit set.
    ASSERT_EQ(Base64URL::decode(spareBitsSet), Base64URL::decode(body));
    // 0xfb 0xff repeated encodes with "-" and "_"; the same bytes in the standard alphabet use "+" and "/".
    std::vector<std::uint8_t> highBytes;
    // Sixteen pairs give the 32 bytes an identifier body needs.
    for (int index = 0; index < 16; ++index) {
        highBytes.insert(highBytes.end(), {0xFB, 0xFF});
    }
    const auto urlBody = Base64URL::encode(highBytes);
    // Guards that the body really contains '-'; otherwise the replaced copy would equal the
    // original and the plus case would test nothing.
    ASSERT_NE(urlBody.find('-'), std::string::npos);
    std::string plusBody = urlBody;
    std::replace(plusBody.begin(), plusBody.end(), '-', '+');
    std::string slashBody = urlBody;
    std::replace(slashBody.begin(), slashBody.end(), '_', '/');

    struct Case {
        const char* name;
        std::string identifier;
        bool valid;
    };
    // 42 characters hold only 252 bits and 44 add a character too many, so both miss the required
    // 43; the 31- and 33-byte bodies are canonical encodings of the wrong byte count.
    const std::vector<Case> cases = {
        {"canonical", joined("bc1_", body), true},
        {"other prefix", joined("bl1_", body), false},
        {"prefix in another case", joined("BC1_", body), false},
        {"bare prefix", "bc1_", false},
        {"empty", "", false},
        {"spare bits set", joined("bc1_", spareBitsSet), false},
        {"trailing padding", joined("bc1_", body + "="), false},
        {"42-character body", joined("bc1_", body.substr(0, 42)), false},
        {"44-character body", joined("bc1_", body + "A"), false},
        {"canonical with URL characters", joined("bc1_", urlBody), true},
        {"plus in place of hyphen", joined("bc1_", plusBody), false},
        {"slash in place of underscore", joined("bc1_", slashBody), false},
        {"blank", joined("bc1_", body.substr(0, 42) + " "), false},
        {"31 bytes", joined("bc1_", Base64URL::encode(std::vector<std::uint8_t>(31, 7))), false},
        {"33 bytes", joined("bc1_", Base64URL::encode(std::vector<std::uint8_t>(33, 7))), false},
    };
    for (const auto& c : cases) {
        // The two checks must agree on every case, so ClientIdentity has to act as the general
        // check with the "bc1_" prefix.
        EXPECT_EQ(SecureIdentifier::isValid(c.identifier, "bc1_"), c.valid) << c.name;
        EXPECT_EQ(ClientIdentity::isValid(c.identifier), c.valid) << c.name;
    }
}

TEST(SecureIdentifierTest, EachKindChecksItsOwnPrefix) {
    const std::string body(countingBody);
    EXPECT_TRUE(ClientLookupIdentity::isValid(joined("bl1_", body)));
    EXPECT_FALSE(ClientLookupIdentity::isValid(joined("bc1_", body)));
    EXPECT_FALSE(ClientIdentity::isValid(joined("bl1_", body)));
    // The general check accepts whatever prefix it is given, including one without a named kind
    // here.
    EXPECT_TRUE(SecureIdentifier::isValid(joined("bh1_", body), "bh1_"));
}

}  // namespace
}  // namespace olvista
