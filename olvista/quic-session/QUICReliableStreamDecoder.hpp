#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICReliableRecord.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"

namespace olvista {

// What one `accept` call took and, when a record completed, the record and the registry delivery
// that holds its bytes until the consumer releases it.
struct QUICReliableDecodeResult {
    std::int64_t consumedByteCount = 0;
    std::optional<QUICReliableRecord> record;
    std::optional<UUID> reservationIdentifier;

    bool operator==(const QUICReliableDecodeResult&) const = default;
};

// The reading side of one reliable QUIC stream: takes the stream's bytes in chunks of any size,
// reassembles the stream header, record headers and payloads across chunk boundaries, checks them,
// and hands out complete records one at a time. It owns one channel of the session's registry for
// its whole life; every byte it holds is reserved there before it is stored.
//
// A failure after the entry checks kills the decoder and frees its channel before the error is
// thrown; entry-check failures change nothing, so the caller may retry.
class QUICReliableStreamDecoder {
public:
    // Registers the decoder's channel; the registry's errors pass through. `opener` is the side
    // that must have opened the stream, `sender` the side whose records are read.
    QUICReliableStreamDecoder(QUICStreamOpener opener, QUICStreamOpener sender, std::uint64_t generation,
                              QUICReliableChannelRegistry& registry);

    // The decoder owns a registry channel: copies would share it.
    QUICReliableStreamDecoder(const QUICReliableStreamDecoder&) = delete;
    QUICReliableStreamDecoder& operator=(const QUICReliableStreamDecoder&) = delete;
    QUICReliableStreamDecoder(QUICReliableStreamDecoder&&) = default;
    QUICReliableStreamDecoder& operator=(QUICReliableStreamDecoder&&) = default;

    // Consumes bytes of `data` from `offset`, stopping after the first record that completes.
    QUICReliableDecodeResult accept(std::span<const std::uint8_t> data, std::int64_t offset,
                                    std::uint64_t generation, QUICReliableChannelRegistry& registry,
                                    const QUICShouldRetainRecord& shouldRetainRecord = {});
    // The stream ended: succeeds only at a record boundary after a complete stream header, and
    // releases the channel.
    void finish(std::uint64_t generation, QUICReliableChannelRegistry& registry);
    // Abandons the stream at any point and releases the channel. Harmless when repeated.
    void cancel(std::uint64_t generation, QUICReliableChannelRegistry& registry);

    std::uint64_t generation() const noexcept { return generation_; }
    const std::optional<QUICStreamHeader>& streamHeader() const noexcept { return streamHeader_; }
    std::uint64_t nextSequenceNumber() const noexcept { return nextSequenceNumber_; }
    bool hasFailed() const noexcept { return hasFailed_; }
    bool isFinished() const noexcept { return isFinished_; }
    const UUID& identifier() const noexcept { return identifier_.value; }
    // Partial header bytes plus the partial payload of a retained record.
    std::int64_t bufferedByteCount() const noexcept {
        return static_cast<std::int64_t>(headerByteCount_ + payload_.size());
    }

private:
    void checkEntry(std::uint64_t generation, const QUICReliableChannelRegistry& registry) const;
    void failAndRelease(QUICReliableChannelRegistry& registry) noexcept;
    void resetBuffers() noexcept;
    // Moves up to `wanted` header bytes from the input; returns how many were taken.
    std::size_t collectHeaderBytes(std::span<const std::uint8_t> remainder, std::size_t wanted) noexcept;
    std::span<const std::uint8_t> headerBytes() const noexcept {
        return {headerBytes_.data(), headerByteCount_};
    }

    std::uint64_t generation_;
    std::optional<QUICStreamHeader> streamHeader_;
    std::uint64_t nextSequenceNumber_ = 0;
    bool hasFailed_ = false;
    bool isFinished_ = false;
    // A moved-from decoder owns no channel: its identifier becomes the zero UUID, which names no
    // channel, so using or cancelling it cannot touch the channel it handed over.
    struct ChannelIdentifier {
        UUID value;
        explicit ChannelIdentifier(const UUID& identifier) : value(identifier) {}
        ChannelIdentifier(ChannelIdentifier&& other) noexcept : value(std::exchange(other.value, UUID{})) {}
        ChannelIdentifier& operator=(ChannelIdentifier&& other) noexcept {
            value = std::exchange(other.value, UUID{});
            return *this;
        }
    };
    ChannelIdentifier identifier_;
    std::array<std::uint8_t, QUICReliableStreamCodec::streamHeaderByteCount> headerBytes_{};
    std::size_t headerByteCount_ = 0;
    std::vector<std::uint8_t> payload_;
    std::optional<QUICReliableRecordHeader> recordHeader_;
    std::int64_t recordPayloadByteCount_ = 0;
    bool isDiscardingRecord_ = false;
};

}  // namespace olvista
