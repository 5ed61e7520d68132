// Random sequences of decoder and registry operations, with the registry's byte budget checked
// against an independent model after every step.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QUICReliableStreamTestSupport.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"

namespace olvista {
namespace {

using namespace olvista::testing;
using Code = QUICReliableStreamError::Code;
using R = QUICReliableRecordKind;
using K = QUICStreamKind;
using O = QUICStreamOpener;

// Small enough that large retained records and many channels can exhaust it, so budget refusals
// occur in the runs.
constexpr std::int64_t kBudget = 200'000;

// Where a record sits in ModelStream::bytes. headerStart is the offset of its 24-byte header,
// length is its payload size, and retained is the kRetain verdict worked out ahead of time.
struct RecordLayout {
    std::size_t headerStart;
    std::int64_t length;
    bool retained;
};

// One stream being read: its whole byte sequence, where its records lie and how far it was fed.
struct ModelStream {
    std::unique_ptr<QUICReliableStreamDecoder> decoder;
    std::vector<std::uint8_t> bytes;
    std::vector<RecordLayout> records;
    std::size_t fed = 0;
};

// Media payloads with an even epoch are refused, so discarded records are part of every run.
const QUICShouldRetainRecord kRetain = [](const QUICReliableRecordHeader& header) {
    // Epoch 0 marks kinds without a configuration epoch, which are always kept. For example,
    // epochs 1 and 3 are kept while 2 and 4 are dropped.
    return header.configurationEpoch() % 2 == 1 || header.configurationEpoch() == 0;
};

class RegistryModel {
public:
    // Each seed gives a reproducible sequence against a fresh authenticated registry holding
    // kBudget bytes.
    explicit RegistryModel(unsigned seed) : random_(seed), registry_(authenticatedRegistry(kBudget)) {}

    // Runs `steps` random operations; returns false at the first broken invariant.
    bool run(int steps) {
        // Closing the session ends the run early, since every later call would only report
        // sessionClosed.
        for (int step = 0; step < steps && !registry_.isClosed(); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            performRandomOperation();
            if (!checkInvariant()) {
                return false;
            }
        }
        return true;
    }

private:
    // Uniform in [0, bound - 1]. bound must be at least 1, which is why callers return early on
    // empty containers.
    std::size_t pick(std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
    }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    // Weights out of 100: open 15, feed 45, release 7, finish or cancel 10, authorize 8, revoke 4,
    // stale calls 10. The last 1 closes the session only 30% of the time, about 0.3% of steps.
    void performRandomOperation() {
        const std::size_t choice = pick(100);
        if (choice < 15) {
            openStream();
        } else if (choice < 60) {
            feedStream();
        } else if (choice < 67) {
            releaseDelivery();
        } else if (choice < 77) {
            finishOrCancelStream();
        } else if (choice < 85) {
            authorizeTransfer();
        } else if (choice < 89) {
            revokeTransfer();
        } else if (choice < 99) {
            staleOrUnknownCall();
        } else if (chance(30)) {
            // Closing ends the run: everything is returned at once.
            registry_.closeSession(kGeneration);
            streams_.clear();
            deliveries_.clear();
        }
    }

    void openStream() {
        static constexpr K kinds[] = {K::video, K::audio, K::bulk, K::priority, K::transfer};
        const K kind = kinds[pick(std::size(kinds))];
        // Only priority and transfer streams are given a client opener; the other kinds are always
        // host-opened.
        const O opener =
            kind == K::priority || kind == K::transfer ? (chance(50) ? O::client : O::host) : O::host;
        UUID operation;
        if (kind == K::transfer) {
            // Mostly an identifier that was authorized at some point, possibly already revoked or
            // bound. Otherwise it is one never authorized, so the header is refused once it is
            // fed.
            operation =
                !operations_.empty() && chance(85) ? operations_[pick(operations_.size())] : uuidFilled(0xEE);
        }
        ModelStream stream;
        // Constructing the decoder registers its channel at once. That registration can fail on
        // the channel count or the byte budget, and in either case the model keeps nothing.
        try {
            stream.decoder =
                std::make_unique<QUICReliableStreamDecoder>(opener, opener, kGeneration, registry_);
        } catch (const QUICReliableStreamError& error) {
            EXPECT_TRUE(error.code == Code::channelLimitExceeded || error.code == Code::sessionBudgetExceeded)
                << QUICReliableStreamError::name(error.code);
            return;
        }
        // Channel numbers come from only 40 values, so repeats can occur and are refused as reused
        // identifiers when the header is read.
        stream.bytes = encodedStreamHeader(streamHeader(kind, opener, 1 + pick(40), operation));
        // Bulk and priority streams carry control records.
        const R recordKind = kind == K::video      ? R::video
                             : kind == K::audio    ? R::audio
                             : kind == K::transfer ? R::transfer
                                                   : R::control;
        const std::int64_t largest = QUICReliableStreamLimits::maximumPayloadByteCount(recordKind);
        const std::size_t recordCount = 1 + pick(6);
        for (std::uint64_t sequence = 0; sequence < recordCount; ++sequence) {
            // One record in four may be up to 150,000 bytes, so single records can press on the
            // 200,000-byte budget.
            std::int64_t length = 1 + static_cast<std::int64_t>(pick(chance(25) ? 150'000 : 300));
            length = std::min(length, kind == K::priority ? 1'024 : largest);
            const std::uint64_t epoch = carriesConfigurationEpoch(recordKind) ? 1 + pick(4) : 0;
            // Now and then a record out of sequence, which kills its decoder.
            const std::uint64_t written = chance(3) ? sequence + 1 : sequence;
            // The header offset is recorded before appending, so it points at this record's first
            // byte.
            stream.records.push_back({stream.bytes.size(), length, epoch == 0 || epoch % 2 == 1});
            append(stream.bytes, rawRecord(recordKind, static_cast<std::uint32_t>(length), written, epoch));
        }
        streams_.push_back(std::move(stream));
    }

    // Feeds the next slice of one stream, from a single byte up to the whole remainder.
    void feedStream() {
        if (streams_.empty()) {
            return;
        }
        const std::size_t index = pick(streams_.size());
        ModelStream& stream = streams_[index];
        if (stream.fed == stream.bytes.size()) {
            return;
        }
        const std::size_t remaining = stream.bytes.size() - stream.fed;
        const std::size_t length =
            chance(30) ? remaining : std::min(remaining, 1 + pick(chance(50) ? 40 : 70'000));
        const std::span<const std::uint8_t> chunk(stream.bytes.data() + stream.fed, length);
        std::int64_t offset = 0;
        try {
            // accept stops at each completed record, so it is called again with the advanced
            // offset until the whole chunk is consumed.
            do {
                auto result = stream.decoder->accept(chunk, offset, kGeneration, registry_, kRetain);
                offset += result.consumedByteCount;
                stream.fed += static_cast<std::size_t>(result.consumedByteCount);
                if (result.record) {
                    // A delivery holds the payload plus its 24-byte header. For example, a
                    // 300-byte record holds 324 bytes.
                    const auto size = result.record->header().payloadByteCount() + 24;
                    EXPECT_TRUE(completesRetainedRecord(stream))
                        << "record handed out at offset " << stream.fed;
                    // Some deliveries are released at once, the rest later by releaseDelivery or
                    // by closing the session.
                    if (chance(20)) {
                        registry_.releaseDelivery(*result.reservationIdentifier, kGeneration);
                    } else {
                        deliveries_.emplace(*result.reservationIdentifier, size);
                    }
                }
            } while (offset < static_cast<std::int64_t>(chunk.size()));
        } catch (const QUICReliableStreamError&) {
            // The check runs while the stream is still listed. checkInvariant skips failed
            // decoders, so this shows that the registry returned everything the decoder held when
            // it failed.
            EXPECT_TRUE(stream.decoder->hasFailed());
            // A dead decoder has freed its channel; the model forgets it too.
            EXPECT_TRUE(checkInvariant());
            streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }

    // Whether the bytes fed so far end exactly at a retained record's last byte.
    static bool completesRetainedRecord(const ModelStream& stream) {
        for (const auto& record : stream.records) {
            // Only an exact match at the end of a record counts. A record that was not retained
            // must never be handed out.
            if (record.headerStart + 24 + static_cast<std::size_t>(record.length) == stream.fed) {
                return record.retained;
            }
        }
        return false;
    }

    void releaseDelivery() {
        if (deliveries_.empty()) {
            return;
        }
        // Picks a random pending delivery; the map order does not matter.
        auto it = deliveries_.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(deliveries_.size())));
        registry_.releaseDelivery(it->first, kGeneration);
        deliveries_.erase(it);
    }

    void finishOrCancelStream() {
        if (streams_.empty()) {
            return;
        }
        const std::size_t index = pick(streams_.size());
        ModelStream& stream = streams_[index];
        // finish may throw, for example with a record half read, and the error is ignored. The
        // model drops the stream either way, so the next invariant check requires the registry to
        // hold nothing for it.
        if (chance(50)) {
            try {
                stream.decoder->finish(kGeneration, registry_);
            } catch (const QUICReliableStreamError&) {
            }
        } else {
            stream.decoder->cancel(kGeneration, registry_);
        }
        streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(index));
    }

    // The counter in byte 15 keeps new identifiers distinct from each other and from
    // uuidFilled(0xEE).
    void authorizeTransfer() {
        UUID operation;
        operation.bytes[0] = 0x70;
        operation.bytes[15] = static_cast<std::uint8_t>(++operationCounter_);
        try {
            registry_.authorizeTransfer(operation, chance(50) ? O::client : O::host, kGeneration);
            operations_.push_back(operation);
        } catch (const QUICReliableStreamError& error) {
            // Fresh identifiers are never duplicates, so the pending limit is the only refusal
            // expected here.
            EXPECT_EQ(error.code, Code::operationLimitExceeded);
        }
    }

    // May hit an identifier already revoked or bound to a live stream. That stream then fails on
    // its next accept.
    void revokeTransfer() {
        if (!operations_.empty()) {
            registry_.revokeTransfer(operations_[pick(operations_.size())], kGeneration);
        }
    }

    // Calls that must fail without changing anything.
    void staleOrUnknownCall() {
        // Each call below must throw and leave all six counters unchanged, including the channel
        // count of the decoder that was called.
        const auto before = snapshot();
        EXPECT_STREAM_ERROR(registry_.releaseDelivery(uuidFilled(0x99), kGeneration), Code::unknownDelivery);
        EXPECT_STREAM_ERROR(registry_.closeSession(kGeneration + 1), Code::staleGeneration);
        if (!streams_.empty()) {
            auto& decoder = *streams_[pick(streams_.size())].decoder;
            // A wrong generation, and then an offset past the end of a 1-byte chunk.
            EXPECT_ANY_THROW(decoder.accept(bytesOf(1), 0, kGeneration + 1, registry_));
            EXPECT_ANY_THROW(decoder.accept(bytesOf(1), 2, kGeneration, registry_));
        }
        EXPECT_EQ(snapshot(), before);
    }

    std::vector<std::int64_t> snapshot() const {
        return {registry_.reservedByteCount(),     registry_.channelCount(),
                registry_.pendingDeliveryCount(),  registry_.pendingOperationCount(),
                registry_.operationHistoryCount(), registry_.channelHistoryCount()};
    }

    // Recomputes the budget from the model alone. Each live decoder costs one channel reservation.
    // A record whose header is fully read but whose payload is incomplete costs 24 bytes, plus its
    // full length if retained.
    bool checkInvariant() {
        std::int64_t expectedBytes = 0;
        std::int64_t liveChannels = 0;
        std::int64_t recordsBeingRead = 0;
        for (const auto& stream : streams_) {
            if (stream.decoder->hasFailed() || stream.decoder->isFinished()) {
                continue;
            }
            ++liveChannels;
            expectedBytes += QUICReliableStreamLimits::channelReservationByteCount;
            for (const auto& record : stream.records) {
                const std::size_t payloadStart = record.headerStart + 24;
                // A fed count inside a header charges nothing. For example, with 10 of 300 payload
                // bytes fed, a retained record charges 324 and a dropped one charges 24.
                if (stream.fed >= payloadStart &&
                    stream.fed < payloadStart + static_cast<std::size_t>(record.length)) {
                    // Retained payloads are reserved in full as soon as the header is read, not as
                    // bytes arrive.
                    expectedBytes += 24 + (record.retained ? record.length : 0);
                    ++recordsBeingRead;
                }
            }
        }
        for (const auto& [identifier, bytes] : deliveries_) {
            expectedBytes += bytes;
        }
        const std::int64_t deliveries = static_cast<std::int64_t>(deliveries_.size());
        EXPECT_EQ(registry_.reservedByteCount(), expectedBytes);
        EXPECT_LE(registry_.reservedByteCount(), registry_.maximumBufferedByteCount());
        EXPECT_EQ(registry_.channelCount(), liveChannels);
        EXPECT_EQ(registry_.pendingDeliveryCount(), deliveries);
        EXPECT_EQ(registry_.reservedRecordCount(), recordsBeingRead + deliveries);
        EXPECT_LE(registry_.reservedRecordCount(), QUICReliableStreamLimits::maximumPendingDeliveryCount);
        EXPECT_LE(registry_.channelCount(), QUICReliableStreamLimits::maximumChannelCount);
        // HasFailure covers the whole test, so after the first failure every later check also
        // reports false and the run stops.
        return !::testing::Test::HasFailure();
    }

    // Seeded per model so that a failing seed can be replayed.
    std::mt19937 random_;
    QUICReliableChannelRegistry registry_;
    std::vector<ModelStream> streams_;
    // Pending deliveries by identifier, each with the bytes the registry should still be holding
    // for it.
    std::map<UUID, std::int64_t> deliveries_;
    // Every identifier ever authorized, kept even after revocation or binding so that stale
    // choices are exercised.
    std::vector<UUID> operations_;
    int operationCounter_ = 0;
};

// Stops at the first failing seed, so the log shows one broken sequence instead of every later
// seed.
TEST(QUICReliableChannelRegistryModelTest, BudgetInvariantHoldsUnderRandomOperations) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RegistryModel model(seed);
        if (!model.run(400)) {
            break;
        }
    }
}

}  // namespace
}  // namespace olvista
