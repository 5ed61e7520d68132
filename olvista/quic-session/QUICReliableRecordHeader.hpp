#pragma once

#include <cstdint>

#include "olvista/quic-session/QUICReliableRecordKind.hpp"

namespace olvista {

// The 24-byte header in front of every record payload on a reliable QUIC stream. The constructor
// enforces the record rules, so every value is a valid header.
class QUICReliableRecordHeader {
public:
    // Throws `QUICReliableStreamError`, checking in this order: `invalidPayloadSize` for a length
    // outside 1 to the kind's maximum; `invalidConfigurationEpoch` for a zero epoch on a media
    // record or a non-zero one on any other; `sequenceExhausted` for sequence number 2^64-1.
    QUICReliableRecordHeader(std::int64_t payloadByteCount, QUICReliableRecordKind kind,
                             std::uint64_t sequenceNumber, std::uint64_t configurationEpoch);

    std::int64_t payloadByteCount() const noexcept { return payloadByteCount_; }
    QUICReliableRecordKind kind() const noexcept { return kind_; }
    std::uint64_t sequenceNumber() const noexcept { return sequenceNumber_; }
    std::uint64_t configurationEpoch() const noexcept { return configurationEpoch_; }

    bool operator==(const QUICReliableRecordHeader&) const = default;

private:
    std::int64_t payloadByteCount_;
    QUICReliableRecordKind kind_;
    std::uint64_t sequenceNumber_;
    std::uint64_t configurationEpoch_;
};

// Whether records of the kind carry a media configuration epoch (which must then be non-zero).
constexpr bool carriesConfigurationEpoch(QUICReliableRecordKind kind) noexcept {
    return kind == QUICReliableRecordKind::video || kind == QUICReliableRecordKind::audio;
}

}  // namespace olvista
