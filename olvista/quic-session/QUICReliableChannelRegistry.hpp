#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICReliableRecordHeader.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"

namespace olvista {

// Asked with each record header before its payload arrives: whether the payload is wanted. Only
// media records may be refused (their payload is then skipped); the callback may throw.
using QUICShouldRetainRecord = std::function<bool(const QUICReliableRecordHeader&)>;

// The receiving-side ledger of one QUIC session's reliable streams: which channels (streams being
// read) exist and what header each carries, which transfer operations are authorised, which
// channel identities and operations were ever used, and how many bytes all decoders of the session
// hold or have handed out. Every check that spans more than one stream is made here, and every
// buffered byte is reserved here before it is stored, so memory stays within the byte budget.
//
// A value type without locks: its owner serialises calls. Every failure leaves it unchanged.
class QUICReliableChannelRegistry {
public:
    // Throws `invalidLimits` for a zero session identifier or a budget outside 97 to 100,663,296.
    QUICReliableChannelRegistry(const UUID& sessionIdentifier, std::uint64_t generation,
                                std::int64_t maximumBufferedByteCount);

    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    std::uint64_t generation() const noexcept { return generation_; }
    std::int64_t maximumBufferedByteCount() const noexcept { return maximumBufferedByteCount_; }
    bool isAuthenticated() const noexcept { return isAuthenticated_; }
    bool isClosed() const noexcept { return isClosed_; }
    std::int64_t reservedByteCount() const noexcept { return reservedByteCount_; }
    std::int64_t pendingOperationCount() const noexcept { return pendingOperationCount_; }
    std::int64_t channelCount() const noexcept { return static_cast<std::int64_t>(channels_.size()); }
    std::int64_t channelHistoryCount() const noexcept {
        return static_cast<std::int64_t>(channelHistory_.size());
    }
    std::int64_t operationHistoryCount() const noexcept {
        return static_cast<std::int64_t>(operations_.size());
    }
    std::int64_t pendingDeliveryCount() const noexcept {
        return static_cast<std::int64_t>(deliveries_.size());
    }
    // Records being read plus records delivered and not yet released.
    std::int64_t reservedRecordCount() const noexcept;
    std::int64_t handshakeRecordCount() const noexcept { return handshakeRecordCount_; }
    std::int64_t handshakeByteCount() const noexcept { return handshakeByteCount_; }

    // Ends the handshake phase, optionally with a new budget (the interactive stream's registry
    // grows to carry control records).
    void authorizeAfterAuthentication(std::uint64_t generation,
                                      std::optional<std::int64_t> maximumBufferedByteCount = std::nullopt);
    // Records an operation that one transfer stream, opened by `opener`, may later serve.
    void authorizeTransfer(const UUID& operationIdentifier, QUICStreamOpener opener,
                           std::uint64_t generation);
    // Withdraws an operation for good and cuts off the streams serving it.
    void revokeTransfer(const UUID& operationIdentifier, std::uint64_t generation);
    // Whether a stream with exactly this header is live for its authorised operation.
    bool hasActiveTransfer(const QUICStreamHeader& header, std::uint64_t generation) const;
    // Returns a delivered record's bytes to the budget.
    void releaseDelivery(const UUID& deliveryIdentifier, std::uint64_t generation);
    void closeSession(std::uint64_t generation);
    // A new, independent, already authenticated registry of the same session (for the transfer,
    // media and lane streams derived from the interactive stream).
    QUICReliableChannelRegistry makeAuthenticatedRegistry(std::uint64_t generation,
                                                          std::int64_t maximumBufferedByteCount) const;

    // --- Used by the stream decoder and the session objects that drive it.

    // Reserves a channel for a new decoder and returns its identifier.
    UUID registerChannel(QUICStreamOpener opener, QUICStreamOpener sender, std::uint64_t generation);
    // Attaches the stream header a decoder has just read to its channel.
    void bindStreamHeader(const QUICStreamHeader& header, const UUID& channelIdentifier);
    // Throws `streamClosed` when the channel is gone or revoked.
    void ensureChannelOpen(const UUID& channelIdentifier) const;
    // Checks a record header against the stream, the authentication state and the budgets and
    // reserves its bytes; returns whether the payload is retained.
    bool admitRecord(const QUICReliableRecordHeader& header, const UUID& channelIdentifier,
                     const QUICShouldRetainRecord& shouldRetainRecord = {});
    // Moves a completed record's reservation to a new delivery and returns its identifier.
    UUID deliverRecord(const UUID& channelIdentifier);
    // Returns the header-only reservation of a record whose payload was skipped.
    void releaseDiscardedRecord(const UUID& channelIdentifier);
    // Removes a channel and its reservations; releasing the interactive stream's channel closes the
    // registry. Never fails; an unknown channel is ignored.
    void releaseChannel(const UUID& channelIdentifier) noexcept;

private:
    struct Channel {
        QUICStreamOpener opener;
        QUICStreamOpener sender;
        std::optional<QUICStreamHeader> header;
        std::int64_t recordByteCount = 0;
        bool isRevoked = false;
    };

    struct Operation {
        QUICStreamOpener opener;
        bool consumed = false;
    };

    struct ChannelIdentity {
        QUICStreamOpener opener;
        std::uint64_t identifier;
        bool operator==(const ChannelIdentity&) const = default;
    };

    struct ChannelIdentityHash {
        std::size_t operator()(const ChannelIdentity& identity) const noexcept {
            return std::hash<std::uint64_t>{}(identity.identifier * 2 +
                                              static_cast<std::uint64_t>(identity.opener));
        }
    };

    // Channel and delivery identifiers are made here from random bytes, so any eight of them hash
    // well; operation identifiers come from the peer and keep the full hash.
    struct LocalIdentifierHash {
        std::size_t operator()(const UUID& identifier) const noexcept {
            std::uint64_t value = 0;
            std::memcpy(&value, identifier.bytes.data(), sizeof value);
            return static_cast<std::size_t>(value);
        }
    };

    void checkGenerationAndOpen(std::uint64_t generation) const;
    bool hasInteractiveChannel() const noexcept;
    std::int64_t boundChannelCount(QUICStreamKind kind) const noexcept;
    std::int64_t availableByteCount() const noexcept {
        return maximumBufferedByteCount_ - reservedByteCount_;
    }
    UUID newIdentifier() const;
    void clear() noexcept;

    UUID sessionIdentifier_;
    std::uint64_t generation_;
    std::int64_t maximumBufferedByteCount_;
    bool isAuthenticated_ = false;
    bool isClosed_ = false;
    std::int64_t reservedByteCount_ = 0;
    std::int64_t pendingOperationCount_ = 0;
    std::unordered_map<UUID, Channel, LocalIdentifierHash> channels_;
    std::unordered_map<UUID, Operation> operations_;
    std::unordered_set<ChannelIdentity, ChannelIdentityHash> channelHistory_;
    std::int64_t handshakeRecordCount_ = 0;
    std::int64_t handshakeByteCount_ = 0;
    std::unordered_map<UUID, std::int64_t, LocalIdentifierHash> deliveries_;
};

}  // namespace olvista
