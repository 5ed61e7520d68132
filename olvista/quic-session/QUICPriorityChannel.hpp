#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICControlCodec.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"
#include "olvista/quic-session/QUICReliableStreamDecoder.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"
#include "olvista/quic-session/QUICStreamKind.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"

namespace olvista {

// One extra control lane of an authenticated session at one end: the priority lane for a few small
// latency-sensitive messages, or the bulk lane for large host images that must not hold up the
// interactive stream. It sends on the stream this side opened and reads the one the peer opened,
// each direction independent; the lane's registry bounds what the reading side buffers.
//
// Made by the interactive session, which derives the lane's registry from its own.
// `QUICReliableStreamError` throughout; generation and closed-state failures change nothing.
class QUICPriorityChannel {
public:
    static constexpr std::int64_t maximumReceiveByteCount = 65'536;

    // The lane a message travels on: `priority`, `bulk` or `interactive`.
    static QUICStreamKind lane(const QUICControlMessage& message) noexcept;
    // Whether the message belongs to the priority lane.
    static bool carries(const QUICControlMessage& message) noexcept;

    // Throws `QUICHandshakeStateError::invalidConfiguration` for a kind other than priority or bulk,
    // generation 0, a registry of another session or generation, not authenticated, closed or with
    // channels, or a priority lane whose codec lacks "quic-priority-control".
    QUICPriorityChannel(QUICStreamKind kind, const UUID& sessionIdentifier, std::uint64_t generation,
                        QUICStreamOpener sender, QUICReliableChannelRegistry registry,
                        QUICControlCodec codec);

    // Returns the stream header to write first on this side's new sending stream.
    std::vector<std::uint8_t> beginSending(const QUICStreamHeader& header, std::uint64_t generation);
    // One control record for the sending stream.
    std::vector<std::uint8_t> encode(const QUICControlMessage& message, std::uint64_t generation);
    // Takes the header the transport read from the peer's stream of this lane.
    void beginReceiving(const QUICStreamHeader& header, std::uint64_t generation);
    // The messages completed by one chunk of the peer's stream, in stream order.
    std::vector<QUICControlMessage> receive(std::span<const std::uint8_t> bytes, std::uint64_t generation);
    // The peer ended its stream.
    void finishReceiving(std::uint64_t generation);
    void cancel() noexcept;

    QUICStreamKind kind() const noexcept { return kind_; }
    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    std::uint64_t generation() const noexcept { return generation_; }
    QUICStreamOpener sender() const noexcept { return sender_; }
    bool isClosed() const noexcept { return isClosed_; }
    bool isSending() const noexcept { return encoder_.has_value(); }
    bool isReceiving() const noexcept { return decoder_.has_value(); }
    std::int64_t bufferedByteCount() const noexcept { return registry_.reservedByteCount(); }

private:
    void checkCall(std::uint64_t generation) const;
    QUICStreamOpener peer() const noexcept;

    QUICStreamKind kind_;
    UUID sessionIdentifier_;
    std::uint64_t generation_;
    QUICStreamOpener sender_;
    bool isClosed_ = false;
    QUICReliableChannelRegistry registry_;
    std::optional<QUICReliableRecordEncoder> encoder_;
    std::optional<QUICReliableStreamDecoder> decoder_;
    QUICControlCodec codec_;
};

}  // namespace olvista
