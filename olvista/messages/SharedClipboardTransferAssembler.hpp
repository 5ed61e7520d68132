#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "olvista/messages/SharedClipboardPayloads.hpp"

namespace olvista {

// A whole fetched representation: 1 to 268,435,456 bytes, not interpreted.
class SharedClipboardPayload {
public:
    static std::optional<SharedClipboardPayload> make(std::vector<std::uint8_t> data);

    const std::vector<std::uint8_t>& data() const noexcept { return data_; }
    std::int64_t chunkCount() const noexcept;
    // Chunk `chunkIndex` as it travels; nothing for an index outside 0..<chunkCount.
    std::optional<control_message::SharedClipboardTransfer> transfer(const std::string& requestIdentifier,
                                                                     std::int64_t chunkIndex) const;

    bool operator==(const SharedClipboardPayload&) const = default;

private:
    explicit SharedClipboardPayload(std::vector<std::uint8_t> data) : data_(std::move(data)) {}

    std::vector<std::uint8_t> data_;
};

// Rebuilds one fetched representation from its chunks, taken strictly in order. Every rejection
// throws: a chunk that breaks the chunk rules throws that rule's error and changes nothing; a chunk
// that does not fit the fetch under way (a chunk 0 included: it never restarts one), overfills it or
// ends it wrongly drops the fetch and throws `invalidSharedClipboardTransfer`.
class SharedClipboardTransferAssembler {
public:
    // The finished payload after the last chunk; nothing while more chunks are due.
    std::optional<SharedClipboardPayload> receive(const control_message::SharedClipboardTransfer& transfer);
    void reset() noexcept;

    bool isEmpty() const noexcept { return !requestIdentifier_; }
    // The announced size while a fetch is under way.
    std::optional<std::int64_t> expectedByteCount() const noexcept;

    const std::optional<std::string>& requestIdentifier() const noexcept { return requestIdentifier_; }
    std::int64_t nextChunkIndex() const noexcept { return nextChunkIndex_; }
    const std::vector<std::uint8_t>& data() const noexcept { return data_; }

private:
    [[noreturn]] void resetAndFail();

    std::optional<std::string> requestIdentifier_;
    std::int64_t totalByteCount_ = 0;
    std::int64_t chunkCount_ = 0;
    std::int64_t nextChunkIndex_ = 0;
    std::vector<std::uint8_t> data_;
};

}  // namespace olvista
