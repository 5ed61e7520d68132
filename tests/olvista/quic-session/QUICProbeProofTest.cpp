/*
 * Checks that QUICProbeProof::make produces a fixed byte image and that verify returns the
 * embedded challenge only when every input matches. It also checks that make validates its inputs.
 * make and verify both report a refusal as QUICProbeValidationError with the invalidProof code,
 * and the rejected helper keys on that code.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICProbeProof.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Role = QUICProbeProof::Role;
using Challenge = QUICProbeProof::Challenge;

// Fixed inputs shared by every test, so the golden hex image stays reproducible.
const UUID probe = uuid("12345678-9ABC-DEF0-0FED-CBA987654321");
const Bytes ticket = filled(0xAA);
const Bytes exporter = filled(0xBB);

// Builds a client-role proof from the shared inputs with a nonce of 0x99 bytes. Lane 2 is the
// default used for the golden image and the round trip.
Bytes clientProof(std::uint8_t lane = 2) {
    return QUICProbeProof::make(probe, Role::client, Challenge{lane, filled(0x99)}, ticket, exporter);
}

// Only the invalidProof code counts as a rejection. A validation error with any other code returns
// false, and an exception of another type passes through to the test.
bool rejected(const std::function<void()>& call) {
    try {
        call();
        return false;
    } catch (const QUICProbeValidationError& error) {
        return error.code == QUICProbeValidationError::Code::invalidProof;
    }
}

// The hex comes from a separate computation, so this pins both the 339-byte length and the exact
// layout. The round trip then shows that verify recovers both lane and nonce.
TEST(QUICProbeProofTest, ProofMatchesIndependentlyComputedBytes) {
    const Bytes proof = clientProof();
    ASSERT_EQ(proof.size(), 339u);
    EXPECT_EQ(testsupport::toHex(proof), golden::probeProof);
    const Challenge found = QUICProbeProof::verify(proof, probe, Role::client, ticket, exporter);
    EXPECT_EQ(found, (Challenge{2, filled(0x99)}));
}

// Offsets 51 to 54 and offset 306 are pinned for lane 1, and offsets 51 to 54 for lane 3. With
// every other input unchanged, those bytes differ between the two lanes.
TEST(QUICProbeProofTest, FillerDependsOnTheLane) {
    const Bytes lane1 = clientProof(1);
    EXPECT_EQ(Bytes(lane1.begin() + 51, lane1.begin() + 55), (Bytes{1, 0, 3, 2}));
    EXPECT_EQ(lane1[306], 254);
    const Bytes lane3 = clientProof(3);
    EXPECT_EQ(Bytes(lane3.begin() + 51, lane3.begin() + 55), (Bytes{3, 2, 1, 0}));
}

TEST(QUICProbeProofTest, VerificationRefusesEverythingElse) {
    const Bytes proof = clientProof();
    // The proof is bound to each input separately: role, exporter, ticket and probe identifier.
    // The length must also match exactly, whether shorter or longer.
    EXPECT_TRUE(rejected([&] { (void)QUICProbeProof::verify(proof, probe, Role::host, ticket, exporter); }));
    EXPECT_TRUE(
        rejected([&] { (void)QUICProbeProof::verify(proof, probe, Role::client, ticket, filled(0xBC)); }));
    EXPECT_TRUE(
        rejected([&] { (void)QUICProbeProof::verify(proof, probe, Role::client, filled(0xAB), exporter); }));
    EXPECT_TRUE(rejected([&] {
        (void)QUICProbeProof::verify(proof, uuid("12345678-9ABC-DEF0-0FED-CBA987654322"), Role::client,
                                     ticket, exporter);
    }));
    EXPECT_TRUE(rejected([&] {
        (void)QUICProbeProof::verify(Bytes(proof.begin(), proof.end() - 1), probe, Role::client, ticket,
                                     exporter);
    }));
    Bytes longer = proof;
    longer.push_back(0);
    EXPECT_TRUE(
        rejected([&] { (void)QUICProbeProof::verify(longer, probe, Role::client, ticket, exporter); }));
    // Flipping the low bit of each byte in turn shows that no byte position escapes verification.
    for (std::size_t offset = 0; offset < proof.size(); ++offset) {
        Bytes changed = proof;
        changed[offset] ^= 0x01;
        EXPECT_TRUE(rejected([&] {
            (void)QUICProbeProof::verify(changed, probe, Role::client, ticket, exporter);
        })) << offset;
    }
}

// Lane 1 is accepted while 0 and 4 are refused. A 31-byte nonce, a 33-byte ticket and a 31-byte
// exporter are each refused with invalidProof.
TEST(QUICProbeProofTest, MakingChecksItsInputs) {
    const auto makeWith = [](std::uint8_t lane, std::size_t nonceBytes, std::size_t ticketBytes) {
        return [=] {
            (void)QUICProbeProof::make(probe, Role::host, Challenge{lane, filled(0x99, nonceBytes)},
                                       filled(0xAA, ticketBytes), exporter);
        };
    };
    EXPECT_FALSE(rejected(makeWith(1, 32, 32)));
    EXPECT_TRUE(rejected(makeWith(0, 32, 32)));
    EXPECT_TRUE(rejected(makeWith(4, 32, 32)));
    EXPECT_TRUE(rejected(makeWith(1, 31, 32)));
    EXPECT_TRUE(rejected(makeWith(1, 32, 33)));
    EXPECT_TRUE(rejected([] {
        (void)QUICProbeProof::make(probe, Role::host, Challenge{1, filled(0x99)}, ticket, filled(0xBB, 31));
    }));
}

}  // namespace
}  // namespace olvista
