/*
 * Checks the ChaCha20-Poly1305 wrapper ChaChaPoly against a known record and against altered or
 * wrongly sized inputs. Two call shapes are used. One shape of seal and open returns a new vector
 * holding the ciphertext with the 16-byte tag appended. The other writes into caller buffers with
 * the tag kept apart, and the tests use it in place. Failures are checked by error code through
 * expectCryptoError: authenticationFailed for anything that does not verify, and invalidKey or
 * invalidLength for bad sizes. A failed in-place open must also leave the output zeroed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/ChaChaPoly.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "tests/platform/crypto/CryptoTestSupport.hpp"

namespace platform {
namespace {

using testing::bytesOf;
using testing::expectCryptoError;
using testing::fromHex;
using testing::toHex;

// RFC 8439 section 2.8.2.
const auto key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
// The nonce is 12 bytes; RefusesWrongSizes shows that 13 or 0 bytes are refused with
// invalidLength.
const auto nonce = fromHex("070000004041424344454647");
const auto aad = fromHex("50515253c0c1c2c3c4c5c6c7");
const auto plaintext = bytesOf(
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
    "would be "
    "it.");
const std::string ciphertextHex =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a"
    "9e060b29"
    "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
    "86cec64b"
    "6116";
// 32 hex digits make a 16-byte tag, the least a sealed record can hold.
const std::string tagHex = "1ae10b594f09e26a7e902ecbd0600691";

TEST(ChaChaPolyTest, SealsAndOpensTheKnownRecord) {
    const auto sealed = ChaChaPoly::seal(key, nonce, plaintext, aad);
    // The single-buffer seal puts the ciphertext first and the tag last, so the expected hex is
    // the two vectors joined.
    EXPECT_EQ(toHex(sealed), ciphertextHex + tagHex);
    EXPECT_EQ(ChaChaPoly::open(key, nonce, sealed, aad), plaintext);
}

TEST(ChaChaPolyTest, EmptyPlaintextIsJustATag) {
    // From python3 cryptography: ChaCha20Poly1305(key).encrypt(nonce, b"", b"").
    const auto sealed = ChaChaPoly::seal(key, nonce, {}, {});
    // With nothing to encrypt, the output is only the 16-byte tag.
    EXPECT_EQ(toHex(sealed), "a0784d7a4716f3feb4f64e7f4b39bf04");
    EXPECT_TRUE(ChaChaPoly::open(key, nonce, sealed, {}).empty());
}

TEST(ChaChaPolyTest, SealsAndOpensInPlace) {
    auto buffer = plaintext;
    std::vector<std::uint8_t> tag(ChaChaPoly::tagSize);
    // Input and output are the same span here, and the expected ciphertext shows encryption still
    // comes out right when they alias; the tag goes to its own buffer of exactly tagSize bytes.
    ChaChaPoly::seal(key, nonce, buffer, aad, buffer, tag);
    EXPECT_EQ(toHex(buffer), ciphertextHex);
    EXPECT_EQ(toHex(tag), tagHex);
    // The span open takes the tag right after the ciphertext and the associated data after the
    // tag, an order unlike seal's, where associated data comes before the output and tag.
    ChaChaPoly::open(key, nonce, buffer, tag, aad, buffer);
    EXPECT_EQ(buffer, plaintext);
}

TEST(ChaChaPolyTest, RefusesAnythingAltered) {
    const auto sealed = fromHex(ciphertextHex + tagHex);
    // Each call flips the low bit of one byte in a fresh copy, so the cases below do not affect
    // each other.
    auto flip = [&](std::size_t index) {
        auto copy = sealed;
        copy[index] ^= 0x01;
        return copy;
    };
    auto otherNonce = nonce;
    // One flipped bit in the nonce and one in the key give inputs of the right size but the wrong
    // value.
    otherNonce[11] ^= 0x01;
    auto otherKey = key;
    otherKey[0] ^= 0x01;

    struct Refusal {
        const char* name;
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> nonce;
        std::vector<std::uint8_t> sealed;
        std::vector<std::uint8_t> aad;
    };
    // A record shorter than a tag, or empty, is reported as authenticationFailed like any forgery,
    // not as invalidLength.
    const Refusal refusals[] = {
        {"ciphertext byte", key, nonce, flip(0), aad},
        {"tag byte", key, nonce, flip(sealed.size() - 1), aad},
        {"truncated", key, nonce, std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1), aad},
        {"shorter than a tag", key, nonce, std::vector<std::uint8_t>(15, 0), aad},
        {"empty", key, nonce, {}, aad},
        {"other associated data", key, nonce, sealed, bytesOf("other")},
        {"associated data left out", key, nonce, sealed, {}},
        {"other nonce", key, otherNonce, sealed, aad},
        {"other key", otherKey, nonce, sealed, aad},
    };
    // Every case must fail with the same code, so the caller cannot tell which part was altered.
    for (const auto& r : refusals) {
        expectCryptoError(
            CryptoError::Code::authenticationFailed,
            [&] { ChaChaPoly::open(r.key, r.nonce, r.sealed, r.aad); }, r.name);
    }
}

// Only the tag is altered, so the ciphertext itself would decrypt correctly; the test checks that
// open clears the output instead of leaving that plaintext behind when verification fails.
TEST(ChaChaPolyTest, WipesThePlaintextWhenTheTagFails) {
    auto buffer = fromHex(ciphertextHex);
    auto tag = fromHex(tagHex);
    tag[0] ^= 0x01;
    expectCryptoError(CryptoError::Code::authenticationFailed,
                      [&] { ChaChaPoly::open(key, nonce, buffer, tag, aad, buffer); });
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(buffer.size(), 0));
}

// Key size errors are reported as invalidKey, while nonce, tag and output size errors are reported
// as invalidLength.
TEST(ChaChaPolyTest, RefusesWrongSizes) {
    // 31 bytes is one short of the 32-byte key.
    const std::vector<std::uint8_t> shortKey(31, 1);
    const std::vector<std::uint8_t> longNonce(13, 1);
    const auto sealed = ChaChaPoly::seal(key, nonce, plaintext, aad);
    std::vector<std::uint8_t> out(plaintext.size());
    std::vector<std::uint8_t> shortTag(15);
    using Code = CryptoError::Code;
    expectCryptoError(
        Code::invalidKey, [&] { ChaChaPoly::seal(shortKey, nonce, plaintext, aad); }, "seal key");
    expectCryptoError(
        Code::invalidKey, [&] { ChaChaPoly::open(shortKey, nonce, sealed, aad); }, "open key");
    expectCryptoError(
        Code::invalidLength, [&] { ChaChaPoly::seal(key, longNonce, plaintext, aad); }, "seal nonce");
    expectCryptoError(
        Code::invalidLength, [&] { ChaChaPoly::open(key, {}, sealed, aad); }, "open nonce");
    expectCryptoError(
        Code::invalidLength, [&] { ChaChaPoly::seal(key, nonce, plaintext, aad, out, shortTag); },
        "short tag");
    // Both the output and the tag are short here, and the test only requires invalidLength,
    // whichever check fires first.
    expectCryptoError(
        Code::invalidLength,
        [&] { ChaChaPoly::seal(key, nonce, plaintext, aad, std::span(out).first(3), shortTag); },
        "short output");
}

}  // namespace
}  // namespace platform
