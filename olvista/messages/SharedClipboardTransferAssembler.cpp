/*
 * Carries a shared clipboard representation both ways. A SharedClipboardPayload holds the whole
 * bytes and cuts them into numbered transfer chunks using the chunked transfer rules. The
 * assembler collects such chunks back into a payload. It keeps one fetch at a time, keyed by its
 * request identifier, and expects chunk 0 first and then each following index exactly once.
 */
#include "olvista/messages/SharedClipboardTransferAssembler.hpp"

#include <utility>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/messages/ChunkedTransferRules.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista {

// Empty data, or data above the protocol's shared clipboard byte limit, yields nothing, so every
// payload stays within the size range.
std::optional<SharedClipboardPayload> SharedClipboardPayload::make(std::vector<std::uint8_t> data) {
    if (data.empty() ||
        data.size() > static_cast<std::size_t>(ProtocolLimits::maximumSharedClipboardByteCount)) {
        return std::nullopt;
    }
    return SharedClipboardPayload(std::move(data));
}

std::int64_t SharedClipboardPayload::chunkCount() const noexcept {
    return chunked_transfer::chunkCount(data_.size());
}

std::optional<control_message::SharedClipboardTransfer> SharedClipboardPayload::transfer(
    const std::string& requestIdentifier, std::int64_t chunkIndex) const {
    if (chunkIndex < 0 || chunkIndex >= chunkCount()) {
        return std::nullopt;
    }
    const auto bytes = chunked_transfer::chunk(data_, chunkIndex);
    return control_message::SharedClipboardTransfer{.requestIdentifier = requestIdentifier,
                                                    .totalByteCount = static_cast<std::int64_t>(data_.size()),
                                                    .chunkIndex = chunkIndex,
                                                    .chunkCount = chunkCount(),
                                                    .data = {bytes.begin(), bytes.end()}};
}

std::optional<SharedClipboardPayload> SharedClipboardTransferAssembler::receive(
    const control_message::SharedClipboardTransfer& transfer) {
    // Runs before any state changes, so a malformed chunk throws its own error and leaves a fetch
    // under way intact.
    transfer.validate();
    if (transfer.chunkIndex == 0) {
        // A chunk 0 arriving while a fetch is under way does not restart it: the old fetch is
        // dropped and the chunk is rejected.
        if (!isEmpty()) {
            resetAndFail();
        }
        requestIdentifier_ = transfer.requestIdentifier;
        totalByteCount_ = transfer.totalByteCount;
        chunkCount_ = transfer.chunkCount;
        nextChunkIndex_ = 0;
        data_.reserve(static_cast<std::size_t>(totalByteCount_));
    } else if (isEmpty() || *requestIdentifier_ != transfer.requestIdentifier ||
               totalByteCount_ != transfer.totalByteCount || chunkCount_ != transfer.chunkCount ||
               nextChunkIndex_ != transfer.chunkIndex) {
        resetAndFail();
    }
    // This overfill check can be written as a subtraction because data_ never exceeds the
    // announced total. Example: a total of 10 with 6 bytes held leaves room for 4, so a 5-byte
    // chunk fails.
    if (transfer.data.size() > static_cast<std::size_t>(totalByteCount_) - data_.size()) {
        resetAndFail();
    }
    data_.insert(data_.end(), transfer.data.begin(), transfer.data.end());
    nextChunkIndex_ = transfer.chunkIndex + 1;
    if (nextChunkIndex_ < chunkCount_) {
        return std::nullopt;
    }
    std::optional<SharedClipboardPayload> payload;
    // The last chunk must land exactly on the total; a result that falls short drops the fetch
    // instead of returning it.
    if (data_.size() == static_cast<std::size_t>(totalByteCount_)) {
        payload = SharedClipboardPayload::make(std::move(data_));
    }
    if (!payload) {
        resetAndFail();
    }
    // data_ has been moved into the payload, so reset gives it a definite empty state before the
    // next fetch.
    reset();
    return payload;
}

std::optional<std::int64_t> SharedClipboardTransferAssembler::expectedByteCount() const noexcept {
    if (isEmpty()) {
        return std::nullopt;
    }
    return totalByteCount_;
}

void SharedClipboardTransferAssembler::reset() noexcept {
    requestIdentifier_.reset();
    totalByteCount_ = 0;
    chunkCount_ = 0;
    nextChunkIndex_ = 0;
    data_ = {};
}

void SharedClipboardTransferAssembler::resetAndFail() {
    reset();
    throw ControlMessageValidationError(ControlMessageValidationError::Code::invalidSharedClipboardTransfer);
}

}  // namespace olvista
