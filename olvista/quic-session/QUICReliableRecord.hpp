#pragma once

#include <cstdint>
#include <vector>

#include "olvista/quic-session/QUICReliableRecordHeader.hpp"

namespace olvista {

// One complete record of a reliable QUIC stream: its header and exactly its payload.
class QUICReliableRecord {
public:
    // Throws `QUICReliableStreamError::Code::invalidPayloadSize` unless the payload has exactly
    // the header's length.
    QUICReliableRecord(const QUICReliableRecordHeader& header, std::vector<std::uint8_t> payload);

    const QUICReliableRecordHeader& header() const noexcept { return header_; }
    const std::vector<std::uint8_t>& payload() const noexcept { return payload_; }
    // Moves the payload out, for a consumer that keeps the bytes.
    std::vector<std::uint8_t> takePayload() && { return std::move(payload_); }

    bool operator==(const QUICReliableRecord&) const = default;

private:
    QUICReliableRecordHeader header_;
    std::vector<std::uint8_t> payload_;
};

}  // namespace olvista
