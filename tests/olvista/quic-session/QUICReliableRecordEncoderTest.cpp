/*
 * Tests the record encoder, using the shared helpers to build stream headers and payloads. It
 * checks which side may write each kind of stream, and that only handshake records pass before
 * authorizeAfterAuthentication while only other kinds pass after it. It checks the order in which
 * encode's checks fail, and that a failed encode leaves the sequence counter unchanged. Finally,
 * the bytes it writes must decode back into records with consecutive sequence numbers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QUICReliableStreamTestSupport.hpp"
#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"

namespace olvista {
namespace {

using namespace olvista::testing;
using Code = QUICReliableStreamError::Code;
using R = QUICReliableRecordKind;

// A one-way stream can be written only by the side that opened it. The host-opened video stream
// refuses a client encoder, and the client-opened priority stream refuses a host encoder; both
// fail with wrongOpener.
TEST(QUICReliableRecordEncoderTest, OnlyTheOpenerWritesAOneWayStream) {
    const auto video = streamHeader(QUICStreamKind::video, QUICStreamOpener::host, 3);
    EXPECT_STREAM_ERROR(QUICReliableRecordEncoder(video, QUICStreamOpener::client), Code::wrongOpener);
    EXPECT_NO_THROW(QUICReliableRecordEncoder(video, QUICStreamOpener::host));
    const auto priority = streamHeader(QUICStreamKind::priority, QUICStreamOpener::client, 3);
    EXPECT_STREAM_ERROR(QUICReliableRecordEncoder(priority, QUICStreamOpener::host), Code::wrongOpener);
    // Both sides write the interactive stream.
    EXPECT_NO_THROW(QUICReliableRecordEncoder(interactiveHeader(), QUICStreamOpener::host));
    EXPECT_NO_THROW(QUICReliableRecordEncoder(interactiveHeader(), QUICStreamOpener::client));
}

// Both successful encodes take a sequence number: the handshake before authorization and the
// control record after it. The two refused encodes take none, so the counter ends at 2.
TEST(QUICReliableRecordEncoderTest, SwitchesFromHandshakeToOtherRecordsAtAuthentication) {
    QUICReliableRecordEncoder encoder(interactiveHeader(), QUICStreamOpener::host);
    EXPECT_STREAM_ERROR(encoder.encode(R::control, bytesOf(4)), Code::authenticationRequired);
    EXPECT_NO_THROW(encoder.encode(R::handshake, bytesOf(4)));
    encoder.authorizeAfterAuthentication();
    EXPECT_STREAM_ERROR(encoder.encode(R::handshake, bytesOf(4)), Code::authenticationRequired);
    EXPECT_NO_THROW(encoder.encode(R::control, bytesOf(4)));
    EXPECT_EQ(encoder.nextSequenceNumber(), 2u);
}

// Each case gets a fresh encoder that is already authorized, so the first rule the record breaks
// decides the error. For example, "size before epoch" is an empty video record with epoch 0 and
// reports invalidPayloadSize, so the size check runs before the epoch check.
TEST(QUICReliableRecordEncoderTest, ChecksInOrderAndLeavesTheEncoderUnchangedOnFailure) {
    struct Case {
        std::string name;
        QUICStreamKind stream;
        R kind;
        std::size_t length;
        std::uint64_t epoch;
        std::optional<Code> expected;
    };
    using S = QUICStreamKind;
    // The two middle cases pin the remaining order. A control record with epoch 1 on a video
    // stream reports invalidConfigurationEpoch rather than wrongChannel, and a 1,025-byte control
    // record is refused on a priority stream even though 1,024 passes.
    const Case cases[] = {
        {"handshake after authentication, empty", S::interactive, R::handshake, 0, 0,
         Code::authenticationRequired},
        {"empty payload", S::interactive, R::control, 0, 0, Code::invalidPayloadSize},
        {"control too large", S::interactive, R::control, 4'194'305, 0, Code::invalidPayloadSize},
        {"size before epoch", S::video, R::video, 0, 0, Code::invalidPayloadSize},
        {"video without epoch", S::video, R::video, 10, 0, Code::invalidConfigurationEpoch},
        {"control with epoch on the wrong stream", S::video, R::control, 10, 1,
         Code::invalidConfigurationEpoch},
        {"control on a video stream", S::video, R::control, 10, 0, Code::wrongChannel},
        {"video on a priority stream", S::priority, R::video, 10, 1, Code::wrongChannel},
        {"handshake on a bulk stream", S::bulk, R::handshake, 10, 0, Code::authenticationRequired},
        {"large control on a priority stream", S::priority, R::control, 1'025, 0, Code::invalidPayloadSize},
        {"largest priority control", S::priority, R::control, 1'024, 0, std::nullopt},
        {"largest control on bulk", S::bulk, R::control, 4'194'304, 0, std::nullopt},
        {"audio", S::audio, R::audio, 32'797, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every stream here except the interactive one is opened by the host, so the host encoder
        // built below is allowed to write it.
        const auto header = c.stream == S::interactive ? interactiveHeader()
                                                       : streamHeader(c.stream, QUICStreamOpener::host, 1);
        QUICReliableRecordEncoder encoder(header, QUICStreamOpener::host);
        encoder.authorizeAfterAuthentication();
        if (c.expected) {
            EXPECT_STREAM_ERROR(encoder.encode(c.kind, bytesOf(c.length), c.epoch), *c.expected);
            // A sequence number of 0 shows that the failed encode consumed nothing.
            EXPECT_EQ(encoder.nextSequenceNumber(), 0u);
        } else {
            const auto bytes = encoder.encode(c.kind, bytesOf(c.length), c.epoch);
            // Each encoded record is a 24-byte record header followed by the payload. For example,
            // the largest priority control record gives 24 + 1,024 = 1,048 bytes.
            EXPECT_EQ(bytes.size(), 24 + c.length);
            EXPECT_EQ(encoder.nextSequenceNumber(), 1u);
        }
    }
}

// Writes three video records after an encoded stream header, using epochs 5, 6 and 7, then decodes
// the whole stream with a decoder on an authenticated registry. The records must come back
// numbered 0, 1 and 2 with their payloads intact.
TEST(QUICReliableRecordEncoderTest, NumbersRecordsThatTheDecoderReadsBack) {
    auto registry = authenticatedRegistry(QUICReliableStreamLimits::maximumMediaBufferedByteCount);
    const auto header = streamHeader(QUICStreamKind::video, QUICStreamOpener::host, 2);
    QUICReliableRecordEncoder encoder(header, QUICStreamOpener::host);
    encoder.authorizeAfterAuthentication();
    auto stream = encodedStreamHeader(header);
    // The second argument of bytesOf changes the payload content, so a mix-up between payloads
    // would show.
    const std::vector<std::uint8_t> payloads[] = {bytesOf(1, 1), bytesOf(100, 2), bytesOf(70'000, 3)};
    for (std::size_t i = 0; i < 3; ++i) {
        append(stream, encoder.encode(R::video, payloads[i], 5 + i));
    }
    QUICReliableStreamDecoder decoder(QUICStreamOpener::host, QUICStreamOpener::host, kGeneration, registry);
    const auto records = feedAll(decoder, registry, stream);
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The expected header has the payload size as its length, sequence i and epoch 5 + i.
        EXPECT_EQ(records[i].header(), QUICReliableRecordHeader(static_cast<std::int64_t>(payloads[i].size()),
                                                                R::video, i, 5 + i));
        EXPECT_EQ(records[i].payload(), payloads[i]);
    }
}

}  // namespace
}  // namespace olvista
