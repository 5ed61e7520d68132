#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "olvista/messages/ScreenshotPayloads.hpp"

namespace olvista {

// A whole encoded image: 1 to 67,108,864 bytes, not inspected.
class ScreenshotImage {
public:
    static std::optional<ScreenshotImage> make(ScreenshotImageFormat format, std::vector<std::uint8_t> data);

    ScreenshotImageFormat format() const noexcept { return format_; }
    const std::vector<std::uint8_t>& data() const noexcept { return data_; }
    std::int64_t chunkCount() const noexcept;
    // Chunk `chunkIndex` as it travels; nothing for an index outside 0..<chunkCount.
    std::optional<control_message::ScreenshotTransfer> transfer(const std::string& requestIdentifier,
                                                                std::int64_t chunkIndex) const;

    bool operator==(const ScreenshotImage&) const = default;

private:
    ScreenshotImage(ScreenshotImageFormat format, std::vector<std::uint8_t> data)
        : format_(format), data_(std::move(data)) {}

    ScreenshotImageFormat format_;
    std::vector<std::uint8_t> data_;
};

// Rebuilds one image from its chunks, taken strictly in order. Every rejection throws: a chunk that
// breaks the chunk rules throws that rule's error and changes nothing; a chunk that does not fit the
// image under way (a chunk 0 included: it never restarts one), overfills it or ends it wrongly drops
// the image and throws `invalidScreenshotTransfer`.
class ScreenshotTransferAssembler {
public:
    // The finished image after the last chunk; nothing while more chunks are due.
    std::optional<ScreenshotImage> receive(const control_message::ScreenshotTransfer& transfer);
    void reset() noexcept;

    bool isEmpty() const noexcept { return !requestIdentifier_; }

    const std::optional<std::string>& requestIdentifier() const noexcept { return requestIdentifier_; }
    ScreenshotImageFormat format() const noexcept { return format_; }
    std::int64_t totalByteCount() const noexcept { return totalByteCount_; }
    std::int64_t chunkCount() const noexcept { return chunkCount_; }
    std::int64_t nextChunkIndex() const noexcept { return nextChunkIndex_; }
    const std::vector<std::uint8_t>& data() const noexcept { return data_; }

private:
    [[noreturn]] void resetAndFail();

    std::optional<std::string> requestIdentifier_;
    ScreenshotImageFormat format_ = ScreenshotImageFormat::png;
    std::int64_t totalByteCount_ = 0;
    std::int64_t chunkCount_ = 0;
    std::int64_t nextChunkIndex_ = 0;
    std::vector<std::uint8_t> data_;
};

}  // namespace olvista
