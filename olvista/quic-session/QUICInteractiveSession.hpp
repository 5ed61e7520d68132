#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICControlCodec.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICHostHello.hpp"
#include "olvista/quic-session/QUICPriorityChannel.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"
#include "olvista/quic-session/QUICReliableStreamDecoder.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"

namespace olvista {

// What one receive step consumed and, when it completed a control record, the message.
struct QUICInteractiveReceiveResult {
    std::int64_t consumedByteCount = 0;
    std::optional<QUICControlMessage> message;
};

// The interactive stream of an authenticated session, after the handshake: control records both
// ways, and the factory of the session's lanes and of the registries its transfer and media streams
// are accounted in. A transport-check session only exchanges pings and pongs and makes nothing.
//
// Every operation taking a generation first throws `QUICReliableStreamError` `staleGeneration` or
// `sessionClosed` without changing anything. A receiving failure cancels the session before it is
// thrown; a sending failure leaves it as it was.
class QUICInteractiveSession {
public:
    static constexpr std::int64_t maximumReceiveByteCount = 65'536;
    static constexpr std::int64_t maximumPendingByteCount = 65'536;

    // Takes over the interactive stream from a completed handshake: `pendingBytes` arrived behind
    // the last handshake record and are read first. Throws
    // `QUICHandshakeStateError::invalidConfiguration` unless the generation is non-zero and the
    // registry's, the registry, hello and stream header name `sessionIdentifier`, the stream is the
    // interactive one and at most 65,536 bytes are pending; then authorises the registry with the
    // interactive budget and the encoder for control records, and builds the control codec (its
    // `ProtocolNegotiationError` passes through).
    QUICInteractiveSession(const UUID& sessionIdentifier, std::uint64_t generation,
                           QUICHostHello negotiatedHello, QUICReliableRecordEncoder encoder,
                           QUICReliableStreamDecoder decoder, QUICReliableChannelRegistry registry,
                           std::vector<std::uint8_t> pendingBytes);

    // One control record for the interactive stream.
    std::vector<std::uint8_t> encode(const QUICControlMessage& message, std::uint64_t generation);
    // The record `encode` would return now, without advancing the record encoder: senders measure
    // a message before it is their turn to write it.
    std::vector<std::uint8_t> encodePreview(const QUICControlMessage& message,
                                            std::uint64_t generation) const;
    // Decodes at most one record from `bytes` at `offset`; refused while left-over bytes remain.
    QUICInteractiveReceiveResult receive(std::span<const std::uint8_t> bytes, std::int64_t offset,
                                         std::uint64_t generation);
    // The next record of the left-over bytes: none once they are used up or while a record is
    // still incomplete.
    std::optional<QUICControlMessage> receivePending(std::uint64_t generation);
    // The peer ended its side of the stream.
    void finish(std::uint64_t generation);
    void cancel() noexcept;

    QUICReliableChannelRegistry makeTransferRegistry(std::uint64_t generation) const;
    QUICReliableChannelRegistry makeMediaRegistry(std::uint64_t generation) const;
    // Throws `QUICControlError::featureNotNegotiated` unless "quic-priority-control" was selected.
    QUICPriorityChannel makePriorityChannel(std::uint64_t generation) const;
    QUICPriorityChannel makeBulkChannel(std::uint64_t generation) const;

    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    std::uint64_t generation() const noexcept { return generation_; }
    const QUICHostHello& negotiatedHello() const noexcept { return negotiatedHello_; }
    QUICStreamOpener sender() const noexcept { return sender_; }
    bool isClosed() const noexcept { return isClosed_; }
    bool isTransportCheck() const noexcept;
    bool hasPendingBytes() const noexcept { return pendingByteOffset_ < pendingBytes_.size(); }
    std::int64_t bufferedByteCount() const noexcept {
        return registry_.reservedByteCount() +
               static_cast<std::int64_t>(pendingBytes_.size() - pendingByteOffset_);
    }

private:
    void checkCall(std::uint64_t generation) const;
    void checkFactory(std::uint64_t generation) const;
    QUICInteractiveReceiveResult receiveRecord(std::span<const std::uint8_t> bytes, std::int64_t offset);
    QUICReliableChannelRegistry deriveRegistry(std::int64_t budget) const;
    QUICPriorityChannel makeChannel(QUICStreamKind kind, std::int64_t budget) const;

    UUID sessionIdentifier_;
    std::uint64_t generation_;
    QUICHostHello negotiatedHello_;
    QUICStreamOpener sender_;
    bool isClosed_ = false;
    QUICReliableRecordEncoder encoder_;
    QUICReliableStreamDecoder decoder_;
    QUICReliableChannelRegistry registry_;
    std::optional<QUICControlCodec> codec_;
    std::vector<std::uint8_t> pendingBytes_;
    std::size_t pendingByteOffset_ = 0;
};

}  // namespace olvista
