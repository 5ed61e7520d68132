/*
 * Checks the protocol identifier catalogue against a hand-written copy, row by row, and checks the
 * rules around it. It covers how rows are keyed, how `Entry` compares and how the 32-bit QUIC
 * signature constants are described as text and laid out as bytes. `entries()` is compared with
 * `expectedCatalogue()` index by index, and the row counts per area must add up to the same total.
 * `signatureDescription` is fed both the real constants and crafted values whose bytes are not
 * valid UTF-8. The last test writes each signature with `ByteWriter::writeU32` and reads the four
 * bytes back as characters.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"

namespace olvista {
namespace {

using ProtocolIdentifiers::Entry;

// The whole catalogue, written out by hand rather than derived from the code, so a reordered,
// missing or misspelled row shows up here.
const std::vector<Entry>& expectedCatalogue() {
    // A function-local static, so the table is built once and every call in the comparison loop
    // gets the same vector back by reference.
    static const std::vector<Entry> rows{
        {"TCP", "Handshake transcript", "Brivon TCP Handshake Transcript v1"},
        {"TCP", "Handshake host identity proof", "Brivon TCP Handshake Host Identity Proof v1"},
        {"TCP", "Handshake host secret proof", "Brivon TCP Handshake Host Secret Proof v1"},
        {"TCP", "Handshake client authentication", "Brivon TCP Handshake Client Authentication v1"},
        {"TCP", "Handshake host completion", "Brivon TCP Handshake Host Completion v1"},
        {"TCP", "Handshake Hello envelope", "Brivon TCP Handshake Hello Envelope v1"},
        {"TCP", "Handshake HelloAck envelope", "Brivon TCP Handshake HelloAck Envelope v1"},
        {"TCP", "Session encryption", "Brivon TCP Session Encryption v1"},
        {"TCP", "Record frame", "Brivon TCP Record Frame v1"},
        {"TCP", "Record nonce", "Brivon TCP Record Nonce v1"},
        {"QUIC", "Version", "1"},
        {"QUIC", "ALPN", "brivon"},
        {"QUIC", "Session exporter", "EXPORTER-Brivon-QUIC-Session-1"},
        {"QUIC", "Handshake transcript", "Brivon QUIC Handshake Transcript v1"},
        {"QUIC", "Handshake endpoint role", "Brivon QUIC Handshake Endpoint Role v1"},
        {"QUIC", "Handshake host identity proof", "Brivon QUIC Handshake Host Identity Proof v1"},
        {"QUIC", "Handshake host secret proof", "Brivon QUIC Handshake Host Secret Proof v1"},
        {"QUIC", "Handshake client authentication", "Brivon QUIC Handshake Client Authentication v1"},
        {"QUIC", "Handshake host completion", "Brivon QUIC Handshake Host Completion v1"},
        {"QUIC", "Handshake signature", "BQH1 0x42514831"},
        {"QUIC", "Stream header signature", "BQS1 0x42515331"},
        {"QUIC", "Control signature", "BQC1 0x42514331"},
        {"QUIC", "Datagram signature", "BQD1 0x42514431"},
        {"QUIC", "Audio signature", "BQA1 0x42514131"},
        {"QUIC", "Probe challenge", "Brivon QUIC Probe Challenge v1"},
        {"QUIC", "Admission exporter", "EXPORTER-Brivon-QUIC-Admission-1"},
        {"QUIC", "Admission transcript", "Brivon QUIC Admission Transcript v1"},
        {"QUIC", "Admission client handle", "Brivon QUIC Admission Client Handle v1"},
        {"QUIC", "Admission request", "Brivon QUIC Admission Request v1"},
        {"QUIC", "Admission grant", "Brivon QUIC Admission Grant v1"},
        {"QUIC", "Admission refusal", "Brivon QUIC Admission Refusal v1"},
        {"QUIC", "Admission host identity proof", "Brivon QUIC Admission Host Identity Proof v1"},
        {"QUIC", "Admission signature", "BQR1 0x42515231"},
        {"QUIC", "Pairing exporter", "EXPORTER-Brivon-QUIC-Pairing-1"},
        {"QUIC", "Pairing signature", "BQP1 0x42515031"},
        {"Pairing", "Credential record", "Brivon Pairing Credential Record v1"},
        {"Pairing", "Invitation record", "Brivon Pairing Invitation Record v1"},
        {"Pairing", "Sync record", "Brivon Pairing Sync Record v1"},
        {"Pairing", "Sync invitation", "Brivon Pairing Sync Invitation v1"},
        {"Pairing", "Nearby transcript", "Brivon Pairing Nearby Transcript v1"},
        {"Pairing", "Nearby host proof", "Brivon Pairing Nearby Host Proof v1"},
        {"Pairing", "Nearby channel", "Brivon Pairing Nearby Channel v1"},
        {"Pairing", "Nearby subkey", "Brivon Pairing Nearby Subkey v1"},
        {"Pairing", "Nearby verification code", "Brivon Pairing Nearby Verification Code v1"},
        {"Pairing", "Nearby confirmation", "Brivon Pairing Nearby Confirmation v1"},
        {"Pairing", "Nearby credential completion", "Brivon Pairing Nearby Credential Completion v1"},
        {"Pairing", "Nearby credential receipt", "Brivon Pairing Nearby Credential Receipt v1"},
        {"Pairing", "Invitation client proof", "Brivon Pairing Invitation Client Proof v1"},
        {"Pairing", "Invitation host proof", "Brivon Pairing Invitation Host Proof v1"},
        {"Pairing", "Invitation prefix", "pi_"},
        {"Pairing", "Sync invitation prefix", "psi_"},
        {"Identity", "Host identifier", "Brivon Identity Host Identifier v1"},
        {"Identity", "Host identifier prefix", "bh1_"},
        {"Identity", "Client identifier prefix", "bc1_"},
        {"Identity", "Client lookup identifier", "Brivon Identity Client Lookup Identifier v1"},
        {"Identity", "Client lookup identifier prefix", "bl1_"},
        {"Bonjour", "Service type", "_brivon._tcp"},
        {"Bonjour", "QUIC service type", "_brivon._udp"},
        {"Bonjour", "QUIC pairing service type", "_brivon-pair._udp"},
        {"Bonjour", "Domain", "local."},
        {"Bonjour", "TXT record version value", "1"},
        {"Bonjour", "TXT record version", "txtvers"},
        {"Bonjour", "TXT protocol versions", "protovers"},
        {"Bonjour", "TXT host name", "host"},
        {"Bonjour", "TXT codecs", "codecs"},
        {"Bonjour", "TXT host identifier", "host-id"},
        {"Bonjour", "TXT public key", "pk"},
        {"Bonjour", "TXT encryption", "enc"},
        {"Bonjour", "TXT peer-to-peer", "p2p"},
        {"Bonjour", "TXT display hiding", "curtain"},
        {"Bonjour", "TXT endpoint role", "role"},
        {"Bonjour", "TXT invitation", "invite"},
    };
    return rows;
}

// Both sizes are pinned to 72 before the loop, so a catalogue that grew or shrank fails on its
// length instead of indexing past the end of the shorter list.
TEST(ProtocolIdentifiersTest, CatalogueHoldsEveryRowInOrder) {
    const std::vector<Entry> entries = ProtocolIdentifiers::entries();
    ASSERT_EQ(entries.size(), 72u);
    ASSERT_EQ(expectedCatalogue().size(), 72u);
    for (std::size_t index = 0; index < entries.size(); ++index) {
        // On a mismatch the message names the area and name of the row found at that index, which
        // points straight at a reordered or misspelled entry.
        EXPECT_EQ(entries[index], expectedCatalogue()[index])
            << "row " << index << ": " << entries[index].area << " / " << entries[index].name;
    }
}

// Several names appear in both the TCP and QUIC areas, so only the pair of area and name is
// unique; `emplace(...).second` is false the moment a pair repeats.
TEST(ProtocolIdentifiersTest, RowsAreToldApartByAreaAndNameTogether) {
    std::set<std::pair<std::string, std::string>> keys;
    std::multiset<std::string> names;
    std::multiset<std::string> values;
    std::map<std::string, int> rowsPerArea;
    for (const Entry& entry : ProtocolIdentifiers::entries()) {
        EXPECT_TRUE(keys.emplace(entry.area, entry.name).second) << entry.area << " / " << entry.name;
        names.insert(entry.name);
        values.insert(entry.value);
        ++rowsPerArea[entry.area];
    }
    // These five handshake names are each used once by TCP and once by QUIC, so each must be
    // counted exactly twice and no more.
    for (const char* shared :
         {"Handshake transcript", "Handshake host identity proof", "Handshake host secret proof",
          "Handshake client authentication", "Handshake host completion"}) {
        EXPECT_EQ(names.count(shared), 2u) << shared;
    }
    // The value "1" is shared by the QUIC version row and the TXT record version value row; any
    // third use would be caught here.
    EXPECT_EQ(values.count("1"), 2u);
    // The per-area counts add up to 10 + 25 + 16 + 5 + 16 = 72, matching the total checked in the
    // first test.
    EXPECT_EQ(rowsPerArea,
              (std::map<std::string, int>{
                  {"TCP", 10}, {"QUIC", 25}, {"Pairing", 16}, {"Identity", 5}, {"Bonjour", 16}}));
}

// `entries()` must hand back a value rather than a view of shared storage, so editing the first
// row of one result leaves later calls unchanged.
TEST(ProtocolIdentifiersTest, EntriesReturnsAFreshListEachTime) {
    std::vector<Entry> first = ProtocolIdentifiers::entries();
    first.front().value = "changed";
    EXPECT_EQ(ProtocolIdentifiers::entries().front().value, "Brivon TCP Handshake Transcript v1");
}

// Each of the three texts is changed in turn, so equality that skipped area, name or value would
// fail one of these lines.
TEST(ProtocolIdentifiersTest, EntryEqualityComparesAllThreeTexts) {
    const Entry entry{"QUIC", "ALPN", "brivon"};
    EXPECT_EQ(entry, (Entry{"QUIC", "ALPN", "brivon"}));
    EXPECT_NE(entry, (Entry{"TCP", "ALPN", "brivon"}));
    EXPECT_NE(entry, (Entry{"QUIC", "Version", "brivon"}));
    EXPECT_NE(entry, (Entry{"QUIC", "ALPN", "brivon2"}));
}

// The description is the four bytes of the value, most significant first, read as UTF-8 text, then
// a space, `0x` and uppercase hex without leading zeros. Bytes that cannot form a valid sequence
// become the UTF-8 replacement character `\xEF\xBF\xBD` instead of being passed through.
TEST(ProtocolIdentifiersTest, SignatureDescriptions) {
    using namespace std::string_literals;
    struct Case {
        const char* label;
        std::uint32_t value;
        std::string expected;
    };
    // The crafted cases fix the replacement rule. A lead byte whose sequence is cut short by a bad
    // byte (E2 82 then 00) yields one replacement, and the NUL that follows is kept as text. Lone
    // continuation bytes and a lead byte that can never start a valid sequence each get their own
    // replacement. A lead byte in the last position also becomes one replacement.
    const Case cases[] = {
        {"handshake", ProtocolIdentifiers::QUIC::handshakeSignature, "BQH1 0x42514831"},
        {"pairing", ProtocolIdentifiers::QUIC::pairingSignature, "BQP1 0x42515031"},
        {"top byte NUL keeps the NUL, no leading hex zeros", 0x00514831, "\0QH1 0x514831"s},
        {"zero", 0, "\0\0\0\0 0x0"s},
        {"0xFF becomes U+FFFD", 0x42FF4831, "B\xEF\xBF\xBDH1 0x42FF4831"},
        {"two-byte character", 0xC3A94141,
         "\xC3\xA9"
         "AA 0xC3A94141"},
        {"three-byte character", 0xE282AC41,
         "\xE2\x82\xAC"
         "A 0xE282AC41"},
        {"four-byte character", 0xF09F9880, "\xF0\x9F\x98\x80 0xF09F9880"},
        {"cut-off sequence is one replacement", 0xE2820041, "\xEF\xBF\xBD\0A 0xE2820041"s},
        {"lone continuation bytes", 0x80BF4141,
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "AA 0x80BF4141"},
        {"overlong form", 0xC0AF4141,
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "AA 0xC0AF4141"},
        {"surrogate", 0xEDA08041,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
         "A 0xEDA08041"},
        {"lead byte at the end", 0x414141E2, "AAA\xEF\xBF\xBD 0x414141E2"},
    };
    // `label` is streamed on failure, since many expected strings contain bytes that print
    // unreadably.
    for (const Case& testCase : cases) {
        EXPECT_EQ(ProtocolIdentifiers::signatureDescription(testCase.value), testCase.expected)
            << testCase.label;
    }
}

// Each signature's description begins with its top byte, so this test expects `writeU32` to emit
// the most significant byte first. The four bytes on the wire then read as the same characters as
// the description.
TEST(ProtocolIdentifiersTest, SignaturesPutTheirFirstCharacterOnTheWireFirst) {
    const std::pair<std::uint32_t, std::string_view> signatures[] = {
        {ProtocolIdentifiers::QUIC::handshakeSignature, "BQH1"},
        {ProtocolIdentifiers::QUIC::streamHeaderSignature, "BQS1"},
        {ProtocolIdentifiers::QUIC::controlSignature, "BQC1"},
        {ProtocolIdentifiers::QUIC::datagramSignature, "BQD1"},
        {ProtocolIdentifiers::QUIC::audioSignature, "BQA1"},
        {ProtocolIdentifiers::QUIC::admissionSignature, "BQR1"},
        {ProtocolIdentifiers::QUIC::pairingSignature, "BQP1"},
    };
    for (const auto& [signature, characters] : signatures) {
        ByteWriter writer;
        // A fresh writer per signature, so `view()` holds only the four bytes of this value.
        writer.writeU32(signature);
        const auto bytes = writer.view();
        // The size is asserted first, so the comparison below never reads fewer or more bytes than
        // one 32-bit value.
        ASSERT_EQ(bytes.size(), 4u);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), characters);
    }
}

}  // namespace
}  // namespace olvista
