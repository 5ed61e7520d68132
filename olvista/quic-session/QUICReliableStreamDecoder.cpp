/*
 * Reads one incoming reliable stream in pieces. accept takes chunks of any size: it first
 * assembles the 48-byte stream header, then alternates 24-byte record headers and payloads, and
 * returns as soon as one record is complete. The registry is involved at every step. It registers
 * the channel at construction and binds the stream header to it. It admits and charges each record
 * header before its payload is buffered. It turns each completed record into a delivery, or
 * releases it if it was skipped. Any error inside accept or finish marks the decoder failed and
 * releases its channel; finish and cancel release it too.
 */
#include "olvista/quic-session/QUICReliableStreamDecoder.hpp"

#include <algorithm>

#include "olvista/quic-session/QUICReliableStreamError.hpp"

namespace olvista {

namespace {

using Code = QUICReliableStreamError::Code;

[[noreturn]] void fail(Code code) {
    throw QUICReliableStreamError(code);
}

}  // namespace

QUICReliableStreamDecoder::QUICReliableStreamDecoder(QUICStreamOpener opener, QUICStreamOpener sender,
                                                     std::uint64_t generation,
                                                     QUICReliableChannelRegistry& registry)
    : generation_(generation), identifier_(registry.registerChannel(opener, sender, generation)) {}

void QUICReliableStreamDecoder::checkEntry(std::uint64_t generation,
                                           const QUICReliableChannelRegistry& registry) const {
    // The caller's generation must match both the decoder's own and the registry's current one, so
    // a decoder kept from an earlier generation is refused.
    if (generation != generation_ || generation != registry.generation()) {
        fail(Code::staleGeneration);
    }
    if (registry.isClosed()) {
        fail(Code::sessionClosed);
    }
    // A failed decoder has already released its channel, so every later call stops here.
    if (hasFailed_) {
        fail(Code::decoderFailed);
    }
    if (isFinished_) {
        fail(Code::streamClosed);
    }
}

void QUICReliableStreamDecoder::resetBuffers() noexcept {
    headerByteCount_ = 0;
    payload_ = {};
    recordHeader_.reset();
    recordPayloadByteCount_ = 0;
    isDiscardingRecord_ = false;
}

void QUICReliableStreamDecoder::failAndRelease(QUICReliableChannelRegistry& registry) noexcept {
    hasFailed_ = true;
    resetBuffers();
    // Releasing the channel returns its reservations, including those of a partly read record, to
    // the budget.
    registry.releaseChannel(identifier_.value);
}

std::size_t QUICReliableStreamDecoder::collectHeaderBytes(std::span<const std::uint8_t> remainder,
                                                          std::size_t wanted) noexcept {
    // Takes only what the header still needs. With 30 of 48 bytes collected and 100 offered, 18
    // are copied and the rest is left for the loop.
    const std::size_t take = std::min(wanted - headerByteCount_, remainder.size());
    std::copy_n(remainder.begin(), take,
                headerBytes_.begin() + static_cast<std::ptrdiff_t>(headerByteCount_));
    headerByteCount_ += take;
    return take;
}

QUICReliableDecodeResult QUICReliableStreamDecoder::accept(std::span<const std::uint8_t> data,
                                                           std::int64_t offset, std::uint64_t generation,
                                                           QUICReliableChannelRegistry& registry,
                                                           const QUICShouldRetainRecord& shouldRetainRecord) {
    checkEntry(generation, registry);
    // An offset equal to data.size() is allowed. It gives an empty input, so the channel is still
    // checked and zero bytes are reported consumed.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > data.size()) {
        fail(Code::invalidConsumptionOffset);
    }
    const std::span<const std::uint8_t> input = data.subspan(static_cast<std::size_t>(offset));
    std::size_t consumed = 0;
    try {
        // Checked before any byte is taken, so a gone or revoked channel fails even on empty
        // input.
        registry.ensureChannelOpen(identifier_.value);
        while (consumed < input.size()) {
            const auto remainder = input.subspan(consumed);
            if (!streamHeader_) {
                consumed += collectHeaderBytes(remainder, QUICReliableStreamCodec::streamHeaderByteCount);
                if (headerByteCount_ == QUICReliableStreamCodec::streamHeaderByteCount) {
                    const QUICStreamHeader header =
                        QUICReliableStreamCodec::decodeStreamHeader(headerBytes());
                    // The registry binds the header first, and only after that succeeds does the
                    // decoder keep it.
                    registry.bindStreamHeader(header, identifier_.value);
                    streamHeader_ = header;
                    headerByteCount_ = 0;
                }
                continue;
            }
            if (!recordHeader_) {
                consumed += collectHeaderBytes(remainder, QUICReliableStreamCodec::recordHeaderByteCount);
                if (headerByteCount_ == QUICReliableStreamCodec::recordHeaderByteCount) {
                    const QUICReliableRecordHeader header =
                        QUICReliableStreamCodec::decodeRecordHeader(headerBytes());
                    // Sequence numbers must run 0, 1, 2 and so on without a gap. The check comes
                    // before admission, so an out-of-order header reserves nothing.
                    if (header.sequenceNumber() != nextSequenceNumber_) {
                        fail(Code::unexpectedSequence);
                    }
                    const bool retains = registry.admitRecord(header, identifier_.value, shouldRetainRecord);
                    // A refused payload is still read off the stream and counted, but it is not
                    // stored.
                    isDiscardingRecord_ = !retains;
                    recordHeader_ = header;
                    recordPayloadByteCount_ = 0;
                    headerByteCount_ = 0;
                    // Allocated only now that the registry has charged the whole payload.
                    if (retains) {
                        payload_.reserve(static_cast<std::size_t>(header.payloadByteCount()));
                    }
                }
                continue;
            }
            const std::int64_t missing = recordHeader_->payloadByteCount() - recordPayloadByteCount_;
            // missing is positive here, because a header's length is at least 1. For example, with
            // 1,000 missing and 400 offered, 400 are taken and the loop waits for more.
            const std::size_t take = std::min(static_cast<std::size_t>(missing), remainder.size());
            if (!isDiscardingRecord_) {
                payload_.insert(payload_.end(), remainder.begin(),
                                remainder.begin() + static_cast<std::ptrdiff_t>(take));
            }
            recordPayloadByteCount_ += static_cast<std::int64_t>(take);
            consumed += take;
            if (recordPayloadByteCount_ < recordHeader_->payloadByteCount()) {
                continue;
            }
            // Copied before the reset because the record below is built from it.
            const QUICReliableRecordHeader header = *recordHeader_;
            recordHeader_.reset();
            recordPayloadByteCount_ = 0;
            ++nextSequenceNumber_;
            if (isDiscardingRecord_) {
                isDiscardingRecord_ = false;
                // A skipped record returns only its header-only reservation, and parsing continues
                // with the next record in the same call.
                registry.releaseDiscardedRecord(identifier_.value);
                continue;
            }
            QUICReliableRecord record(header, std::move(payload_));
            payload_ = {};
            // Returns right after one record even if input remains. consumed tells the caller how
            // far it got, so it can resume there through offset.
            const UUID delivery = registry.deliverRecord(identifier_.value);
            return QUICReliableDecodeResult{static_cast<std::int64_t>(consumed), std::move(record), delivery};
        }
    } catch (...) {
        failAndRelease(registry);
        throw;
    }
    return QUICReliableDecodeResult{static_cast<std::int64_t>(consumed), std::nullopt, std::nullopt};
}

void QUICReliableStreamDecoder::finish(std::uint64_t generation, QUICReliableChannelRegistry& registry) {
    checkEntry(generation, registry);
    try {
        registry.ensureChannelOpen(identifier_.value);
        // A clean end needs a complete stream header and no partial record header or payload. A
        // stream that ends right after its header, with no records, is accepted.
        if (!streamHeader_ || headerByteCount_ != 0 || recordHeader_) {
            fail(Code::truncatedStream);
        }
    } catch (...) {
        failAndRelease(registry);
        throw;
    }
    // Marked finished before the release, so any later accept or finish throws streamClosed.
    isFinished_ = true;
    registry.releaseChannel(identifier_.value);
}

void QUICReliableStreamDecoder::cancel(std::uint64_t generation, QUICReliableChannelRegistry& registry) {
    // cancel skips checkEntry's closed, failed and finished checks, so it also works after a
    // failure or once the session is closed. The registry ignores the release of an unknown
    // channel.
    if (generation != generation_ || generation != registry.generation()) {
        fail(Code::staleGeneration);
    }
    isFinished_ = true;
    resetBuffers();
    registry.releaseChannel(identifier_.value);
}

}  // namespace olvista
