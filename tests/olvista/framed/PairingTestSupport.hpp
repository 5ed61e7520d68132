/*
 * Builds the fixed keys and golden records that the pairing tests share, plus helpers that make
 * byte patterns and re-sign a record after its fields change. The golden builders carry the golden
 * signatures, so a test that edits a field passes the result through signedBy before expecting it
 * to verify.
 */
#pragma once

// Keys, records and an error check shared by the pairing tests. The golden host key is the one the
// Python generator signs with.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/framed/PairingInvitation.hpp"
#include "olvista/framed/PairingSyncRecord.hpp"
#include "platform/crypto/P256SigningKey.hpp"
#include "tests/olvista/ExpectError.hpp"
#include "tests/olvista/framed/golden/PairingGoldenVectors.hpp"
#include "tests/support/Hex.hpp"

namespace olvista::pairingtest {

using testsupport::fromHex;
using testsupport::toHex;

inline std::vector<std::uint8_t> goldenBytes(std::string_view hex) {
    return fromHex(hex);
}

inline const platform::P256SigningKey& hostKey() {
    // A function-local static is built once, on first use, and the returned reference stays valid
    // for the rest of the program.
    static const auto key = platform::P256SigningKey::fromRawScalar(fromHex(pairinggolden::hostScalar));
    return key;
}

// A second fixed key, distinct from the host key, whose signatures and identifiers the tests use
// as the wrong party's.
inline const platform::P256SigningKey& otherKey() {
    static const auto key = platform::P256SigningKey::fromRawScalar(
        fromHex("0000000000000000000000000000000000000000000000000000000000000007"));
    return key;
}

inline std::vector<std::uint8_t> publicKeyBytes(const platform::P256SigningKey& key) {
    // x963 is the uncompressed point encoding, copied into a plain vector so it fits the records'
    // public-key fields.
    const auto x963 = key.publicKey().x963();
    return {x963.begin(), x963.end()};
}

// The cast wraps modulo 256, so sequence(0xFE, 3) is FE FF 00.
inline std::vector<std::uint8_t> sequence(std::uint8_t first, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        bytes[index] = static_cast<std::uint8_t>(first + index);
    }
    return bytes;
}

// A secret whose bytes no other test uses, for tests that look for copies of it in memory.
inline platform::SecureBytes distinctSecret(std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // 97 is odd, so 97 × index takes a different value mod 256 for each of the 32 indices;
        // seed 0 gives 0, 97, 194, 35 and so on.
        bytes[index] = static_cast<std::uint8_t>(seed + 97 * index);
    }
    return platform::SecureBytes(bytes);
}

constexpr double goldenIssuedAt = 787654321.1239;
// The golden invitation expires 120 seconds after it is issued.
constexpr double goldenExpiresAt = 787654441.1239;

// The golden invitation's fields, signed with the golden signature.
inline PairingInvitation goldenInvitation() {
    return PairingInvitation{
        .invitationIdentifier = "pi_golden-invitation",
        .hostName = "Study Mac",
        .hostIdentifier = std::string(pairinggolden::hostIdentifier),
        .hostPublicKey = publicKeyBytes(hostKey()),
        .bootstrapKey = platform::SecureBytes(sequence(0xB0, 32)),
        .issuedAt = Date{goldenIssuedAt},
        .expiresAt = Date{goldenExpiresAt},
        .signature = goldenBytes(pairinggolden::invitationSignature),
    };
}

// Takes the invitation by value and signs its current fields, so the caller gets a re-signed copy
// and the original is untouched.
inline PairingInvitation signedBy(PairingInvitation invitation,
                                  const platform::P256SigningKey& key = hostKey()) {
    invitation.signature = key.sign(invitation.signingPayload().view());
    return invitation;
}

inline PairingSyncRecord goldenSyncRecord() {
    return PairingSyncRecord{
        .version = 1,
        .hostName = "Study Mac",
        .hostIdentifier = std::string(pairinggolden::hostIdentifier),
        .hostPublicKey = publicKeyBytes(hostKey()),
        .secret = platform::SecureBytes(sequence(0xC0, 32)),
        .issuedAt = Date{787654999.5},
        .signature = goldenBytes(pairinggolden::syncSignature),
    };
}

inline PairingSyncRecord signedBy(PairingSyncRecord record, const platform::P256SigningKey& key = hostKey()) {
    record.signature = key.sign(record.signingPayload().view());
    return record;
}

using olvista::testing::expectCode;

}  // namespace olvista::pairingtest
