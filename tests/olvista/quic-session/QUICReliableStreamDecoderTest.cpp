/*
 * Exercises the stream decoder against a channel registry. The caller passes a buffer and an
 * offset. Each accept call consumes bytes from that offset and returns at most one record,
 * together with a reservation identifier that the caller releases through the registry. In these
 * tests an open channel reserves 72 bytes, and each record reserves its 24-byte header plus its
 * payload until released. The decoder must end with finish at a record boundary or with cancel.
 * Fatal faults fail the decoder and free its channel, while bad offsets or generations leave it
 * usable.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "QUICReliableStreamTestSupport.hpp"
#include "olvista/quic-session/QUICReliableStreamDecoder.hpp"

namespace olvista {
namespace {

using namespace olvista::testing;
using Code = QUICReliableStreamError::Code;
using R = QUICReliableRecordKind;
using O = QUICStreamOpener;

// The largest media budget from the limits, large enough for the 300,000-byte record built below.
constexpr std::int64_t kMediaBudget = QUICReliableStreamLimits::maximumMediaBufferedByteCount;

// A video stream whose records have varied sizes; the even-numbered epochs are refused by the
// retain callback below, so some payloads are skipped.
struct VideoStream {
    // The encoded stream header followed by every record, retained or not.
    std::vector<std::uint8_t> bytes;
    std::vector<std::int64_t> retainedRecordEnds;  // stream offsets just past each retained record
    // Sequence numbers of the retained records, in stream order.
    std::vector<std::uint64_t> retainedSequences;
};

// Writes ten video records with epochs sequence % 3 + 1, giving 1, 2, 3, 1, 2, 3, 1, 2, 3, 1. The
// odd epochs are kept, so sequences 0, 2, 3, 5, 6, 8 and 9 are retained. The fill byte is sequence
// + 1, so each payload shows which record it came from.
VideoStream makeVideoStream() {
    VideoStream stream;
    stream.bytes = encodedStreamHeader(streamHeader(QUICStreamKind::video, O::host, 4));
    const std::uint32_t lengths[] = {1, 24, 48, 1'000, 70'000, 3, 65'536, 2, 300'000, 17};
    for (std::uint64_t sequence = 0; sequence < std::size(lengths); ++sequence) {
        const std::uint64_t epoch = sequence % 3 + 1;
        append(stream.bytes, rawRecord(R::video, lengths[sequence], sequence, epoch,
                                       static_cast<std::uint8_t>(sequence + 1)));
        if (epoch % 2 == 1) {
            stream.retainedRecordEnds.push_back(static_cast<std::int64_t>(stream.bytes.size()));
            stream.retainedSequences.push_back(sequence);
        }
    }
    return stream;
}

const QUICShouldRetainRecord kRetainOddEpochs = [](const QUICReliableRecordHeader& header) {
    return header.configurationEpoch() % 2 == 1;
};

// maximumReserved is the highest reserved byte count seen after any accept call.
// nextSequenceNumber is read after finish.
struct ChunkedOutcome {
    std::vector<QUICReliableRecord> records;
    std::vector<std::int64_t> recordEnds;
    std::int64_t reservedAfterRelease = 0;
    std::int64_t maximumReserved = 0;
    std::uint64_t nextSequenceNumber = 0;
};

// Feeds the stream cut at `cuts` (ascending offsets), each chunk consumed call after call as the
// host's callers do, and releases each delivery once seen.
ChunkedOutcome feedChunked(const std::vector<std::uint8_t>& bytes, const std::vector<std::size_t>& cuts) {
    // Each call builds its own registry and decoder, so runs with different chunkings do not
    // affect each other.
    auto registry = authenticatedRegistry(kMediaBudget);
    QUICReliableStreamDecoder decoder(O::host, O::host, kGeneration, registry);
    ChunkedOutcome outcome;
    std::size_t chunkStart = 0;
    // Adds the total size as the last bound, so the final chunk reaches the end of the stream.
    std::vector<std::size_t> bounds = cuts;
    bounds.push_back(bytes.size());
    for (const std::size_t chunkEnd : bounds) {
        const std::vector<std::uint8_t> chunk(bytes.begin() + static_cast<std::ptrdiff_t>(chunkStart),
                                              bytes.begin() + static_cast<std::ptrdiff_t>(chunkEnd));
        // The offset counts from the start of the chunk. Accept is called again until the chunk is
        // used up, because a call stops after handing out one record.
        std::int64_t offset = 0;
        do {
            auto result = decoder.accept(chunk, offset, kGeneration, registry, kRetainOddEpochs);
            offset += result.consumedByteCount;
            outcome.maximumReserved = std::max(outcome.maximumReserved, registry.reservedByteCount());
            // A record and its reservation identifier must always come together or not at all.
            EXPECT_EQ(result.record.has_value(), result.reservationIdentifier.has_value());
            if (result.record) {
                outcome.records.push_back(std::move(*result.record));
                // chunkStart + offset is the stream offset just past the record, matching what
                // makeVideoStream recorded in retainedRecordEnds.
                outcome.recordEnds.push_back(static_cast<std::int64_t>(chunkStart) + offset);
                // Releasing each delivery at once is why nothing may stay reserved after finish.
                registry.releaseDelivery(*result.reservationIdentifier, kGeneration);
            }
        } while (offset < static_cast<std::int64_t>(chunk.size()));
        chunkStart = chunkEnd;
    }
    // A successful finish frees the channel, so no channel may remain in the registry.
    decoder.finish(kGeneration, registry);
    outcome.reservedAfterRelease = registry.reservedByteCount();
    outcome.nextSequenceNumber = decoder.nextSequenceNumber();
    EXPECT_EQ(registry.channelCount(), 0);
    return outcome;
}

// Feeding the whole stream as one chunk is the reference. The sequence counter reaches 10 because
// skipped records advance it as well as retained ones.
TEST(QUICReliableStreamDecoderTest, GivesTheSameRecordsWhateverTheChunking) {
    const VideoStream stream = makeVideoStream();
    const ChunkedOutcome whole = feedChunked(stream.bytes, {});
    ASSERT_EQ(whole.records.size(), stream.retainedSequences.size());
    EXPECT_EQ(whole.recordEnds, stream.retainedRecordEnds);
    for (std::size_t i = 0; i < whole.records.size(); ++i) {
        EXPECT_EQ(whole.records[i].header().sequenceNumber(), stream.retainedSequences[i]);
        EXPECT_EQ(whole.records[i].payload().front(), stream.retainedSequences[i] + 1);
    }
    EXPECT_EQ(whole.reservedAfterRelease, 0);
    EXPECT_EQ(whole.nextSequenceNumber, 10u);

    std::vector<std::pair<std::string, std::vector<std::size_t>>> chunkings;
    std::vector<std::size_t> everyByte;
    // Cuts at every offset from 1 to size - 1, so every header and payload is split at every
    // possible byte.
    for (std::size_t i = 1; i < stream.bytes.size(); ++i) {
        everyByte.push_back(i);
    }
    chunkings.emplace_back("one byte per chunk", everyByte);
    std::vector<std::size_t> host;  // the host's 64 KiB reads
    for (std::size_t i = 65'536; i < stream.bytes.size(); i += 65'536) {
        host.push_back(i);
    }
    chunkings.emplace_back("64 KiB chunks", host);
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        std::mt19937 random(seed);
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            // Odd seeds make cuts of 1 to 60 bytes and even seeds cuts of 1 to 9,000 bytes. The
            // fixed seeds make each run repeatable.
            at += std::uniform_int_distribution<std::size_t>(1, seed % 2 ? 60 : 9'000)(random);
            if (at >= stream.bytes.size()) {
                break;
            }
            cuts.push_back(at);
        }
        chunkings.emplace_back("random cuts, seed " + std::to_string(seed), cuts);
    }
    for (const auto& [name, cuts] : chunkings) {
        SCOPED_TRACE(name);
        const ChunkedOutcome outcome = feedChunked(stream.bytes, cuts);
        EXPECT_EQ(outcome.records, whole.records);
        EXPECT_EQ(outcome.recordEnds, whole.recordEnds);
        EXPECT_EQ(outcome.reservedAfterRelease, 0);
        EXPECT_EQ(outcome.nextSequenceNumber, whole.nextSequenceNumber);
        // The decoder never holds more than the channel, one record and its delivery.
        EXPECT_LE(outcome.maximumReserved, whole.maximumReserved);
    }
}

// The first call takes the 48-byte stream header, a 24-byte record header and 5 payload bytes: 77
// bytes in all. The second call takes 24 + 7 = 31 bytes. Neither record is released, so 72 + 29 +
// 31 = 132 bytes stay reserved.
TEST(QUICReliableStreamDecoderTest, HandsOutOneRecordPerCall) {
    auto registry = authenticatedRegistry(kMediaBudget);
    auto bytes = encodedStreamHeader(streamHeader(QUICStreamKind::priority, O::client, 1));
    append(bytes, rawRecord(R::control, 5, 0, 0, 1));
    append(bytes, rawRecord(R::control, 7, 1, 0, 2));
    QUICReliableStreamDecoder decoder(O::client, O::client, kGeneration, registry);
    auto first = decoder.accept(bytes, 0, kGeneration, registry);
    EXPECT_EQ(first.consumedByteCount, 48 + 24 + 5);
    ASSERT_TRUE(first.record);
    EXPECT_EQ(first.record->payload(), bytesOf(5, 1));
    EXPECT_EQ(registry.pendingDeliveryCount(), 1);
    auto second = decoder.accept(bytes, first.consumedByteCount, kGeneration, registry);
    EXPECT_EQ(second.consumedByteCount, 24 + 7);
    ASSERT_TRUE(second.record);
    EXPECT_EQ(second.record->header().sequenceNumber(), 1u);
    EXPECT_NE(*first.reservationIdentifier, *second.reservationIdentifier);
    EXPECT_EQ(registry.reservedByteCount(), 72 + (24 + 5) + (24 + 7));
    // An offset at the end takes nothing.
    EXPECT_EQ(decoder.accept(bytes, static_cast<std::int64_t>(bytes.size()), kGeneration, registry),
              QUICReliableDecodeResult{});
}

// The 58 bytes are the 48-byte stream header plus 10 of the 24 record header bytes. All 58 are
// reported as consumed and the 10 are kept inside the decoder. Finishing there fails, clears those
// bytes and frees the channel and all its reservations.
TEST(QUICReliableStreamDecoderTest, KeepsPartialHeaderBytesAndRefusesToFinishInsideThem) {
    auto registry = authenticatedRegistry(kMediaBudget);
    auto bytes = encodedStreamHeader(streamHeader(QUICStreamKind::bulk, O::host, 1));
    append(bytes, rawRecord(R::control, 5, 0));
    bytes.resize(48 + 10);
    QUICReliableStreamDecoder decoder(O::host, O::host, kGeneration, registry);
    EXPECT_EQ(decoder.accept(bytes, 0, kGeneration, registry).consumedByteCount, 58);
    EXPECT_EQ(decoder.bufferedByteCount(), 10);
    EXPECT_STREAM_ERROR(decoder.finish(kGeneration, registry), Code::truncatedStream);
    EXPECT_TRUE(decoder.hasFailed());
    EXPECT_EQ(decoder.bufferedByteCount(), 0);
    EXPECT_EQ(registry.channelCount(), 0);
    EXPECT_EQ(registry.reservedByteCount(), 0);
}

// The cases place the end of input at each kind of position. 47 bytes cuts the stream header, 60
// bytes cuts the record header after 12 bytes, and 74 bytes cuts the payload after 2 bytes. Only
// 48 bytes and 77 bytes end on a boundary.
TEST(QUICReliableStreamDecoderTest, FinishNeedsACompleteStreamHeaderAndARecordBoundary) {
    struct Case {
        std::string name;
        std::size_t fed;  // bytes of the stream below fed before finishing
        bool succeeds;
    };
    auto bytes = encodedStreamHeader(streamHeader(QUICStreamKind::bulk, O::host, 1));
    append(bytes, rawRecord(R::control, 5, 0));
    const Case cases[] = {
        {"nothing", 0, false},
        {"part of the stream header", 47, false},
        {"just the stream header", 48, true},
        {"part of a record header", 60, false},
        {"inside a payload", 48 + 24 + 2, false},
        {"after the record", 48 + 24 + 5, true},
    };
    // Each case gets a fresh registry and decoder, so one case's failure cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = authenticatedRegistry(kMediaBudget);
        QUICReliableStreamDecoder decoder(O::host, O::host, kGeneration, registry);
        const std::vector<std::uint8_t> fed(bytes.begin(),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(c.fed));
        feedAll(decoder, registry, fed);
        // After a successful finish, both accept and a second finish report streamClosed. After a
        // failed finish, a second finish reports decoderFailed instead.
        if (c.succeeds) {
            decoder.finish(kGeneration, registry);
            EXPECT_TRUE(decoder.isFinished());
            EXPECT_STREAM_ERROR(decoder.accept(bytes, 0, kGeneration, registry), Code::streamClosed);
            EXPECT_STREAM_ERROR(decoder.finish(kGeneration, registry), Code::streamClosed);
        } else {
            EXPECT_STREAM_ERROR(decoder.finish(kGeneration, registry), Code::truncatedStream);
            EXPECT_TRUE(decoder.hasFailed());
            EXPECT_STREAM_ERROR(decoder.finish(kGeneration, registry), Code::decoderFailed);
        }
        EXPECT_EQ(registry.channelCount(), 0);
        EXPECT_EQ(registry.reservedByteCount(), 0);
    }
}

// Every fatal fault kills the decoder, frees its channel and reports its own error.
TEST(QUICReliableStreamDecoderTest, FatalFaultsFreeTheChannel) {
    struct Case {
        std::string name;
        QUICStreamHeader header;
        std::vector<std::uint8_t> records;
        Code expected;
        // An empty retain callback is passed when a case does not need one.
        QUICShouldRetainRecord retain = {};
    };
    const auto video = streamHeader(QUICStreamKind::video, O::host, 2);
    const auto priority = streamHeader(QUICStreamKind::priority, O::host, 2);
    auto corrupted = rawRecord(R::control, 5, 0);
    // Byte 6 is one of the reserved bytes of the record header.
    corrupted[6] = 1;
    // The registry budget is only 1,000 bytes, so the 2,000-byte video record exceeds it. Refusing
    // a control record is fatal (wrongChannel), unlike a refused media record, which is skipped.
    // An error thrown by the retain callback reaches the caller with its own code.
    const Case cases[] = {
        {"first record numbered 1", priority, rawRecord(R::control, 5, 1), Code::unexpectedSequence},
        {"record header with a reserved byte", priority, corrupted, Code::invalidRecordHeader},
        {"empty record", priority, rawRecord(R::control, 0, 0), Code::invalidPayloadSize},
        {"control record on a video stream", video, rawRecord(R::control, 5, 0), Code::wrongChannel},
        {"large control record on a priority lane", priority, rawRecord(R::control, 1'025, 0),
         Code::invalidPayloadSize},
        {"handshake record on a priority lane", priority, rawRecord(R::handshake, 5, 0), Code::wrongChannel},
        {"record larger than the budget", video, rawRecord(R::video, 2'000, 0, 1),
         Code::sessionBudgetExceeded},
        {"refused control record", priority, rawRecord(R::control, 5, 0), Code::wrongChannel,
         [](const QUICReliableRecordHeader&) { return false; }},
        {"retain callback error passes through", video, rawRecord(R::video, 5, 0, 1), Code::unknownDelivery,
         [](const QUICReliableRecordHeader&) -> bool {
             throw QUICReliableStreamError(Code::unknownDelivery);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = authenticatedRegistry(1'000);
        QUICReliableStreamDecoder decoder(O::host, O::host, kGeneration, registry);
        auto bytes = encodedStreamHeader(c.header);
        append(bytes, c.records);
        EXPECT_STREAM_ERROR(decoder.accept(bytes, 0, kGeneration, registry, c.retain), c.expected);
        EXPECT_TRUE(decoder.hasFailed());
        EXPECT_EQ(registry.channelCount(), 0);
        EXPECT_EQ(registry.reservedByteCount(), 0);
        // Once failed, the decoder reports decoderFailed for any further accept, whatever bytes it
        // is given.
        EXPECT_STREAM_ERROR(decoder.accept(bytes, 0, kGeneration, registry), Code::decoderFailed);
        // A failed decoder may still be cancelled; nothing more is released.
        decoder.cancel(kGeneration, registry);
        EXPECT_TRUE(decoder.hasFailed());
    }
}

// The audio record has a 1,000-byte payload and is refused. The first call ends 400 bytes into the
// payload, and all 472 bytes are taken without buffering any of them. Only the 72-byte channel and
// the 24-byte header are reserved at that point. The second call takes the remaining 600 bytes and
// yields no record, yet the sequence counter still advances to 1. The header's reservation is then
// returned, leaving only the channel's 72 bytes.
TEST(QUICReliableStreamDecoderTest, SkipsRefusedMediaPayloadsWithoutBufferingThem) {
    auto registry = authenticatedRegistry(kMediaBudget);
    QUICReliableStreamDecoder decoder(O::host, O::host, kGeneration, registry);
    auto bytes = encodedStreamHeader(streamHeader(QUICStreamKind::audio, O::host, 9));
    append(bytes, rawRecord(R::audio, 1'000, 0, 3));
    const auto refuse = [](const QUICReliableRecordHeader&) { return false; };
    const std::int64_t untilMidPayload = 48 + 24 + 400;
    const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + untilMidPayload);
    EXPECT_EQ(decoder.accept(head, 0, kGeneration, registry, refuse).consumedByteCount, untilMidPayload);
    EXPECT_EQ(decoder.bufferedByteCount(), 0);
    EXPECT_EQ(registry.reservedByteCount(), 72 + 24);
    const auto result = decoder.accept(bytes, untilMidPayload, kGeneration, registry, refuse);
    EXPECT_EQ(result.consumedByteCount, 600);
    EXPECT_FALSE(result.record);
    EXPECT_EQ(decoder.nextSequenceNumber(), 1u);
    EXPECT_EQ(registry.reservedByteCount(), 72);
    EXPECT_EQ(registry.reservedRecordCount(), 0);
}

TEST(QUICReliableStreamDecoderTest, EntryFaultsLeaveTheDecoderUsable) {
    auto registry = authenticatedRegistry(kMediaBudget);
    QUICReliableStreamDecoder decoder(O::host, O::host, kGeneration, registry);
    auto bytes = encodedStreamHeader(streamHeader(QUICStreamKind::bulk, O::host, 1));
    append(bytes, rawRecord(R::control, 5, 0));
    // Gives the first 10 bytes, then the first 60 bytes from offset 10, so 50 more are taken. That
    // leaves the stream header complete and 12 record header bytes kept inside the decoder.
    EXPECT_EQ(decoder.accept(std::span(bytes).first(10), 0, kGeneration, registry).consumedByteCount, 10);
    const auto partial = decoder.accept(std::span(bytes).first(60), 10, kGeneration, registry);
    EXPECT_EQ(partial.consumedByteCount, 50);
    // Offsets below 0 or past the buffer's end, and a wrong generation, all throw without failing
    // the decoder. The 12 kept bytes survive, so the final call needs only the remaining 12 header
    // bytes and 5 payload bytes: 17 in all.
    EXPECT_STREAM_ERROR(decoder.accept(bytes, -1, kGeneration, registry), Code::invalidConsumptionOffset);
    EXPECT_STREAM_ERROR(
        decoder.accept(bytes, static_cast<std::int64_t>(bytes.size()) + 1, kGeneration, registry),
        Code::invalidConsumptionOffset);
    EXPECT_STREAM_ERROR(decoder.accept(bytes, 60, kGeneration + 1, registry), Code::staleGeneration);
    EXPECT_STREAM_ERROR(decoder.finish(kGeneration + 1, registry), Code::staleGeneration);
    EXPECT_STREAM_ERROR(decoder.cancel(kGeneration + 1, registry), Code::staleGeneration);
    EXPECT_FALSE(decoder.hasFailed());
    EXPECT_FALSE(decoder.isFinished());
    EXPECT_EQ(decoder.bufferedByteCount(), 12);
    const auto rest = decoder.accept(bytes, 60, kGeneration, registry);
    ASSERT_TRUE(rest.record);
    EXPECT_EQ(rest.consumedByteCount, 17);
}

// The generation passed in must match both the decoder and the registry. A stale registry fails
// whether the generation passed in matches the decoder or matches that registry.
TEST(QUICReliableStreamDecoderTest, GenerationMustMatchTheRegistryToo) {
    auto registry = authenticatedRegistry(kMediaBudget);
    QUICReliableStreamDecoder decoder(O::host, O::host, kGeneration, registry);
    QUICReliableChannelRegistry stale(kSession, kGeneration + 1, kMediaBudget);
    EXPECT_STREAM_ERROR(decoder.accept(bytesOf(1), 0, kGeneration, stale), Code::staleGeneration);
    EXPECT_STREAM_ERROR(decoder.accept(bytesOf(1), 0, kGeneration + 1, stale), Code::staleGeneration);
}

// The decoder is cancelled 100 bytes into a 5,000-byte payload. The whole record, 24 + 5,000
// bytes, is already reserved at that point, and cancel returns all of it along with the channel. A
// second cancel has no effect.
TEST(QUICReliableStreamDecoderTest, CancelAndClosedRegistry) {
    auto registry = authenticatedRegistry(kMediaBudget);
    QUICReliableStreamDecoder decoder(O::host, O::host, kGeneration, registry);
    auto bytes = encodedStreamHeader(streamHeader(QUICStreamKind::video, O::host, 1));
    append(bytes, rawRecord(R::video, 5'000, 0, 1));
    decoder.accept(std::span(bytes).first(48 + 24 + 100), 0, kGeneration, registry);
    EXPECT_EQ(registry.reservedByteCount(), 72 + 24 + 5'000);
    decoder.cancel(kGeneration, registry);
    EXPECT_TRUE(decoder.isFinished());
    EXPECT_EQ(decoder.bufferedByteCount(), 0);
    EXPECT_EQ(registry.reservedByteCount(), 0);
    EXPECT_STREAM_ERROR(decoder.accept(bytes, 0, kGeneration, registry), Code::streamClosed);
    decoder.cancel(kGeneration, registry);  // harmless

    // Once the session is closed, accept and finish report sessionClosed, while cancel still
    // succeeds and ends the decoder.
    QUICReliableStreamDecoder second(O::host, O::host, kGeneration, registry);
    registry.closeSession(kGeneration);
    EXPECT_STREAM_ERROR(second.accept(bytes, 0, kGeneration, registry), Code::sessionClosed);
    EXPECT_STREAM_ERROR(second.finish(kGeneration, registry), Code::sessionClosed);
    second.cancel(kGeneration, registry);  // a closed registry is no error
    EXPECT_TRUE(second.isFinished());
}

// After the move, the channel belongs to the new decoder. Cancelling the moved-from decoder leaves
// the channel count at 1, and only the moved-to decoder's finish brings it to 0.
TEST(QUICReliableStreamDecoderTest, MovingHandsTheChannelOver) {
    auto registry = authenticatedRegistry(kMediaBudget);
    QUICReliableStreamDecoder original(O::host, O::host, kGeneration, registry);
    QUICReliableStreamDecoder moved(std::move(original));
    original.cancel(kGeneration, registry);  // owns nothing any more
    EXPECT_EQ(registry.channelCount(), 1);
    auto bytes = encodedStreamHeader(streamHeader(QUICStreamKind::bulk, O::host, 1));
    append(bytes, rawRecord(R::control, 5, 0));
    EXPECT_EQ(feedAll(moved, registry, bytes).size(), 1u);
    moved.finish(kGeneration, registry);
    EXPECT_EQ(registry.channelCount(), 0);
}

TEST(QUICReliableStreamDecoderTest, RegistryRefusalMeansNoDecoder) {
    // This registry is built directly rather than through authenticatedRegistry. Its budget,
    // 65,632, equals 72 + 24 + 65,536, and the next test reads a 65,536-byte handshake record with
    // the same budget.
    QUICReliableChannelRegistry registry(kSession, kGeneration, 65'632);
    // With this registry, a decoder built with two host arguments is refused with
    // authenticationRequired, and a generation mismatch is refused with staleGeneration. Neither
    // attempt leaves a channel registered.
    EXPECT_STREAM_ERROR(QUICReliableStreamDecoder(O::host, O::host, kGeneration, registry),
                        Code::authenticationRequired);
    EXPECT_STREAM_ERROR(QUICReliableStreamDecoder(O::client, O::host, kGeneration + 1, registry),
                        Code::staleGeneration);
    EXPECT_EQ(registry.channelCount(), 0);
}

TEST(QUICReliableStreamDecoderTest, ReadsTheHandshakeOnTheInteractiveStream) {
    QUICReliableChannelRegistry registry(kSession, kGeneration, 65'632);
    // With the client and host argument order used here, the same kind of registry accepts the
    // decoder.
    QUICReliableStreamDecoder decoder(O::client, O::host, kGeneration, registry);
    auto bytes = encodedStreamHeader(interactiveHeader());
    append(bytes, rawRecord(R::handshake, 65'536, 0));
    const auto records = feedAll(decoder, registry, bytes);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(decoder.streamHeader(), interactiveHeader());
    // The registry counts the handshake record read on this stream.
    EXPECT_EQ(registry.handshakeRecordCount(), 1);
    EXPECT_EQ(registry.reservedByteCount(), 72);
    // Losing the interactive stream ends the session.
    EXPECT_STREAM_ERROR(decoder.accept(rawRecord(R::control, 4, 1), 0, kGeneration, registry),
                        Code::authenticationRequired);
    // The fault also closes the registry, which drops every reservation.
    EXPECT_TRUE(registry.isClosed());
    EXPECT_EQ(registry.reservedByteCount(), 0);
}

}  // namespace
}  // namespace olvista
