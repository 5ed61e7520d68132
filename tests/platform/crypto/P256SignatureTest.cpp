/*
 * Checks P256Signature's conversions between DER ECDSA signatures and the raw 64-byte form, r then
 * s, each a 32-byte big-endian number. derToRaw left-pads each INTEGER to 32 bytes, and rawToDer
 * writes minimal INTEGERs. Both throw CryptoError invalidSignatureEncoding on input they refuse,
 * and DER is held to strict rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/P256Signature.hpp"
#include "tests/platform/crypto/CryptoTestSupport.hpp"
#include "tests/platform/crypto/P256TestKey.hpp"

namespace platform {
namespace {

using testing::expectCryptoError;
using testing::fromHex;
using testing::P256TestKey;
using testing::toHex;

struct EncodingCase {
    const char* name;
    // 64 bytes as hex, r then s.
    std::string raw;
    std::string der;
};

// The openssl signature, plus hand-encoded small and high-bit numbers (DER INTEGERs are minimal and
// get a 0x00 byte when their top bit is set).
const EncodingCase encodingCases[] = {
    {"openssl signature",
     "611474ac67278cc5a1e65fe723d958febad3fc565e2aab4218b744b92b0815acb04bcbd8e76cfa58254e6afcf0a3a80747ca169"
     "bb9cdb39"
     "33db01097d91c735a",
     "30450220611474ac67278cc5a1e65fe723d958febad3fc565e2aab4218b744b92b0815ac022100b04bcbd8e76cfa58254e6afcf"
     "0a3a807"
     "47ca169bb9cdb3933db01097d91c735a"},
    {"small numbers",
     "0000000000000000000000000000000000000000000000000000000000000001000000000000000000000000000000000000000"
     "000000000"
     "0000000000000080",
     "3007020101020200 80"},
    {"both numbers with the top bit set",
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff800000000000000000000000000000000000000"
     "0000000"
     "000000000000000000",
     "3046022100ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff02210080000000000000000000000"
     "00000000000"
     "000000000000000000000000000000"},
};

// For "small numbers", r = 1 is encoded as 02 01 01 and s = 0x80 as 02 02 00 80, and derToRaw pads
// both back to 32 bytes.
TEST(P256SignatureTest, ConvertsBothWays) {
    for (const auto& c : encodingCases) {
        EXPECT_EQ(toHex(P256Signature::derToRaw(fromHex(c.der))), c.raw) << c.name;
        // Both sides go through fromHex and toHex, so the space in the small-numbers vector does
        // not affect the comparison.
        EXPECT_EQ(toHex(P256Signature::rawToDer(fromHex(c.raw))), toHex(fromHex(c.der))) << c.name;
    }
}

TEST(P256SignatureTest, RefusesMalformedDer) {
    const auto good = P256TestKey::derSignature();
    auto trailing = good;
    trailing.push_back(0);
    struct Refusal {
        const char* name;
        std::vector<std::uint8_t> der;
    };
    // Each case breaks one DER rule: a long-form length where short form fits, an extra leading
    // zero, a top bit set with no zero before it (a negative number), or a number too big for 32
    // bytes.
    const Refusal refusals[] = {
        {"empty", {}},
        {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"trailing byte", trailing},
        {"raw r||s", P256TestKey::rawSignature()},
        {"long-form length", fromHex("308107020101020200 80")},
        {"non-minimal integer", fromHex("300702020001020101")},
        {"negative r", fromHex("3006020180020101")},
        {"r of 33 significant bytes", fromHex("3026022101" + std::string(64, '0') + "020101")},
        {"73 bytes", std::vector<std::uint8_t>(73, 0x30)},
    };
    // Unlike P256PublicKey::verify, which answers false, derToRaw throws on these malformed
    // inputs.
    for (const auto& r : refusals) {
        expectCryptoError(
            CryptoError::Code::invalidSignatureEncoding, [&] { P256Signature::derToRaw(r.der); }, r.name);
    }
}

TEST(P256SignatureTest, RefusesRawOfTheWrongSize) {
    // Any length other than 64 is refused, including 72; the 0u literals make an unsigned list
    // whose values convert to size_t.
    for (std::size_t size : {0u, 63u, 65u, 72u}) {
        expectCryptoError(
            CryptoError::Code::invalidSignatureEncoding,
            [&] { P256Signature::rawToDer(std::vector<std::uint8_t>(size, 1)); },
            std::to_string(size) + " bytes");
    }
}

}  // namespace
}  // namespace platform
