/*
 * Checks X25519 public-key derivation and shared secrets against the RFC 7748 vectors. It also
 * checks that two generated pairs agree on a secret yet differ, that generate takes its private
 * key from an injected source, and that keys of the wrong length or small-order peer points are
 * refused with CryptoError code invalidKey.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/X25519.hpp"
#include "tests/fakes/DeterministicRandom.hpp"
#include "tests/platform/crypto/CryptoTestSupport.hpp"

namespace platform {
namespace {

using testing::expectCryptoError;
using testing::fromHex;
using testing::toHex;

// RFC 7748 section 6.1.
const auto alicePrivate = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const auto alicePublic = fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const auto bobPrivate = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const auto bobPublic = fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const char* const sharedHex = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(X25519Test, MatchesTheKnownExchange) {
    EXPECT_EQ(toHex(X25519::publicKey(alicePrivate)), toHex(alicePublic));
    EXPECT_EQ(toHex(X25519::publicKey(bobPrivate)), toHex(bobPublic));
    // Both parties must reach the same secret, compared as the hex of its view() bytes.
    EXPECT_EQ(toHex(X25519::sharedSecret(alicePrivate, bobPublic).view()), sharedHex);
    EXPECT_EQ(toHex(X25519::sharedSecret(bobPrivate, alicePublic).view()), sharedHex);
}

TEST(X25519Test, GeneratedPairsAgreeAndDiffer) {
    const auto a = X25519::generate();
    const auto b = X25519::generate();
    EXPECT_EQ(a.privateKey.size(), X25519::keySize);
    // Two generations giving the same public key would mean repeated random input, so differing
    // keys are a rough check that the source is used.
    EXPECT_NE(a.publicKey, b.publicKey);
    EXPECT_EQ(X25519::publicKey(a.privateKey.view()), a.publicKey);
    EXPECT_EQ(X25519::sharedSecret(a.privateKey.view(), b.publicKey),
              X25519::sharedSecret(b.privateKey.view(), a.publicKey));
}

TEST(X25519Test, GeneratesFromAnInjectedSource) {
    DeterministicRandom random;
    // The queued bytes come back unchanged as the private key, so the derived public key must
    // equal the RFC value.
    random.enqueue(alicePrivate);
    const auto pair = X25519::generate(random);
    EXPECT_EQ(toHex(pair.privateKey.view()), toHex(alicePrivate));
    EXPECT_EQ(toHex(pair.publicKey), toHex(alicePublic));
}

TEST(X25519Test, RefusesBadKeys) {
    std::vector<std::uint8_t> smallOrderPoint(32, 0);  // the point 0: every secret with it is zero
    std::vector<std::uint8_t> orderOnePoint(32, 0);
    orderOnePoint[0] = 1;
    struct Refusal {
        const char* name;
        std::vector<std::uint8_t> privateKey;
        std::vector<std::uint8_t> peerPublicKey;
    };
    // Each row breaks one input of an otherwise valid exchange. The private or peer key is cut to
    // 31 bytes, lengthened to 33 or emptied, or the peer key is one of two small-order points.
    const Refusal refusals[] = {
        {"private key of 31 bytes", std::vector<std::uint8_t>(alicePrivate.begin(), alicePrivate.end() - 1),
         bobPublic},
        {"empty private key", {}, bobPublic},
        {"public key of 33 bytes", alicePrivate,
         [] {
             auto key = bobPublic;
             key.push_back(0);
             return key;
         }()},
        {"empty public key", alicePrivate, {}},
        {"public key zero", alicePrivate, smallOrderPoint},
        {"public key of order one", alicePrivate, orderOnePoint},
    };
    for (const auto& r : refusals) {
        expectCryptoError(
            CryptoError::Code::invalidKey, [&] { X25519::sharedSecret(r.privateKey, r.peerPublicKey); },
            r.name);
    }
    // publicKey checks length as well: a 33-byte private key is refused with the same code.
    expectCryptoError(CryptoError::Code::invalidKey,
                      [] { X25519::publicKey(std::vector<std::uint8_t>(33, 1)); });
}

}  // namespace
}  // namespace platform
