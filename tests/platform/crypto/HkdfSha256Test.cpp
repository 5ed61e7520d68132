/*
 * Checks HkdfSha256 against known vectors and its output length limits. Each case is run two ways,
 * the one-call deriveKey and extract followed by expand, and both must give the same output. The
 * pseudorandom key from extract is also compared when the case supplies one. Results are objects
 * with view() and empty(), and toHex reads them through view().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/HkdfSha256.hpp"
#include "tests/platform/crypto/CryptoTestSupport.hpp"

namespace platform {
namespace {

using testing::bytesOf;
using testing::expectCryptoError;
using testing::fromHex;
using testing::toHex;

struct HkdfCase {
    const char* name;
    std::vector<std::uint8_t> inputKeyMaterial;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> info;
    std::string pseudorandomKey;  // empty when the case gives none
    // Expected output as hex; its length sets how many bytes are asked for.
    std::string output;
};

// RFC 5869 test cases 1 and 3 (the latter without salt and info); the empty input key material case
// from python3 cryptography's HKDF(SHA256(), 42, b"salt", b"info").derive(b"").
std::vector<HkdfCase> hkdfCases() {
    return {
        {"rfc5869 case 1", std::vector<std::uint8_t>(22, 0x0b), fromHex("000102030405060708090a0b0c"),
         fromHex("f0f1f2f3f4f5f6f7f8f9"), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"rfc5869 case 3",
         std::vector<std::uint8_t>(22, 0x0b),
         {},
         {},
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {"empty input key material",
         {},
         bytesOf("salt"),
         bytesOf("info"),
         "",
         "7aac7b8120501c2c8e1ee50e6cde135361e99ceb9d8d406ac528b9e9175614c060cbc045f3b60edab70f"},
    };
}

TEST(HkdfSha256Test, DerivesKnownKeys) {
    for (const auto& c : hkdfCases()) {
        // Hex uses two digits per byte, so the 84-digit outputs here ask for 42 bytes.
        const auto length = c.output.size() / 2;
        EXPECT_EQ(toHex(HkdfSha256::deriveKey(c.inputKeyMaterial, c.salt, c.info, length).view()), c.output)
            << c.name;
        // extract takes the salt before the input key material, the opposite of deriveKey's
        // argument order.
        const auto prk = HkdfSha256::extract(c.salt, c.inputKeyMaterial);
        if (!c.pseudorandomKey.empty()) {
            EXPECT_EQ(toHex(prk.view()), c.pseudorandomKey) << c.name;
        }
        // Expanding the extracted key must match deriveKey, so deriveKey behaves as extract then
        // expand.
        EXPECT_EQ(toHex(HkdfSha256::expand(prk.view(), c.info, length).view()), c.output) << c.name;
    }
}

TEST(HkdfSha256Test, OutputLengthLimits) {
    const std::vector<std::uint8_t> ikm(32, 0x6b);
    // The last 16 of 8,160 bytes, from python3 cryptography's HKDF(SHA256(), 8160, None, b"").derive(b"k" *
    // 32).
    const auto longest = HkdfSha256::deriveKey(ikm, {}, {}, HkdfSha256::maximumOutputSize);
    // Only the last 16 bytes are checked, and in HKDF's expand chain each block depends on the one
    // before it.
    EXPECT_EQ(toHex(longest.view().last(16)), "448ab27e68c5217899648c449339e960");
    // A zero length is allowed and yields an empty result rather than an error.
    EXPECT_TRUE(HkdfSha256::deriveKey(ikm, {}, {}, 0).empty());

    // One byte past maximumOutputSize is refused with invalidLength rather than cut short.
    expectCryptoError(CryptoError::Code::invalidLength,
                      [&] { HkdfSha256::deriveKey(ikm, {}, {}, HkdfSha256::maximumOutputSize + 1); });
    // ikm is 32 bytes, so here it passes as a pseudorandom key and only the length is wrong.
    expectCryptoError(CryptoError::Code::invalidLength,
                      [&] { HkdfSha256::expand(ikm, {}, HkdfSha256::maximumOutputSize + 1); });
    // A 31-byte pseudorandom key is refused as invalidKey even though the length asked for is
    // allowed.
    expectCryptoError(CryptoError::Code::invalidKey,
                      [&] { HkdfSha256::expand(std::vector<std::uint8_t>(31, 1), {}, 32); });
}

}  // namespace
}  // namespace platform
