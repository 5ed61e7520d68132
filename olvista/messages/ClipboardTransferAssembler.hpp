#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/messages/ClipboardPayloads.hpp"

namespace olvista {

// A whole clipboard item: 1 to 16,777,216 bytes of UTF-8 text, or of PNG data that begins with the
// PNG signature. Only the factories below make one, so every instance holds these invariants.
class ClipboardContent {
public:
    using ContentType = control_message::ClipboardContentType;

    // Nothing for empty or oversized data, text that is not UTF-8, or a PNG without its signature.
    static std::optional<ClipboardContent> make(ContentType contentType, std::vector<std::uint8_t> data);
    static std::optional<ClipboardContent> fromText(std::string_view text);

    ContentType contentType() const noexcept { return contentType_; }
    const std::vector<std::uint8_t>& data() const noexcept { return data_; }
    // The text of plain-text content; nothing for a PNG.
    std::optional<std::string> text() const;

    std::int64_t chunkCount() const noexcept;
    // Chunk `chunkIndex` as it travels; nothing for an index outside 0..<chunkCount.
    std::optional<control_message::ClipboardTransfer> transfer(const std::string& identifier,
                                                               std::int64_t chunkIndex) const;
    std::vector<control_message::ClipboardTransfer> transfers(const std::string& identifier) const;

    bool operator==(const ClipboardContent&) const = default;

private:
    ClipboardContent(ContentType contentType, std::vector<std::uint8_t> data)
        : contentType_(contentType), data_(std::move(data)) {}

    ContentType contentType_;
    std::vector<std::uint8_t> data_;
};

// Rebuilds one clipboard item from its chunks, taken strictly in order. It never throws: a chunk
// that breaks the rules, does not continue the item under way or overfills it drops the partial
// item silently, and a chunk 0 always starts afresh, replacing whatever was under way.
class ClipboardTransferAssembler {
public:
    using ContentType = control_message::ClipboardContentType;

    // The finished item after its last chunk; nothing while more chunks are due or after a
    // rejection (the state tells the two apart).
    std::optional<ClipboardContent> receive(const control_message::ClipboardTransfer& transfer);
    void reset() noexcept;

    const std::optional<std::string>& transferIdentifier() const noexcept { return transferIdentifier_; }
    ContentType contentType() const noexcept { return contentType_; }
    std::int64_t totalByteCount() const noexcept { return totalByteCount_; }
    std::int64_t chunkCount() const noexcept { return chunkCount_; }
    std::int64_t nextChunkIndex() const noexcept { return nextChunkIndex_; }
    const std::vector<std::uint8_t>& data() const noexcept { return data_; }

private:
    std::optional<std::string> transferIdentifier_;
    ContentType contentType_ = ContentType::plainText;
    std::int64_t totalByteCount_ = 0;
    std::int64_t chunkCount_ = 0;
    std::int64_t nextChunkIndex_ = 0;
    std::vector<std::uint8_t> data_;
};

}  // namespace olvista
