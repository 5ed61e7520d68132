/*
 * Checks each incoming chunk of one dragged item and advances through the item only on acceptance.
 * `receive` first runs the payload's own validation, then matches session, item, the expected next
 * chunk and the owner's size cap, then pins the total size from the first chunk and checks the
 * slice's length and offset against what has arrived. `isComplete` reads the same state.
 */
#include "olvista/messages/DragTransferReceiver.hpp"

#include <utility>

namespace olvista {

DragTransferReceiver::DragTransferReceiver(std::string sessionIdentifier, std::int64_t itemIndex,
                                           std::int64_t maximumByteCount)
    : sessionIdentifier_(std::move(sessionIdentifier)),
      itemIndex_(itemIndex),
      maximumByteCount_(maximumByteCount) {}

bool DragTransferReceiver::isComplete() const noexcept {
    // Nothing is complete before a first chunk fixes the total. An empty item has one chunk, so
    // accepting chunk 0 with no bytes completes it.
    return totalByteCount_ && nextChunkIndex_ == DragTransferChunking::chunkCount(*totalByteCount_);
}

DragTransferReceiver::Outcome DragTransferReceiver::receive(const control_message::DragTransfer& transfer) {
    try {
        transfer.validate();
    } catch (const Error&) {
        return Outcome::rejected();
    }
    // Only the next chunk in order is taken; a repeat or a skipped index is rejected.
    if (transfer.sessionIdentifier != sessionIdentifier_ || transfer.itemIndex != itemIndex_ ||
        transfer.chunkIndex != nextChunkIndex_ || transfer.totalByteCount > maximumByteCount_) {
        return Outcome::rejected();
    }
    // Once the total is known, every later chunk must repeat it, and nothing is accepted after
    // completion.
    if (totalByteCount_ && (isComplete() || transfer.totalByteCount != *totalByteCount_)) {
        return Outcome::rejected();
    }
    // For a total of 600,000, chunk 2 covers 524,288 to 600,000: it must hold 75,712 bytes and
    // follow exactly 524,288 received.
    const auto range = DragTransferChunking::byteRange(transfer.chunkIndex, transfer.totalByteCount);
    if (static_cast<std::int64_t>(transfer.data.size()) != range.count() ||
        range.lowerBound != receivedByteCount_) {
        return Outcome::rejected();
    }
    // Every check has passed; only now does the receiver change.
    totalByteCount_ = transfer.totalByteCount;
    receivedByteCount_ += static_cast<std::int64_t>(transfer.data.size());
    nextChunkIndex_ = transfer.chunkIndex + 1;
    if (isComplete()) {
        return Outcome::completed(transfer.data);
    }
    return Outcome::partial(transfer.data);
}

}  // namespace olvista
