/*
 * Tests a shared secret that signs messages with HMAC-SHA256 under its key and verifies codes
 * against messages. Signing is checked against known digests, and verification must refuse any
 * change to the message, the key or the code's length or bits. fromString must use the text's
 * bytes as the key without decoding them.
 */
#include <gtest/gtest.h>

#include "olvista/core/SharedSecret.hpp"
#include "tests/support/Hex.hpp"

namespace olvista {
namespace {

using testsupport::bytesOf;
using testsupport::fromHex;
using testsupport::toHex;

// Computed with Python: hmac.new(key, message, hashlib.sha256).hexdigest().
TEST(SharedSecretTest, SignIsHmacSha256UnderTheKey) {
    struct Case {
        const char* key;
        const char* message;
        const char* codeHex;
    };
    const Case cases[] = {
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {"key", "The quick brown fox jumps over the lazy dog",
         "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
    };
    for (const auto& c : cases) {
        const auto secret = SharedSecret::fromString(c.key);
        const auto code = secret.sign(bytesOf(c.message));
        EXPECT_EQ(toHex(code), c.codeHex) << c.key;
        // Each code must verify under the key and message that produced it.
        EXPECT_TRUE(secret.verify(code, bytesOf(c.message))) << c.key;
    }
}

TEST(SharedSecretTest, VerifyRefusesOtherMessagesKeysAndLengths) {
    // 64 hex digits give a 32-byte key.
    const SharedSecret secret(fromHex("a0a589e1c46221796c3dafa6d4ebe802c0877f146a01663125035539575b6a6a"));
    const auto message = bytesOf("message");
    const auto code = secret.sign(message);
    const std::vector<std::uint8_t> codeBytes(code.begin(), code.end());
    auto flippedCode = codeBytes;
    // Flips the top bit of the last of the 32 bytes, a change that a check of only the leading
    // bytes would miss.
    flippedCode[31] ^= 0x80;
    auto longerCode = codeBytes;
    longerCode.push_back(0);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> code;
        std::vector<std::uint8_t> message;
        bool valid;
    };
    // The 31-byte code matches the real one byte for byte but is still refused, like the longer
    // and the empty codes.
    const std::vector<Case> cases = {
        {"matching", codeBytes, message, true},
        {"other message", codeBytes, bytesOf("messagf"), false},
        {"empty message", codeBytes, {}, false},
        {"31-byte prefix", std::vector(codeBytes.begin(), codeBytes.end() - 1), message, false},
        {"33 bytes", longerCode, message, false},
        {"empty code", {}, message, false},
        {"flipped bit", flippedCode, message, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secret.verify(c.code, c.message), c.valid) << c.name;
    }
    EXPECT_FALSE(SharedSecret::fromString("other key").verify(codeBytes, message));

    // An empty key still signs and verifies, but only for the message it signed.
    const auto empty = SharedSecret::fromString("");
    const auto emptyCode = empty.sign({});
    EXPECT_TRUE(empty.verify(emptyCode, {}));
    EXPECT_FALSE(empty.verify(emptyCode, message));
}

TEST(SharedSecretTest, FromStringTakesTheTextBytesWithoutDecoding) {
    // A 44-character base64 text; the key must be those 44 characters, not the bytes they would
    // decode to.
    const std::string base64Text = "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8=";
    ASSERT_EQ(base64Text.size(), 44u);
    const auto secret = SharedSecret::fromString(base64Text);
    EXPECT_EQ(secret.key.size(), 44u);
    EXPECT_EQ(secret, SharedSecret(bytesOf(base64Text)));
    // Differs only in the last data character, whose spare bits a base64 decoder drops, so the two
    // texts must still give different keys.
    EXPECT_NE(secret, SharedSecret::fromString("oKQvc7HewvupficipZ6lk2UznkY2gxu6hDa9j3v0yz5="));
    EXPECT_EQ(SharedSecret::authenticationCodeLength, 32u);
}

}  // namespace
}  // namespace olvista
