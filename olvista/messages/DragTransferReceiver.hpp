#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "olvista/messages/DragAndDropPayloads.hpp"

namespace olvista {

// Takes the chunks of one dragged item strictly in order and hands each accepted chunk's bytes
// straight back, so items up to 8 GiB pass without being buffered. A rejected chunk leaves the
// receiver exactly as it was, so the sender may retry the expected one; there is no reset, each
// item transfer uses a fresh receiver.
class DragTransferReceiver {
public:
    struct Outcome {
        enum class Kind : std::uint8_t { partial, completed, rejected };
        Kind kind = Kind::rejected;
        // The accepted chunk's bytes, for the owner to append; empty when rejected.
        std::vector<std::uint8_t> appending;

        static Outcome partial(std::vector<std::uint8_t> bytes) { return {Kind::partial, std::move(bytes)}; }
        static Outcome completed(std::vector<std::uint8_t> bytes) {
            return {Kind::completed, std::move(bytes)};
        }
        static Outcome rejected() { return {}; }
        bool operator==(const Outcome&) const = default;
    };

    DragTransferReceiver(std::string sessionIdentifier, std::int64_t itemIndex,
                         std::int64_t maximumByteCount);

    Outcome receive(const control_message::DragTransfer& transfer);
    bool isComplete() const noexcept;

    const std::string& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    std::int64_t itemIndex() const noexcept { return itemIndex_; }
    std::optional<std::int64_t> totalByteCount() const noexcept { return totalByteCount_; }
    std::int64_t receivedByteCount() const noexcept { return receivedByteCount_; }
    std::int64_t nextChunkIndex() const noexcept { return nextChunkIndex_; }

    bool operator==(const DragTransferReceiver&) const = default;

private:
    std::string sessionIdentifier_;
    std::int64_t itemIndex_;
    std::optional<std::int64_t> totalByteCount_;
    std::int64_t receivedByteCount_ = 0;
    std::int64_t nextChunkIndex_ = 0;
    std::int64_t maximumByteCount_;
};

}  // namespace olvista
