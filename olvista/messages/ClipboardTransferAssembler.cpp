/*
 * Checks a clipboard item and splits it into ClipboardTransfer chunks (ClipboardContent), and
 * rebuilds an item from those chunks (ClipboardTransferAssembler). The sender calls transfers, or
 * transfer per index, with one identifier. The receiver feeds each chunk to receive in order; the
 * assembler keeps chunk 0's header as state that each later chunk must match. Chunk counts and
 * slices come from chunked_transfer on both sides, and make checks every finished item.
 */
#include "olvista/messages/ClipboardTransferAssembler.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/UTF8.hpp"
#include "olvista/messages/ChunkedTransferRules.hpp"

namespace olvista {
namespace {

// The fixed eight-byte signature every PNG file begins with; make compares the start of PNG data
// against it.
constexpr std::array<std::uint8_t, 8> pngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Reinterprets the bytes as characters without copying, so the view lasts only as long as data is
// unchanged.
std::string_view asText(const std::vector<std::uint8_t>& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

std::optional<ClipboardContent> ClipboardContent::make(ContentType contentType,
                                                       std::vector<std::uint8_t> data) {
    // Size is checked first: empty data, or data one byte over maximumClipboardByteCount, gives
    // nothing whatever the type.
    if (data.empty() || data.size() > static_cast<std::size_t>(ProtocolLimits::maximumClipboardByteCount)) {
        return std::nullopt;
    }
    if (contentType == ContentType::png) {
        // The length test keeps std::equal from reading past data that is shorter than the
        // signature.
        if (data.size() < pngSignature.size() ||
            !std::equal(pngSignature.begin(), pngSignature.end(), data.begin())) {
            return std::nullopt;
        }
    } else if (!UTF8::isValid(asText(data))) {
        return std::nullopt;
    }
    return ClipboardContent(contentType, std::move(data));
}

std::optional<ClipboardContent> ClipboardContent::fromText(std::string_view text) {
    // Copies the text into bytes and goes through make, so empty, oversized or non-UTF-8 text
    // gives nothing.
    return make(ContentType::plainText, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::optional<std::string> ClipboardContent::text() const {
    if (contentType_ != ContentType::plainText) {
        return std::nullopt;
    }
    return std::string(asText(data_));
}

std::int64_t ClipboardContent::chunkCount() const noexcept {
    return chunked_transfer::chunkCount(data_.size());
}

std::optional<control_message::ClipboardTransfer> ClipboardContent::transfer(const std::string& identifier,
                                                                             std::int64_t chunkIndex) const {
    if (chunkIndex < 0 || chunkIndex >= chunkCount()) {
        return std::nullopt;
    }
    const auto bytes = chunked_transfer::chunk(data_, chunkIndex);
    return control_message::ClipboardTransfer{.transferIdentifier = identifier,
                                              .contentType = contentType_,
                                              .totalByteCount = static_cast<std::int64_t>(data_.size()),
                                              .chunkIndex = chunkIndex,
                                              .chunkCount = chunkCount(),
                                              .data = {bytes.begin(), bytes.end()}};
}

std::vector<control_message::ClipboardTransfer> ClipboardContent::transfers(
    const std::string& identifier) const {
    std::vector<control_message::ClipboardTransfer> result;
    result.reserve(static_cast<std::size_t>(chunkCount()));
    for (std::int64_t index = 0; index < chunkCount(); ++index) {
        // Every index here is below chunkCount, so transfer always yields a value.
        result.push_back(*transfer(identifier, index));
    }
    return result;
}

std::optional<ClipboardContent> ClipboardTransferAssembler::receive(
    const control_message::ClipboardTransfer& transfer) {
    try {
        transfer.validate();
    } catch (const Error&) {
        reset();
        return std::nullopt;
    }
    // Chunk 0 restarts unconditionally, discarding any item under way, and records the header that
    // later chunks must repeat.
    if (transfer.chunkIndex == 0) {
        reset();
        transferIdentifier_ = transfer.transferIdentifier;
        contentType_ = transfer.contentType;
        totalByteCount_ = transfer.totalByteCount;
        chunkCount_ = transfer.chunkCount;
        data_.reserve(static_cast<std::size_t>(totalByteCount_));
    } else if (!transferIdentifier_ || *transferIdentifier_ != transfer.transferIdentifier ||
               contentType_ != transfer.contentType || totalByteCount_ != transfer.totalByteCount ||
               chunkCount_ != transfer.chunkCount || nextChunkIndex_ != transfer.chunkIndex) {
        reset();
        return std::nullopt;
    }
    // Keeps the buffer within totalByteCount, so the subtraction cannot wrap: with 10 bytes
    // expected and 8 held, a 3-byte chunk is rejected.
    if (transfer.data.size() > static_cast<std::size_t>(totalByteCount_) - data_.size()) {
        reset();
        return std::nullopt;
    }
    data_.insert(data_.end(), transfer.data.begin(), transfer.data.end());
    nextChunkIndex_ = transfer.chunkIndex + 1;
    if (nextChunkIndex_ < chunkCount_) {
        return std::nullopt;
    }
    std::optional<ClipboardContent> content;
    // A last chunk that leaves the item short gives nothing; a full item must still pass make's
    // size, signature and UTF-8 checks.
    if (data_.size() == static_cast<std::size_t>(totalByteCount_)) {
        content = ClipboardContent::make(contentType_, std::move(data_));
    }
    reset();
    return content;
}

void ClipboardTransferAssembler::reset() noexcept {
    transferIdentifier_.reset();
    contentType_ = ContentType::plainText;
    totalByteCount_ = 0;
    chunkCount_ = 0;
    nextChunkIndex_ = 0;
    // Assigning an empty vector also restores data_ to a known empty state after the move in
    // receive.
    data_ = {};
}

}  // namespace olvista
