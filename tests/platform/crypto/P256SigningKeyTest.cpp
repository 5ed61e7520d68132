/*
 * Checks import, export, signing and range checks of P256SigningKey against one key made outside
 * the project. A key comes from a 32-byte raw scalar, from SEC1 or PKCS#8 DER, or from generate().
 * It exports all three forms and a P256PublicKey. sign produces DER signatures that the public key
 * verifies, and every import path refuses bad input with CryptoError invalidKey.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/P256Signature.hpp"
#include "platform/crypto/P256SigningKey.hpp"
#include "tests/platform/crypto/CryptoTestSupport.hpp"
#include "tests/platform/crypto/P256TestKey.hpp"

namespace platform {
namespace {

using testing::bytesOf;
using testing::expectCryptoError;
using testing::fromHex;
using testing::P256TestKey;
using testing::toHex;

// The P-256 group order n; a valid scalar lies from 1 to n - 1.
const std::string curveOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TEST(P256SigningKeyTest, ImportsTheKnownKeyInEveryForm) {
    struct Form {
        const char* name;
        P256SigningKey key;
    };
    // Four imports of one key, so every later check must hold whatever form the key came from.
    Form forms[] = {
        {"raw scalar", P256SigningKey::fromRawScalar(P256TestKey::scalar())},
        {"SEC1 DER", P256SigningKey::fromDer(P256TestKey::sec1Der())},
        {"PKCS#8 DER", P256SigningKey::fromDer(P256TestKey::pkcs8Der())},
        // SEC1 without its optional public key: the public half is computed from the scalar.
        {"SEC1 DER without public key",
         P256SigningKey::fromDer(
             fromHex("30310201010420" + toHex(P256TestKey::scalar()) + "a00a06082a8648ce3d030107"))},
    };
    for (const auto& form : forms) {
        // All four forms must agree on the public point and on the scalar.
        EXPECT_EQ(toHex(form.key.publicKey().x963()), toHex(P256TestKey::x963())) << form.name;
        EXPECT_EQ(toHex(form.key.rawScalar().view()), toHex(P256TestKey::scalar())) << form.name;
        // The exports are byte for byte what the openssl tool writes for this key.
        EXPECT_EQ(toHex(form.key.sec1Der().view()), toHex(P256TestKey::sec1Der())) << form.name;
        EXPECT_EQ(toHex(form.key.pkcs8Der().view()), toHex(P256TestKey::pkcs8Der())) << form.name;
    }
}

TEST(P256SigningKeyTest, SignaturesVerifyAndUseFreshNonces) {
    const auto key = P256SigningKey::fromRawScalar(P256TestKey::scalar());
    const auto message = bytesOf("a transcript hash");
    const auto first = key.sign(message);
    const auto second = key.sign(message);
    // A signer that derived its nonce only from key and message would make these equal; the check
    // requires they differ.
    EXPECT_NE(first, second);
    for (const auto& signature : {first, second}) {
        // Every signature fits within maximumDerSize.
        EXPECT_LE(signature.size(), P256Signature::maximumDerSize);
        EXPECT_TRUE(key.publicKey().verify(message, signature));
        EXPECT_FALSE(key.publicKey().verify(bytesOf("another hash"), signature));
        // Strict DER: it converts to raw and back unchanged.
        EXPECT_EQ(P256Signature::rawToDer(P256Signature::derToRaw(signature)), signature);
    }
    // An empty message is signed and verified like any other.
    EXPECT_TRUE(key.publicKey().verify({}, key.sign({})));
}

TEST(P256SigningKeyTest, GeneratedKeysRoundTripThroughEveryExport) {
    const auto key = P256SigningKey::generate();
    const auto other = P256SigningKey::generate();
    // Two generated keys must not share a public key.
    EXPECT_FALSE(key.publicKey() == other.publicKey());
    const auto message = bytesOf("hello");
    const auto signature = key.sign(message);
    EXPECT_FALSE(other.publicKey().verify(message, signature));

    // A copy through each export must restore the same key: the same public point, and signatures
    // that verify under the original.
    const P256SigningKey copies[] = {
        P256SigningKey::fromRawScalar(key.rawScalar().view()),
        P256SigningKey::fromDer(key.pkcs8Der().view()),
        P256SigningKey::fromDer(key.sec1Der().view()),
    };
    for (const auto& copy : copies) {
        EXPECT_EQ(copy.publicKey(), key.publicKey());
        EXPECT_TRUE(key.publicKey().verify(message, copy.sign(message)));
    }
}

TEST(P256SigningKeyTest, RefusesScalarsOutsideTheGroup) {
    auto orderPlusOne = fromHex(curveOrderHex);
    // The order ends in byte 0x51, so adding or subtracting one changes only that byte, to 0x52 or
    // 0x50, with no carry.
    orderPlusOne.back() += 1;
    auto orderMinusOne = fromHex(curveOrderHex);
    orderMinusOne.back() -= 1;
    struct Refusal {
        const char* name;
        std::vector<std::uint8_t> scalar;
    };
    // The refusals cover wrong lengths, zero, n, n + 1 and the largest 32-byte value, all outside
    // 1 to n - 1.
    const Refusal refusals[] = {
        {"empty", {}},
        {"31 bytes", std::vector<std::uint8_t>(31, 1)},
        {"33 bytes", std::vector<std::uint8_t>(33, 1)},
        {"zero", std::vector<std::uint8_t>(32, 0)},
        {"the group order", fromHex(curveOrderHex)},
        {"the group order plus one", orderPlusOne},
        {"all ones", std::vector<std::uint8_t>(32, 0xff)},
    };
    for (const auto& r : refusals) {
        expectCryptoError(
            CryptoError::Code::invalidKey, [&] { P256SigningKey::fromRawScalar(r.scalar); }, r.name);
    }
    // The largest scalar is still a key.
    EXPECT_NO_THROW(P256SigningKey::fromRawScalar(orderMinusOne));
}

TEST(P256SigningKeyTest, RefusesDerThatIsNotAP256PrivateKey) {
    const auto good = P256TestKey::pkcs8Der();
    auto trailing = good;
    trailing.push_back(0);
    struct Refusal {
        const char* name;
        std::vector<std::uint8_t> der;
    };
    // Besides malformed bytes, these include DER for other kinds of key and a public key alone,
    // all refused with the same invalidKey.
    const Refusal refusals[] = {
        {"empty", {}},
        {"garbage", bytesOf("not a key at all")},
        {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"trailing byte", trailing},
        {"public key only", P256TestKey::publicKeyInfoDer()},
        {"raw scalar", P256TestKey::scalar()},
        // From `openssl ecparam -name secp384r1 -genkey -noout | openssl pkcs8 -topk8 -nocrypt -outform DER`.
        {"P-384 key", fromHex("3081b6020100301006072a8648ce3d020106052b8104002204819e30819b02010104300a76830e"
                              "4169294a6ca1ff22ceca2"
                              "8b3ceb3889df6736abcd8b9d1de720e4dcf443abf91f0fa12880514200722751a16a1640362000"
                              "4eb4e7e4a36ebf8d95997"
                              "8ebe2c5b7a78fa7bad94b86eaf3ca8aecd507129b1c7896c29345f8baf0aa6d5096a878204772a"
                              "b393428601b2b2b38533bf"
                              "9a1d802d3330956a4e90ec0f5dfebc50d1f22651df1978efc321d0d6bae29a31f500a2aa")},
        // From `openssl genpkey -algorithm X25519 -outform DER`.
        {"X25519 key", fromHex("302e020100300506032b656e04220420386d21ad7be29e1e1e7bddb35e386605efb8cf36fe300"
                               "9c830230570ec55e47c")},
        // From `openssl pkcs8 -topk8 -in sec1.pem -outform DER -passout pass:secret -v2 aes-256-cbc`.
        {"encrypted PKCS#8",
         fromHex(
             "3081ec305706092a864886f70d01050d304a302906092a864886f70d01050c301c0408e911a5514386c451020208003"
             "00c06082a864886f70d02090500301d060960864801650304012a0410b5e70577f708218be1d20eddb4701e1804819"
             "0a0e13b665e78f40658a9252334b856689493e068a7e1b4a1ad80eaa419de45d6116d49aa699a005b40da5d4ac3fc39"
             "b7012a577e3f3f4dce49e99e7a071cf1ce732412877bfa2d622408e61a93fdc5fbe47216a9936896ca6b449edcde861"
             "55423cef4ce7d36f9729417a957acca19ca2f7317ef381b9b16a19a6e98f226cf029335d83a5503992e4f7b2c3fbaa"
             "b385e")},
        {"SEC1 with scalar zero",
         fromHex("30310201010420" + std::string(64, '0') + "a00a06082a8648ce3d030107")},
    };
    // The SEC1 case with a zero scalar shows that fromDer applies the same range check as
    // fromRawScalar.
    for (const auto& r : refusals) {
        expectCryptoError(
            CryptoError::Code::invalidKey, [&] { P256SigningKey::fromDer(r.der); }, r.name);
    }
}

}  // namespace
}  // namespace platform
