/*
 * Carries audio and video media records over reliable QUIC streams. On the sending side,
 * `sendReliableRecordBody` opens one stream per kind on first use through `openSendingStream`,
 * which stores the stream and its encoder in `sendingStreams_` and writes the encoded header; each
 * record is then encoded and written in pieces of at most `recordPieceByteCount` bytes. On the
 * receiving side, `acceptStreamBody` vets the header with `inboundStreamRefusal`, registers the
 * stream in `receivingStreams_` and runs `receiveReliableStream` as a task kept in
 * `receiveTasks_`. That loop feeds chunks to a decoder, keeps or drops each record by its epoch
 * through `retainsRecord`, and delivers the kept ones.
 */
#include <algorithm>

#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-session/QUICReliableRecordKind.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamDecoder.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // as in QUICMediaConnection.cpp

// Media records on reliable streams, used when datagrams were not negotiated: the host opens one
// stream a kind and writes each record in pieces; the client accepts that stream, checks each
// record's epoch against its barrier and hands complete records to the receiving side.

namespace kestrand {

using olvista::QUICStreamKind;
using olvista::QUICStreamOpener;

asio::awaitable<void> QUICMediaConnection::sendReliableRecord(olvista::QUICStreamKind kind,
                                                              std::vector<std::uint8_t> payload,
                                                              std::uint64_t configurationEpoch) {
    auto body = sendReliableRecordBody(kind, std::move(payload), configurationEpoch);
    // The body coroutine is created first and only then awaited through
    // `insulatedFromCancellationThrows`; `acceptStream` below has the same shape.
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> QUICMediaConnection::acceptStream(olvista::QUICStreamHeader header,
                                                        QUICTransferStream stream) {
    auto body = acceptStreamBody(header, std::move(stream));
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

// One write on a media stream; a cancelled writer abandons the stream.
asio::awaitable<void> QUICMediaConnection::writeStreamBytes(QUICTransferStream stream,
                                                            std::vector<std::uint8_t> bytes) {
    std::exception_ptr failure;
    try {
        co_await stream.send(std::move(bytes), false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only a cancellation cancels the stream; any other send failure leaves the stream
        // untouched and is rethrown unchanged.
        if (isCancellationError(failure)) {
            stream.cancel();
        }
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICMediaConnection::openSendingStream(QUICStreamKind kind) {
    auto header = co_await configuration_.channelIdentities->makeHeader(
        kind, olvista::QUICReliableStreamCodec::zeroIdentifier, configuration_.generation);
    // Checked again after opening, because the open is awaited and the connection may stop
    // allowing sends meanwhile.
    co_await ensureCanSend();
    auto stream = co_await configuration_.openStream(header);
    std::exception_ptr failure;
    try {
        co_await ensureCanSend();
    } catch (...) {
        failure = std::current_exception();
    }
    // A stream opened after sending stopped is cancelled and finished before the failure
    // propagates, so it is never left open without an entry in `sendingStreams_`.
    if (failure) {
        stream.cancel();
        co_await stream.finish();
        std::rethrow_exception(failure);
    }
    olvista::QUICReliableRecordEncoder encoder(header, QUICStreamOpener::host);
    encoder.authorizeAfterAuthentication();
    // Registered before the header write; `insert_or_assign` replaces any earlier entry for this
    // kind.
    sendingStreams_.insert_or_assign(keyOf(kind), SendingStream{stream, std::move(encoder)});
    // The encoded header goes out first, ahead of every record on this stream.
    const auto encodedHeader = olvista::QUICReliableStreamCodec::encode(header);
    auto writing =
        writeStreamBytes(stream, std::vector<std::uint8_t>(encodedHeader.begin(), encodedHeader.end()));
    co_await std::move(writing);
    co_await ensureCanSend();
}

asio::awaitable<void> QUICMediaConnection::sendReliableRecordBody(QUICStreamKind kind,
                                                                  std::vector<std::uint8_t> payload,
                                                                  std::uint64_t configurationEpoch) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    const auto key = keyOf(kind);
    // The stream for a kind is opened lazily by its first record.
    if (!sendingStreams_.contains(key)) {
        co_await openSendingStream(kind);
    }
    auto found = sendingStreams_.find(key);
    // The entry can still be missing after the awaits above, in which case the call reports
    // `Code::closed` instead of using a stream it does not have.
    if (found == sendingStreams_.end()) {
        fail(Code::closed);
    }
    // The encoder is copied, used, then moved back, so the stored encoder only advances once
    // `encode` has returned.
    auto encoder = found->second.encoder;
    // Every kind other than video is encoded as an audio record.
    const auto recordKind = kind == QUICStreamKind::video ? olvista::QUICReliableRecordKind::video
                                                          : olvista::QUICReliableRecordKind::audio;
    const auto record = encoder.encode(recordKind, payload, configurationEpoch);
    found->second.encoder = std::move(encoder);
    auto stream = found->second.stream;
    std::size_t offset = 0;
    // Example: if `recordPieceByteCount` were 1000, a 2500-byte record would go out as writes of
    // 1000, 1000 and 500 bytes.
    while (offset < record.size()) {
        ensureCanSendNow();
        // Cancellation is checked between pieces; a cancelled writer cancels the whole stream
        // rather than leaving a partly written record on it.
        const bool cancelled = co_await currentTaskIsCancelled();
        if (cancelled) {
            stream.cancel();
            throw olvista::cancellationError();
        }
        const auto count = std::min(recordPieceByteCount, record.size() - offset);
        const auto first = record.begin() + static_cast<std::ptrdiff_t>(offset);
        auto writing = writeStreamBytes(
            stream, std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(count)));
        co_await std::move(writing);
        offset += count;
    }
    co_await ensureCanSend();
}

// Rules for a record's epoch: with expected 5 and retired 3, epoch 6 (or any epoch with no
// expected one) throws, epoch 4 is dropped, and epoch 5 is kept only if the receiver is ready,
// else it throws. With retired 5, epoch 5 is dropped too.
bool QUICMediaConnection::retainsRecord(std::optional<std::uint64_t> expectedEpoch, bool receiverIsReady,
                                        std::uint64_t retiredEpoch, std::uint64_t recordEpoch) {
    const auto unexpected = [] {
        return olvista::QUICReliableStreamError(
            olvista::QUICReliableStreamError::Code::invalidConfigurationEpoch);
    };
    if (!expectedEpoch || recordEpoch > *expectedEpoch) {
        throw unexpected();
    }
    if (recordEpoch < *expectedEpoch || retiredEpoch >= recordEpoch) {
        return false;  // an older or retired configuration: skipped
    }
    if (!receiverIsReady) {
        // The sender writes a new epoch only after the acknowledgment, which follows the application.
        throw unexpected();
    }
    return true;
}

// Returns the refusal instead of throwing it, so the caller can cancel and finish the stream
// before rethrowing.
asio::awaitable<std::exception_ptr> QUICMediaConnection::inboundStreamRefusal(
    const olvista::QUICStreamHeader& header) {
    std::exception_ptr refusal;
    try {
        co_await ensureCanSend();
        requireHandlers();
        const auto kind = header.kind();
        // Video travels on a stream only without video datagrams; audio only when there is an
        // audio receiver and no audio datagrams.
        const bool kindTravelsHere = (kind == QUICStreamKind::video && !videoDatagrams_) ||
                                     (kind == QUICStreamKind::audio && audioReceiver_ && !audioDatagrams_);
        // Only a client may accept, and only streams opened by the host for a kind that travels on
        // streams.
        if (configuration_.localRole != QUICStreamOpener::client ||
            header.opener() != QUICStreamOpener::host || !kindTravelsHere) {
            fail(Code::invalidConfiguration);
        }
        const auto key = keyOf(kind);
        if (receivingStreams_.contains(key)) {
            throw olvista::QUICReliableStreamError(
                olvista::QUICReliableStreamError::Code::channelLimitExceeded);
        }
        co_await configuration_.channelIdentities->acceptHeader(header, configuration_.generation);
        co_await ensureCanSend();
        // The duplicate check is repeated after the awaits, since another accept of the same kind
        // may have registered its stream while they were pending.
        if (receivingStreams_.contains(key)) {
            throw olvista::QUICReliableStreamError(
                olvista::QUICReliableStreamError::Code::channelLimitExceeded);
        }
    } catch (...) {
        refusal = std::current_exception();
    }
    co_return refusal;
}

asio::awaitable<void> QUICMediaConnection::acceptStreamBody(olvista::QUICStreamHeader header,
                                                            QUICTransferStream stream) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    auto refusal = co_await inboundStreamRefusal(header);
    if (refusal) {
        stream.cancel();
        co_await stream.finish();
        std::rethrow_exception(refusal);
    }
    const auto key = keyOf(header.kind());
    // Registered before the receive task starts, so a second stream of this kind is refused while
    // this one runs.
    receivingStreams_.insert_or_assign(key, stream);
    auto body = [](std::shared_ptr<QUICMediaConnection> self, olvista::QUICStreamHeader header,
                   QUICTransferStream stream) -> asio::awaitable<void> {
        co_await self->receiveReliableStream(header, std::move(stream));
    }(self, header, stream);
    auto task = platform::Task<void>::start(executor_, std::move(body));
    receiveTasks_.insert_or_assign(key, task);
    auto awaiting = awaitTaskOutcome(std::move(task));
    const auto outcome = co_await std::move(awaiting);
    // Both entries are removed whatever the outcome, which frees the kind for a later stream
    // before any failure is escalated.
    receiveTasks_.erase(key);
    receivingStreams_.erase(key);
    if (outcome.failure) {
        auto awaited = escalate(outcome.failure);
        co_await std::move(awaited);
    }
}

asio::awaitable<void> QUICMediaConnection::receiveReliableStream(olvista::QUICStreamHeader header,
                                                                 QUICTransferStream stream) {
    auto& registry = configuration_.registry;
    const auto generation = configuration_.generation;
    olvista::QUICReliableStreamDecoder decoder(QUICStreamOpener::host, QUICStreamOpener::host, generation,
                                               registry);
    const auto kind = header.kind();
    std::optional<olvista::UUID> reservation;
    std::exception_ptr failure;
    try {
        // The transport consumed the header; the decoder must see it first.
        const auto encodedHeader = olvista::QUICReliableStreamCodec::encode(header);
        decoder.accept(std::span<const std::uint8_t>(encodedHeader.data(), encodedHeader.size()), 0,
                       generation, registry);
        for (;;) {
            auto chunk = co_await stream.receive(recordPieceByteCount);
            co_await ensureCanSend();
            // An absent chunk means the peer finished the stream: the decoder is finished and the
            // stream closed normally.
            if (!chunk) {
                decoder.finish(generation, registry);
                co_await stream.finish();
                co_return;
            }
            // An empty chunk or one larger than was asked for is a framing error.
            if (chunk->empty() || chunk->size() > recordPieceByteCount) {
                fail(Code::invalidFrame);
            }
            std::int64_t offset = 0;
            while (offset < static_cast<std::int64_t>(chunk->size())) {
                // The epoch expectation is rebuilt before each decode step, because delivering a
                // record awaits and the receiver's configuration can change meanwhile; a pending
                // configuration wins over the active one.
                std::optional<std::uint64_t> expected;
                bool isReady = false;
                std::uint64_t retired = 0;
                // For video, `retired` stays 0; for audio without a receiver, `expected` stays
                // empty, so any record header makes `retainsRecord` throw.
                if (kind == QUICStreamKind::video) {
                    const auto& receiver = configuration_.videoReceiver;
                    const auto& newest = receiver.pendingConfiguration() ? receiver.pendingConfiguration()
                                                                         : receiver.activeConfiguration();
                    expected = newest ? std::optional(newest->epoch()) : std::nullopt;
                    isReady = receiver.state() == olvista::QUICVideoConfigurationReceiver::State::ready;
                } else if (const auto& receiver = audioReceiver_) {
                    const auto& newest = receiver->pendingConfiguration() ? receiver->pendingConfiguration()
                                                                          : receiver->activeConfiguration();
                    expected = newest ? std::optional(newest->epoch()) : std::nullopt;
                    isReady = receiver->state() == olvista::QUICAudioConfigurationReceiver::State::ready;
                    retired = retiredAudioEpoch_;
                }
                auto result = decoder.accept(
                    *chunk, offset, generation, registry,
                    [expected, isReady, retired](const olvista::QUICReliableRecordHeader& h) {
                        return retainsRecord(expected, isReady, retired, h.configurationEpoch());
                    });
                // Each step must consume at least one byte; otherwise the loop over this chunk
                // would never advance.
                if (result.consumedByteCount < 1) {
                    fail(Code::invalidFrame);
                }
                offset += result.consumedByteCount;
                if (!result.record || !result.reservationIdentifier) {
                    continue;  // incomplete, or not retained and dropped
                }
                // Held in a local so that, if delivery throws, the cleanup below still releases
                // it; `std::exchange` clears it before the release so it is never released twice.
                reservation = result.reservationIdentifier;
                co_await deliverReliableRecord(std::move(*result.record), kind);
                registry.releaseDelivery(*std::exchange(reservation, std::nullopt), generation);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleanup errors are swallowed so that the original failure is the one rethrown.
    if (reservation) {
        try {
            registry.releaseDelivery(*reservation, generation);
        } catch (...) {
        }
    }
    try {
        decoder.cancel(generation, registry);
    } catch (...) {
    }
    stream.cancel();
    co_await stream.finish();
    std::rethrow_exception(failure);
}

}  // namespace kestrand
