/*
 * Splits a whole encoded screenshot into transfer chunks and rebuilds one from chunks that arrive
 * strictly in order. ScreenshotImage::transfer cuts its bytes with the chunked_transfer helpers
 * and stamps each chunk with the total size, chunk count and index. Across calls to receive, the
 * assembler keeps the first chunk's identifier, format, totals and the next expected index. Any
 * chunk that disagrees clears this state and throws. The last matching chunk yields the image and
 * clears the state again.
 */
#include "olvista/messages/ScreenshotTransferAssembler.hpp"

#include <utility>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/messages/ChunkedTransferRules.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista {

std::optional<ScreenshotImage> ScreenshotImage::make(ScreenshotImageFormat format,
                                                     std::vector<std::uint8_t> data) {
    // receive applies this same size rule to the assembled bytes, so a finished transfer that is
    // empty or too large throws instead of returning an image.
    if (data.empty() || data.size() > static_cast<std::size_t>(ProtocolLimits::maximumScreenshotByteCount)) {
        return std::nullopt;
    }
    return ScreenshotImage(format, std::move(data));
}

std::int64_t ScreenshotImage::chunkCount() const noexcept {
    return chunked_transfer::chunkCount(data_.size());
}

std::optional<control_message::ScreenshotTransfer> ScreenshotImage::transfer(
    const std::string& requestIdentifier, std::int64_t chunkIndex) const {
    if (chunkIndex < 0 || chunkIndex >= chunkCount()) {
        return std::nullopt;
    }
    const auto bytes = chunked_transfer::chunk(data_, chunkIndex);
    return control_message::ScreenshotTransfer{.requestIdentifier = requestIdentifier,
                                               .format = format_,
                                               .totalByteCount = static_cast<std::int64_t>(data_.size()),
                                               .chunkIndex = chunkIndex,
                                               .chunkCount = chunkCount(),
                                               .data = {bytes.begin(), bytes.end()}};
}

std::optional<ScreenshotImage> ScreenshotTransferAssembler::receive(
    const control_message::ScreenshotTransfer& transfer) {
    // Runs before any field is touched, so a chunk that breaks the chunk rules leaves the image
    // under way intact.
    transfer.validate();
    if (transfer.chunkIndex == 0) {
        if (!isEmpty()) {
            resetAndFail();
        }
        requestIdentifier_ = transfer.requestIdentifier;
        format_ = transfer.format;
        totalByteCount_ = transfer.totalByteCount;
        chunkCount_ = transfer.chunkCount;
        nextChunkIndex_ = 0;
        data_.reserve(static_cast<std::size_t>(totalByteCount_));
    } else if (isEmpty() || *requestIdentifier_ != transfer.requestIdentifier || format_ != transfer.format ||
               totalByteCount_ != transfer.totalByteCount || chunkCount_ != transfer.chunkCount ||
               nextChunkIndex_ != transfer.chunkIndex) {
        resetAndFail();
    }
    // data_ only grows after this check passes, so data_.size() never exceeds totalByteCount_ and
    // the subtraction cannot wrap. With a total of 10 and 8 bytes held, a 3-byte chunk gives 3 > 2
    // and fails.
    if (transfer.data.size() > static_cast<std::size_t>(totalByteCount_) - data_.size()) {
        resetAndFail();
    }
    data_.insert(data_.end(), transfer.data.begin(), transfer.data.end());
    nextChunkIndex_ = transfer.chunkIndex + 1;
    // nextChunkIndex_ now counts the chunks received, so it reaches chunkCount_ only after the
    // last one.
    if (nextChunkIndex_ < chunkCount_) {
        return std::nullopt;
    }
    std::optional<ScreenshotImage> image;
    // If the last chunk leaves the byte count short, image stays empty and the transfer fails
    // below.
    if (data_.size() == static_cast<std::size_t>(totalByteCount_)) {
        image = ScreenshotImage::make(format_, std::move(data_));
    }
    if (!image) {
        resetAndFail();
    }
    // The moved-from data_ is reassigned here, so the next chunk 0 starts from an empty assembler.
    reset();
    return image;
}

void ScreenshotTransferAssembler::reset() noexcept {
    requestIdentifier_.reset();
    format_ = ScreenshotImageFormat::png;
    totalByteCount_ = 0;
    chunkCount_ = 0;
    nextChunkIndex_ = 0;
    // Assigning an empty vector also releases the reserved capacity, which clear() would keep.
    data_ = {};
}

void ScreenshotTransferAssembler::resetAndFail() {
    reset();
    throw ControlMessageValidationError(ControlMessageValidationError::Code::invalidScreenshotTransfer);
}

}  // namespace olvista
