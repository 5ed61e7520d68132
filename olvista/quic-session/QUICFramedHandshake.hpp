#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICClientHandshake.hpp"
#include "olvista/quic-session/QUICClientHello.hpp"
#include "olvista/quic-session/QUICHostHandshake.hpp"
#include "olvista/quic-session/QUICHostHello.hpp"
#include "olvista/quic-session/QUICInteractiveSession.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"
#include "olvista/quic-session/QUICReliableStreamDecoder.hpp"

namespace olvista {

// A client or host session handshake carried on the interactive stream: each outgoing message
// becomes a handshake record (the stream header in front of the first), incoming stream bytes are
// read through a reliable stream decoder, the handshake's record and byte budgets are enforced, and
// once verified the same stream is handed over as the interactive session without losing the
// bytes that arrived behind the last handshake record.
//
// Throws `QUICHandshakeStateError` and `QUICReliableStreamError`; the wrapped handshake's and the
// stream layer's errors pass through. Apart from the initialisers and the generation checks of the
// last two steps, every failure cancels the value (secrets dropped, decoder released) first.
class QUICFramedHandshake {
public:
    static constexpr std::int64_t maximumHandshakeRegistryByteCount = 65'632;
    // Every handshake payload byte plus the stream header and one record header per record.
    static constexpr std::int64_t maximumReceivedByteCount = 262'576;
    static constexpr std::int64_t maximumInteractiveReceiveByteCount = 65'536;

    QUICFramedHandshake(QUICClientHandshake clientHandshake, const UUID& sessionIdentifier,
                        std::uint64_t generation);
    QUICFramedHandshake(QUICHostHandshake hostHandshake, const UUID& sessionIdentifier,
                        std::uint64_t generation);

    // The byte strings to write: the client's framed hello, nothing for the host.
    std::vector<std::vector<std::uint8_t>> start();
    // One chunk of a stream that ends with the handshake; returns the byte strings to write.
    std::vector<std::vector<std::uint8_t>> receive(std::span<const std::uint8_t> chunk);
    // One chunk (at most 65,536 bytes) of a stream that continues as the interactive session.
    std::vector<std::vector<std::uint8_t>> receiveForInteractiveSession(std::span<const std::uint8_t> chunk);
    // The host's completion record, once the owner admitted `authenticatedClientHello`.
    std::vector<std::uint8_t> completeAfterLocalApproval();
    // The host's completion record has been written out.
    void hostCompletionDidSend(std::uint64_t generation);
    // Hands the stream over; this value is left empty.
    QUICInteractiveSession takeInteractiveSessionAfterAdmission(std::uint64_t generation);
    void cancel() noexcept;

    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    std::uint64_t generation() const noexcept { return generation_; }
    bool awaitingLocalApproval() const noexcept { return awaitingLocalApproval_; }
    bool isVerified() const noexcept { return isVerified_; }
    const std::optional<QUICClientHello>& authenticatedClientHello() const noexcept {
        return authenticatedClientHello_;
    }
    const std::optional<QUICHostHello>& negotiatedHello() const noexcept { return negotiatedHello_; }
    std::int64_t receivedByteCount() const noexcept { return receivedByteCount_; }
    std::int64_t sentRecordCount() const noexcept { return sentRecordCount_; }
    std::int64_t sentPayloadByteCount() const noexcept { return sentPayloadByteCount_; }
    // Client only: stream bytes that arrived behind the host's completion record.
    std::int64_t pendingInteractiveByteCount() const noexcept {
        return static_cast<std::int64_t>(pendingInteractiveBytes_.size());
    }

private:
    using Peer = std::variant<std::monostate, QUICClientHandshake, QUICHostHandshake>;

    QUICFramedHandshake(Peer peer, QUICStreamOpener side, const UUID& sessionIdentifier,
                        std::uint64_t generation);
    static std::uint64_t peerGeneration(const Peer& peer) noexcept;
    static bool peerIsFresh(const Peer& peer) noexcept;

    bool hasPeer() const noexcept { return !std::holds_alternative<std::monostate>(peer_); }
    bool isHost() const noexcept { return std::holds_alternative<QUICHostHandshake>(peer_); }
    bool isClient() const noexcept { return std::holds_alternative<QUICClientHandshake>(peer_); }
    std::vector<std::uint8_t> frame(std::span<const std::uint8_t> message);
    std::vector<std::vector<std::uint8_t>> receiveChunk(std::span<const std::uint8_t> chunk,
                                                        bool interactive);
    void handToPeer(std::span<const std::uint8_t> payload, std::vector<std::vector<std::uint8_t>>& output);
    void endPlainStream();

    UUID sessionIdentifier_;
    std::uint64_t generation_;
    bool awaitingLocalApproval_ = false;
    bool isVerified_ = false;
    std::optional<QUICClientHello> authenticatedClientHello_;
    std::optional<QUICHostHello> negotiatedHello_;
    Peer peer_;
    QUICReliableChannelRegistry registry_;
    std::optional<QUICReliableRecordEncoder> encoder_;
    // Absent once handed over.
    std::optional<QUICReliableStreamDecoder> decoder_;
    bool hasStarted_ = false;
    bool hasSentStreamHeader_ = false;
    std::int64_t receivedByteCount_ = 0;
    std::int64_t sentRecordCount_ = 0;
    std::int64_t sentPayloadByteCount_ = 0;
    bool continuesIntoInteractiveSession_ = false;
    bool hasSentHostCompletion_ = false;
    std::vector<std::uint8_t> pendingInteractiveBytes_;
};

}  // namespace olvista
