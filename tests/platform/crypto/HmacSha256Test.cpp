/*
 * Checks HmacSha256::compute against known codes, and HmacSha256::verify against the same codes
 * and against altered inputs. verify answers with a bool rather than throwing, so each refusal is
 * an EXPECT_FALSE. The keys cover short, longer than a block, and empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/HmacSha256.hpp"
#include "tests/platform/crypto/CryptoTestSupport.hpp"

namespace platform {
namespace {

using testing::bytesOf;
using testing::fromHex;
using testing::toHex;

struct MacCase {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> message;
    // Expected 32-byte code as 64 lowercase hex digits.
    std::string code;
};

// RFC 4231 test cases 1, 2 and 6 (the last with a key longer than a block); the empty-key cases
// from python3 hmac.new(b"", msg, hashlib.sha256).
std::vector<MacCase> macCases() {
    return {
        {"rfc4231 case 1", std::vector<std::uint8_t>(20, 0x0b), bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"rfc4231 case 2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"rfc4231 case 6", std::vector<std::uint8_t>(131, 0xaa),
         bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"empty key, empty message",
         {},
         {},
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {"empty key", {}, bytesOf("abc"), "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
    };
}

TEST(HmacSha256Test, ComputesKnownCodesAndVerifiesThem) {
    for (const auto& c : macCases()) {
        const auto code = HmacSha256::compute(c.key, c.message);
        EXPECT_EQ(toHex(code), c.code) << c.name;
        // verify is checked both with the code just computed and with a separately decoded copy,
        // so a pass does not depend on reusing compute's buffer.
        EXPECT_TRUE(HmacSha256::verify(c.key, c.message, code)) << c.name;
        EXPECT_TRUE(HmacSha256::verify(c.key, c.message, fromHex(c.code))) << c.name;
    }
}

TEST(HmacSha256Test, RefusesEveryAlteredInput) {
    const auto key = bytesOf("Jefe");
    const auto message = bytesOf("what do ya want for nothing?");
    const auto good = fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    auto flipped = [&](std::size_t index) {
        auto copy = good;
        // The top bit is flipped; at() throws if the index falls outside the 32-byte code.
        copy.at(index) ^= 0x80;
        return copy;
    };
    auto longer = good;
    // A correct code with one extra byte must still be refused, so verify checks the length, not
    // just a prefix.
    longer.push_back(0);

    struct Refusal {
        const char* name;
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> message;
        std::vector<std::uint8_t> code;
    };
    // The 31-byte prefix and the 33-byte code show that verify needs exactly 32 bytes; the key and
    // message cases differ from the good ones by a single character or by being empty.
    const Refusal refusals[] = {
        {"first byte flipped", key, message, flipped(0)},
        {"last byte flipped", key, message, flipped(31)},
        {"31-byte prefix", key, message, std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"33 bytes", key, message, longer},
        {"empty code", key, message, {}},
        {"other message", key, bytesOf("what do ya want for nothing!"), good},
        {"other key", bytesOf("jefe"), message, good},
        {"empty key", {}, message, good},
    };
    for (const auto& r : refusals) {
        EXPECT_FALSE(HmacSha256::verify(r.key, r.message, r.code)) << r.name;
    }
}

}  // namespace
}  // namespace platform
