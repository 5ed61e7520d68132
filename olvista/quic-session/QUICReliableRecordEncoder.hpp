#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "olvista/quic-session/QUICReliableRecordKind.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"

namespace olvista {

// The writing side of one reliable QUIC stream: numbers records from 0, frames each payload behind
// a 24-byte record header and enforces which record kinds the stream may carry, switching from
// handshake records to all other records at authentication. The owner writes the encoded stream
// header once before the first record. Every failure leaves the encoder unchanged.
class QUICReliableRecordEncoder {
public:
    // Throws `wrongOpener` when `sender` did not open a one-way stream; both sides write the
    // interactive stream.
    QUICReliableRecordEncoder(const QUICStreamHeader& streamHeader, QUICStreamOpener sender);

    void authorizeAfterAuthentication() noexcept { isAuthenticated_ = true; }

    // Returns the record header followed by the payload.
    std::vector<std::uint8_t> encode(QUICReliableRecordKind kind, std::span<const std::uint8_t> payload,
                                     std::uint64_t configurationEpoch = 0);

    const QUICStreamHeader& streamHeader() const noexcept { return streamHeader_; }
    QUICStreamOpener sender() const noexcept { return sender_; }
    std::uint64_t nextSequenceNumber() const noexcept { return nextSequenceNumber_; }
    bool isAuthenticated() const noexcept { return isAuthenticated_; }

private:
    QUICStreamHeader streamHeader_;
    QUICStreamOpener sender_;
    std::uint64_t nextSequenceNumber_ = 0;
    bool isAuthenticated_ = false;
};

}  // namespace olvista
