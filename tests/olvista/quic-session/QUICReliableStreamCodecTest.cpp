/*
 * Pins the exact bytes of both header layouts and round-trips every valid stream header. It also
 * feeds malformed bytes to the decoders to see which error each produces, and checks which record
 * kinds each stream kind accepts. A stream header is 48 bytes: signature, version, kind, opener,
 * session UUID, big-endian channel and operation UUID. A record header is 24 bytes: big-endian
 * length, a kind byte, three zero reserved bytes, then big-endian sequence and epoch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "QUICReliableStreamTestSupport.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"

namespace olvista {
namespace {

using namespace olvista::testing;
using Code = QUICReliableStreamError::Code;

// Copies the encoder's span into a vector so EXPECT_EQ can compare it with the expected bytes.
std::vector<std::uint8_t> toVector(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

// A UUID with distinct bytes, so a byte-order mistake shows.
UUID countingUUID(std::uint8_t start) {
    // Starting at 0x10, for example, fills the bytes 0x10 through 0x1F.
    UUID identifier;
    for (std::size_t i = 0; i < 16; ++i) {
        identifier.bytes[i] = static_cast<std::uint8_t>(start + i);
    }
    return identifier;
}

// Pins the exact header bytes. The version takes two bytes, 0x0001. Kind transfer is written as
// 0x04 and opener host as 0x02. The UUIDs are copied byte for byte, and the channel
// 0x0102030405060708 is written most significant byte first.
TEST(QUICReliableStreamCodecTest, StreamHeaderLayout) {
    const QUICStreamHeader header(QUICStreamKind::transfer, QUICStreamOpener::host, countingUUID(0x10),
                                  0x0102030405060708, countingUUID(0xA0));
    const std::vector<std::uint8_t> expected = {
        'B',  'Q',  'S',  '1',  0x00, 0x01, 0x04, 0x02,  // signature, version, kind, opener
        0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
        0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,  // session
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // channel
        0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
        0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // operation
    };
    EXPECT_EQ(toVector(QUICReliableStreamCodec::encode(header)), expected);
    // Decoding the very same bytes must give back an equal header.
    EXPECT_EQ(QUICReliableStreamCodec::decodeStreamHeader(expected), header);
}

// The length 0x00010203 fills the first four bytes. Kind video is byte 0x03, followed by three
// zero bytes, then the sequence and the epoch, each most significant byte first.
TEST(QUICReliableStreamCodecTest, RecordHeaderLayout) {
    const QUICReliableRecordHeader header(0x00010203, QUICReliableRecordKind::video, 0x1112131415161718,
                                          0x2122232425262728);
    const std::vector<std::uint8_t> expected = {
        0x00, 0x01, 0x02, 0x03, 0x03, 0x00, 0x00, 0x00, 0x11, 0x12, 0x13, 0x14,
        0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
    };
    EXPECT_EQ(toVector(QUICReliableStreamCodec::encode(header)), expected);
    EXPECT_EQ(QUICReliableStreamCodec::decodeRecordHeader(expected), header);
}

// Tries 6 kinds × 2 openers × 4 channels × 2 operations = 96 combinations. The constructor throws
// for combinations it does not allow, and those are skipped. Each accepted header must survive
// encode then decode unchanged. The final check makes sure the test did not pass because every
// combination was refused.
TEST(QUICReliableStreamCodecTest, EveryValidStreamHeaderRoundTrips) {
    const std::uint64_t channels[] = {0, 1, 5, UINT64_MAX};
    const UUID operations[] = {kZero, countingUUID(0x40)};
    int valid = 0;
    for (std::uint8_t kind = 1; kind <= 6; ++kind) {
        for (std::uint8_t opener = 1; opener <= 2; ++opener) {
            for (const auto channel : channels) {
                for (const auto& operation : operations) {
                    try {
                        // Kind and opener bytes 1 through 6 and 1 through 2 are dereferenced
                        // without checks, since the reject test below shows that kind 0, kind 7,
                        // opener 0 and opener 3 are the invalid values.
                        const QUICStreamHeader header(*quicStreamKind(kind), *quicStreamOpener(opener),
                                                      countingUUID(1), channel, operation);
                        EXPECT_EQ(QUICReliableStreamCodec::decodeStreamHeader(
                                      QUICReliableStreamCodec::encode(header)),
                                  header);
                        ++valid;
                    } catch (const QUICReliableStreamError&) {
                    }
                }
            }
        }
    }
    EXPECT_GT(valid, 0);
}

TEST(QUICReliableStreamCodecTest, RejectsMalformedStreamHeaders) {
    // Starts from a valid header for a client-opened priority stream; each case then changes a
    // single byte of a copy.
    const auto good = toVector(
        QUICReliableStreamCodec::encode(streamHeader(QUICStreamKind::priority, QUICStreamOpener::client, 9)));
    struct Case {
        std::string name;
        std::size_t index;
        std::uint8_t value;
        Code expected;
    };
    // Index 3 is the last signature byte, 4 and 5 are the version, 6 is the kind, 7 is the opener,
    // and 40 lies inside the operation UUID (bytes 32 to 47). Kind value 2 with a client opener is
    // well formed but gets wrongOpener, a different code from the malformed cases.
    const Case cases[] = {
        {"signature", 3, '2', Code::invalidStreamHeader},
        {"version high byte", 4, 0x01, Code::invalidStreamHeader},
        {"version low byte", 5, 0x02, Code::invalidStreamHeader},
        {"kind 0", 6, 0, Code::invalidStreamHeader},
        {"kind 7", 6, 7, Code::invalidStreamHeader},
        {"opener 0", 7, 0, Code::invalidStreamHeader},
        {"opener 3", 7, 3, Code::invalidStreamHeader},
        {"kind video from the client", 6, 2, Code::wrongOpener},
        {"operation on a priority stream", 40, 1, Code::invalidStreamHeader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        bytes[c.index] = c.value;
        EXPECT_STREAM_ERROR(QUICReliableStreamCodec::decodeStreamHeader(bytes), c.expected);
    }
    // The stream header must be exactly 48 bytes: 47 bytes, 49 bytes and an empty input all fail.
    auto shorter = good;
    shorter.pop_back();
    EXPECT_STREAM_ERROR(QUICReliableStreamCodec::decodeStreamHeader(shorter), Code::invalidStreamHeader);
    auto longer = good;
    longer.push_back(0);
    EXPECT_STREAM_ERROR(QUICReliableStreamCodec::decodeStreamHeader(longer), Code::invalidStreamHeader);
    EXPECT_STREAM_ERROR(QUICReliableStreamCodec::decodeStreamHeader({}), Code::invalidStreamHeader);
}

// Builds record header bytes by hand, so values that the header constructor would refuse can still
// reach the decoder. Shifts of 24 down to 0, and of 56 down to 0, write each field most
// significant byte first.
std::vector<std::uint8_t> rawRecordHeader(std::uint32_t length, std::uint8_t kind, std::uint64_t sequence,
                                          std::uint64_t epoch) {
    std::vector<std::uint8_t> bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    bytes.insert(bytes.end(), {kind, 0, 0, 0});
    for (const auto value : {sequence, epoch}) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    return bytes;
}

TEST(QUICReliableStreamCodecTest, RejectsMalformedRecordHeaders) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        Code expected;
    };
    // Sets one of the reserved bytes 5, 6 or 7 to 1 in an otherwise valid header: kind 2, length
    // 10, epoch 0.
    auto reserved = [](std::size_t index) {
        auto bytes = rawRecordHeader(10, 2, 0, 0);
        bytes[index] = 1;
        return bytes;
    };
    auto resized = [](std::size_t size) {
        auto bytes = rawRecordHeader(10, 2, 0, 0);
        bytes.resize(size);
        return bytes;
    };
    // Structural faults come before value rules. "kind before length" has length 0 and kind 6 yet
    // reports invalidRecordHeader, not invalidPayloadSize. UINT32_MAX as a video length, with a
    // valid epoch of 1, is far above the video limit and gets invalidPayloadSize. Exactly 24 bytes
    // are required, so 23 and 25 both fail.
    const Case cases[] = {
        {"23 bytes", resized(23), Code::invalidRecordHeader},
        {"25 bytes", resized(25), Code::invalidRecordHeader},
        {"kind 0", rawRecordHeader(10, 0, 0, 0), Code::invalidRecordHeader},
        {"kind 6", rawRecordHeader(10, 6, 0, 0), Code::invalidRecordHeader},
        {"reserved byte 5", reserved(5), Code::invalidRecordHeader},
        {"reserved byte 6", reserved(6), Code::invalidRecordHeader},
        {"reserved byte 7", reserved(7), Code::invalidRecordHeader},
        {"kind before length", rawRecordHeader(0, 6, 0, 0), Code::invalidRecordHeader},
        {"empty payload", rawRecordHeader(0, 2, 0, 0), Code::invalidPayloadSize},
        {"largest length", rawRecordHeader(UINT32_MAX, 3, 0, 1), Code::invalidPayloadSize},
        {"control epoch", rawRecordHeader(10, 2, 0, 1), Code::invalidConfigurationEpoch},
        {"audio without epoch", rawRecordHeader(10, 4, 0, 0), Code::invalidConfigurationEpoch},
        {"sequence exhausted", rawRecordHeader(10, 5, UINT64_MAX, 0), Code::sequenceExhausted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREAM_ERROR(QUICReliableStreamCodec::decodeRecordHeader(c.bytes), c.expected);
    }
    // The upper edges together: the largest audio length, the last usable sequence and a nonzero
    // epoch all decode.
    const auto header =
        QUICReliableStreamCodec::decodeRecordHeader(rawRecordHeader(32'797, 4, UINT64_MAX - 1, 9));
    EXPECT_EQ(header, QUICReliableRecordHeader(32'797, QUICReliableRecordKind::audio, UINT64_MAX - 1, 9));
}

// Checks all 6 × 5 pairs of stream kind and record kind; only the seven listed pairs may pass
// validate. The header lambda gives epoch 1 only to kinds that carry an epoch, so building the
// header never fails and any error comes from validate.
TEST(QUICReliableStreamCodecTest, ValidatesRecordKindsPerStreamKind) {
    using S = QUICStreamKind;
    using R = QUICReliableRecordKind;
    auto header = [](R kind, std::int64_t length = 10) {
        return QUICReliableRecordHeader(length, kind, 0, carriesConfigurationEpoch(kind) ? 1 : 0);
    };
    // Allowed pairs; every other pair is a wrong channel.
    const std::pair<S, R> allowed[] = {
        {S::interactive, R::handshake}, {S::interactive, R::control}, {S::video, R::video},
        {S::audio, R::audio},           {S::transfer, R::transfer},   {S::priority, R::control},
        {S::bulk, R::control},
    };
    for (std::uint8_t s = 1; s <= 6; ++s) {
        for (std::uint8_t r = 1; r <= 5; ++r) {
            const auto streamKind = *quicStreamKind(s);
            const auto recordKind = *quicReliableRecordKind(r);
            SCOPED_TRACE("stream " + std::to_string(s) + " record " + std::to_string(r));
            const bool isAllowed = std::find(std::begin(allowed), std::end(allowed),
                                             std::pair{streamKind, recordKind}) != std::end(allowed);
            if (isAllowed) {
                EXPECT_NO_THROW(QUICReliableStreamCodec::validate(header(recordKind), streamKind));
            } else {
                EXPECT_STREAM_ERROR(QUICReliableStreamCodec::validate(header(recordKind), streamKind),
                                    Code::wrongChannel);
            }
        }
    }
    // A priority stream adds a 1,024-byte cap on control records that a bulk stream does not
    // apply.
    EXPECT_NO_THROW(QUICReliableStreamCodec::validate(header(R::control, 1'024), S::priority));
    EXPECT_STREAM_ERROR(QUICReliableStreamCodec::validate(header(R::control, 1'025), S::priority),
                        Code::invalidPayloadSize);
    EXPECT_NO_THROW(QUICReliableStreamCodec::validate(header(R::control, 1'025), S::bulk));
}

}  // namespace
}  // namespace olvista
