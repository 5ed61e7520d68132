/*
 * Runs the record header constructor over a table of lengths, kinds, sequence numbers and epochs.
 * Each row names the error it must raise, or none. The file also checks that a record refuses a
 * payload whose size differs from its header's length, and that records compare equal only when
 * both header and payload match.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QUICReliableStreamTestSupport.hpp"
#include "olvista/quic-session/QUICReliableRecord.hpp"
#include "olvista/quic-session/QUICReliableRecordHeader.hpp"

namespace olvista {
namespace {

using namespace olvista::testing;
using Code = QUICReliableStreamError::Code;
using K = QUICReliableRecordKind;

// When expected is empty, the row must construct and keep all four values unchanged.
struct RecordHeaderCase {
    std::string name;
    std::int64_t length;
    K kind;
    std::uint64_t sequence;
    std::uint64_t epoch;
    std::optional<Code> expected;
};

// Shared by the constructor test here and the decoder test of the codec.
const RecordHeaderCase kRecordHeaderCases[] = {
    {"empty handshake", 0, K::handshake, 0, 0, Code::invalidPayloadSize},
    {"empty control", 0, K::control, 0, 0, Code::invalidPayloadSize},
    {"empty video", 0, K::video, 0, 1, Code::invalidPayloadSize},
    {"empty audio", 0, K::audio, 0, 1, Code::invalidPayloadSize},
    {"empty transfer", 0, K::transfer, 0, 0, Code::invalidPayloadSize},
    {"negative length", -1, K::control, 0, 0, Code::invalidPayloadSize},
    {"largest control", 4'194'304, K::control, 0, 0, std::nullopt},
    {"control too large", 4'194'305, K::control, 0, 0, Code::invalidPayloadSize},
    {"largest audio", 32'797, K::audio, 0, 1, std::nullopt},
    {"audio too large", 32'798, K::audio, 0, 1, Code::invalidPayloadSize},
    {"largest handshake", 65'536, K::handshake, 0, 0, std::nullopt},
    {"handshake too large", 65'537, K::handshake, 0, 0, Code::invalidPayloadSize},
    {"largest transfer", 65'536, K::transfer, 0, 0, std::nullopt},
    {"transfer too large", 65'537, K::transfer, 0, 0, Code::invalidPayloadSize},
    {"largest video", 67'108'864, K::video, 0, 1, std::nullopt},
    {"video too large", 67'108'865, K::video, 0, 1, Code::invalidPayloadSize},
    {"size before epoch", 0, K::video, 0, 0, Code::invalidPayloadSize},
    {"video epoch 0", 10, K::video, 0, 0, Code::invalidConfigurationEpoch},
    {"audio epoch 0", 10, K::audio, 0, 0, Code::invalidConfigurationEpoch},
    {"control epoch 1", 10, K::control, 0, 1, Code::invalidConfigurationEpoch},
    {"handshake epoch 1", 10, K::handshake, 0, 1, Code::invalidConfigurationEpoch},
    {"transfer epoch 1", 10, K::transfer, 0, 1, Code::invalidConfigurationEpoch},
    {"epoch before sequence", 10, K::control, UINT64_MAX, 1, Code::invalidConfigurationEpoch},
    {"sequence exhausted", 10, K::control, UINT64_MAX, 0, Code::sequenceExhausted},
    {"last usable sequence", 10, K::control, UINT64_MAX - 1, 0, std::nullopt},
    {"largest epoch", 10, K::video, 3, UINT64_MAX, std::nullopt},
};

// The table pins three kinds of rule. First, the length limits per kind: 4,194,304 for control,
// 32,797 for audio, 65,536 for handshake and transfer, and 67,108,864 for video, with 0 or less
// always refused. Second, video and audio need a nonzero epoch and every other kind needs epoch 0.
// Third, sequence UINT64_MAX is exhausted while UINT64_MAX - 1 is still usable. Size is checked
// before epoch, and epoch before sequence.
TEST(QUICReliableRecordHeaderTest, EnforcesTheRecordRulesInOrder) {
    for (const auto& c : kRecordHeaderCases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_STREAM_ERROR(QUICReliableRecordHeader(c.length, c.kind, c.sequence, c.epoch), *c.expected);
        } else {
            const QUICReliableRecordHeader header(c.length, c.kind, c.sequence, c.epoch);
            // A valid header must return exactly what it was built from, including the largest
            // epoch, UINT64_MAX.
            EXPECT_EQ(header.payloadByteCount(), c.length);
            EXPECT_EQ(header.kind(), c.kind);
            EXPECT_EQ(header.sequenceNumber(), c.sequence);
            EXPECT_EQ(header.configurationEpoch(), c.epoch);
        }
    }
}

// The header declares 3 bytes, so payloads of 2 and 4 bytes are both refused with
// invalidPayloadSize.
TEST(QUICReliableRecordHeaderTest, RecordPayloadMustMatchTheHeaderLength) {
    const QUICReliableRecordHeader header(3, K::control, 0, 0);
    EXPECT_STREAM_ERROR(QUICReliableRecord(header, bytesOf(2)), Code::invalidPayloadSize);
    EXPECT_STREAM_ERROR(QUICReliableRecord(header, bytesOf(4)), Code::invalidPayloadSize);
    const QUICReliableRecord record(header, bytesOf(3));
    EXPECT_EQ(record.header(), header);
    EXPECT_EQ(record.payload(), bytesOf(3));
    EXPECT_EQ(record, QUICReliableRecord(header, bytesOf(3)));
    // These two records differ only in payload content, and the next two differ only in sequence
    // number; both comparisons must see the difference.
    EXPECT_NE(record, QUICReliableRecord(header, bytesOf(3, 0x01)));
    EXPECT_NE(record, QUICReliableRecord(QUICReliableRecordHeader(3, K::control, 1, 0), bytesOf(3)));
}

}  // namespace
}  // namespace olvista
