/*
 * Checks P256PublicKey, which is built from a 65-byte X9.63 uncompressed point (0x04, then x and
 * y) and verifies DER ECDSA signatures over a message. parse returns an empty optional on bad
 * bytes, while fromX963 throws CryptoError invalidKey, and the tests hold both to the same
 * answers. verify returns false instead of throwing for any signature it does not accept. That
 * includes well-formed BER that is not strict DER.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/P256PublicKey.hpp"
#include "tests/platform/crypto/CryptoTestSupport.hpp"
#include "tests/platform/crypto/P256TestKey.hpp"

namespace platform {
namespace {

using testing::bytesOf;
using testing::expectCryptoError;
using testing::fromHex;
using testing::P256TestKey;
using testing::toHex;

// Takes the vector by value, so each call returns an altered copy and leaves the source intact.
std::vector<std::uint8_t> withByte(std::vector<std::uint8_t> bytes, std::size_t index, std::uint8_t value) {
    bytes.at(index) = value;
    return bytes;
}

TEST(P256PublicKeyTest, ParsesAndWritesX963) {
    const auto key = P256PublicKey::fromX963(P256TestKey::x963());
    EXPECT_EQ(toHex(key.x963()), toHex(P256TestKey::x963()));
    // parse and fromX963 of the same bytes must give equal keys.
    EXPECT_EQ(key, *P256PublicKey::parse(P256TestKey::x963()));
}

TEST(P256PublicKeyTest, RefusesWhatIsNotAnUncompressedCurvePoint) {
    const auto good = P256TestKey::x963();
    // The 64 coordinate bytes without the 0x04 prefix.
    const std::vector<std::uint8_t> coordinates(good.begin() + 1, good.end());
    std::vector<std::uint8_t> compressed(good.begin(), good.begin() + 33);
    // The compressed form is the prefix and x only, 33 bytes, with the prefix 0x02 or 0x03 taken
    // from the low bit of y's last byte.
    compressed[0] = 0x02 | (good.back() & 1);
    const std::vector<std::uint8_t> allZero(65, 0);
    // 0x04 followed by 64 zero bytes has the right length and prefix but is not a point on the
    // curve.
    const std::vector<std::uint8_t> zeroPoint = withByte(allZero, 0, 0x04);
    auto longer = good;
    longer.push_back(0);

    struct Refusal {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Refusal refusals[] = {
        {"empty", {}},
        {"raw 64-byte coordinates without 0x04", coordinates},
        {"66 bytes", longer},
        {"64 bytes with 0x04", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"compressed form", compressed},
        {"prefix 0x05", withByte(good, 0, 0x05)},
        {"hybrid prefix 0x06", withByte(good, 0, 0x06)},
        {"hybrid prefix 0x07", withByte(good, 0, 0x07)},
        {"y changed: off the curve", withByte(good, 64, static_cast<std::uint8_t>(good[64] ^ 0x01))},
        {"x changed: off the curve", withByte(good, 1, static_cast<std::uint8_t>(good[1] ^ 0x01))},
        {"point (0, 0)", zeroPoint},
        {"the point at infinity encoding", std::vector<std::uint8_t>{0x00}},
    };
    // Each bad input is checked through both entry points.
    for (const auto& r : refusals) {
        EXPECT_FALSE(P256PublicKey::parse(r.bytes).has_value()) << r.name;
        expectCryptoError(
            CryptoError::Code::invalidKey, [&] { P256PublicKey::fromX963(r.bytes); }, r.name);
    }
}

TEST(P256PublicKeyTest, VerifiesASignatureMadeByTheOpensslTool) {
    const auto key = P256PublicKey::fromX963(P256TestKey::x963());
    // The message is passed unhashed; the signature was made over its SHA-256 digest, so verify
    // does the hashing itself.
    EXPECT_TRUE(key.verify(P256TestKey::message(), P256TestKey::derSignature()));
}

TEST(P256PublicKeyTest, AnswersFalseForEveryBadSignature) {
    const auto key = P256PublicKey::fromX963(P256TestKey::x963());
    const auto good = P256TestKey::derSignature();
    auto flip = [&](std::size_t index) {
        auto copy = good;
        copy.at(index) ^= 0x01;
        return copy;
    };
    auto trailing = good;
    trailing.push_back(0);
    // The same SEQUENCE with its length in the long form: valid BER, not DER.
    const auto longFormLength = fromHex("3081" + toHex(good).substr(2));

    struct Refusal {
        const char* name;
        std::vector<std::uint8_t> message;
        std::vector<std::uint8_t> signature;
    };
    // flip(10) lands inside r, which begins after the four header bytes 30 45 02 20; flipping the
    // last byte changes s.
    const Refusal refusals[] = {
        {"empty signature", P256TestKey::message(), {}},
        {"truncated", P256TestKey::message(), std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"only the header", P256TestKey::message(),
         std::vector<std::uint8_t>(good.begin(), good.begin() + 2)},
        {"raw r||s", P256TestKey::message(), P256TestKey::rawSignature()},
        {"byte flipped in r", P256TestKey::message(), flip(10)},
        {"byte flipped in s", P256TestKey::message(), flip(good.size() - 1)},
        {"sequence tag changed", P256TestKey::message(), flip(0)},
        {"trailing byte", P256TestKey::message(), trailing},
        {"long-form length", P256TestKey::message(), longFormLength},
        {"81 bytes", P256TestKey::message(), std::vector<std::uint8_t>(81, 0x30)},
        {"other message", bytesOf("host identity messagE"), good},
        {"empty message", {}, good},
    };
    // verify must answer false, not throw, for every case, whether malformed or merely wrong.
    for (const auto& r : refusals) {
        EXPECT_FALSE(key.verify(r.message, r.signature)) << r.name;
    }
}

}  // namespace
}  // namespace platform
