/*
 * Tests the pairing gate's proof records. QUICPairingGate::record builds a record of a given kind
 * from an invitation, a bootstrap key and a connection exporter; verify rebuilds that record and
 * compares it; QUICPairingGateRecord::decode parses encoded bytes back. The tests pin the encoding
 * to golden hex and check that verify answers false for any input that differs. They also check
 * that bad inputs and every malformed byte of an encoding are refused with a specific error code.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICPairingGate.hpp"
#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Code = QUICPairingGateError::Code;
using Kind = QUICPairingGateRecordKind;

const std::string invitation = "pi_golden-invitation";
// filled without a length must give 32 bytes, since record refuses 31- and 33-byte keys, yet these
// values verify.
const Bytes bootstrapKey = filled(0x77);
const Bytes exporter = filled(0x88);

TEST(QUICPairingGateTest, ProofsMatchIndependentlyComputedRecords) {
    const auto client =
        QUICPairingGate::record(Kind::invitationClientProof, invitation, bootstrapKey, exporter);
    const auto host = QUICPairingGate::record(Kind::invitationHostProof, invitation, bootstrapKey, exporter);
    EXPECT_EQ(testsupport::toHex(client.encoded()), golden::pairingGateClientRecord);
    EXPECT_EQ(testsupport::toHex(host.encoded()), golden::pairingGateHostRecord);
    // The kind enters the proof, so host and client proofs for the same inputs differ.
    EXPECT_NE(client.proof(), host.proof());
    EXPECT_EQ(QUICPairingGateRecord::decode(client.encoded()), client);
    EXPECT_TRUE(
        QUICPairingGate::verify(client, Kind::invitationClientProof, invitation, bootstrapKey, exporter));
    EXPECT_TRUE(QUICPairingGate::verify(host, Kind::invitationHostProof, invitation, bootstrapKey, exporter));
}

// verify returns false, rather than throwing, even for inputs that record itself would refuse.
TEST(QUICPairingGateTest, VerifyAnswersFalseForAnythingElse) {
    const auto client =
        QUICPairingGate::record(Kind::invitationClientProof, invitation, bootstrapKey, exporter);
    // 128 characters is the longest invitation accepted; 129 is refused.
    const std::string longest(128, 'i');
    const auto atLimit =
        QUICPairingGate::record(Kind::invitationClientProof, longest, bootstrapKey, exporter);
    EXPECT_TRUE(
        QUICPairingGate::verify(atLimit, Kind::invitationClientProof, longest, bootstrapKey, exporter));
    // Each field defaults to the valid input, so every case changes exactly one thing.
    struct Case {
        const char* name;
        Kind kind = Kind::invitationClientProof;
        std::string invitation = "pi_golden-invitation";
        Bytes key = bootstrapKey;
        Bytes exporter = filled(0x88);
    };
    std::vector<Case> cases(7);
    cases[0].name = "expected as host proof";
    cases[0].kind = Kind::invitationHostProof;
    cases[1].name = "another connection";
    cases[1].exporter = filled(0x89);
    cases[2].name = "another bootstrap key";
    cases[2].key = filled(0x78);
    cases[3].name = "129-byte invitation";
    cases[3].invitation = std::string(129, 'i');
    cases[4].name = "empty invitation";
    cases[4].invitation = "";
    cases[5].name = "31-byte key";
    cases[5].key = filled(0x77, 31);
    cases[6].name = "31-byte exporter";
    cases[6].exporter = filled(0x88, 31);
    for (const auto& c : cases) {
        EXPECT_FALSE(QUICPairingGate::verify(client, c.kind, c.invitation, c.key, c.exporter)) << c.name;
    }
}

TEST(QUICPairingGateTest, MakingARecordChecksItsInputs) {
    // thrown yields the error text, or "none" when nothing is thrown.
    const auto error = [](std::string_view id, std::size_t keyBytes, std::size_t exporterBytes) {
        return thrown([&] {
            (void)QUICPairingGate::record(Kind::invitationClientProof, id, filled(0x77, keyBytes),
                                          filled(0x88, exporterBytes));
        });
    };
    EXPECT_EQ(error(std::string(128, 'i'), 32, 32), "none");
    EXPECT_EQ(error(std::string(129, 'i'), 32, 32), text(Code::invalidInvitation));
    EXPECT_EQ(error("", 32, 32), text(Code::invalidInvitation));
    // A key length other than 32 is reported as an invalid invitation, not as an invalid record.
    EXPECT_EQ(error(invitation, 31, 32), text(Code::invalidInvitation));
    EXPECT_EQ(error(invitation, 33, 32), text(Code::invalidInvitation));
    // A short exporter is reported as an invalid record instead.
    EXPECT_EQ(error(invitation, 32, 31), text(Code::invalidRecord));
    // Building a record directly from a 31-byte proof is refused as well.
    EXPECT_EQ(thrown([] { QUICPairingGateRecord(Kind::invitationHostProof, filled(1, 31)); }),
              text(Code::invalidRecord));
}

TEST(QUICPairingGateTest, DecodingChecksEveryByte) {
    const auto encoded =
        QUICPairingGate::record(Kind::invitationHostProof, invitation, bootstrapKey, exporter).encoded();
    // Each case copies the 48-byte encoding and overwrites one byte.
    const auto patched = [&](std::size_t offset, std::uint8_t value) {
        Bytes copy(encoded.begin(), encoded.end());
        copy[offset] = value;
        return copy;
    };
    Bytes longer(encoded.begin(), encoded.end());
    longer.push_back(0);
    // Both lengths next to 48, the signature, bytes 4 and 7, versions other than the encoded one,
    // kinds 0 and 3, and the padding bytes 40 and 47 each make decode fail with the same code.
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"47 bytes", Bytes(encoded.begin(), encoded.end() - 1)},
        {"49 bytes", longer},
        {"signature", patched(2, 'X')},
        {"byte 4", patched(4, 1)},
        {"format version 2", patched(5, 2)},
        {"kind 0", patched(6, 0)},
        {"kind 3", patched(6, 3)},
        {"byte 7", patched(7, 1)},
        {"padding byte 40", patched(40, 1)},
        {"padding byte 47", patched(47, 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown([&] { (void)QUICPairingGateRecord::decode(c.second); }), text(Code::invalidRecord))
            << c.first;
    }
}

}  // namespace
}  // namespace olvista
