/*
 * Accounts for everything a session buffers from the streams it reads: channels, records in
 * progress, deliveries not yet released, and authorised transfer operations. A session starts in a
 * handshake phase with a single client-opened interactive channel, and
 * `authorizeAfterAuthentication` moves it to the authenticated rules. A channel goes through
 * `registerChannel`, which reserves a fixed amount, then `bindStreamHeader`. Each record then goes
 * through `admitRecord`, which reserves its bytes. That reservation passes through `deliverRecord`
 * to a delivery, and `releaseDelivery` frees it. Losing the interactive channel, or calling
 * `closeSession`, clears everything and closes the registry permanently.
 */
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"

#include <random>

#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"

namespace olvista {

namespace {

using Code = QUICReliableStreamError::Code;
namespace Limits = QUICReliableStreamLimits;

[[noreturn]] void fail(Code code) {
    throw QUICReliableStreamError(code);
}

// Channel and delivery identifiers are local handles that never leave the process: they need to
// be unique within the registry, not unpredictable, so a seeded generator serves.
UUID randomUUID() {
    // Each thread seeds its own generator once from `random_device`.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    UUID identifier;
    // Each 64-bit draw fills eight consecutive bytes, lowest byte first.
    for (std::size_t i = 0; i < UUID::byteCount; i += 8) {
        const std::uint64_t value = generator();
        for (std::size_t j = 0; j < 8; ++j) {
            identifier.bytes[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
        }
    }
    identifier.bytes[6] = static_cast<std::uint8_t>((identifier.bytes[6] & 0x0F) | 0x40);  // version 4
    identifier.bytes[8] = static_cast<std::uint8_t>((identifier.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return identifier;
}

bool isValidBudget(std::int64_t byteCount) noexcept {
    return byteCount >= Limits::minimumBufferedByteCount && byteCount <= Limits::maximumBufferedByteCount;
}

}  // namespace

QUICReliableChannelRegistry::QUICReliableChannelRegistry(const UUID& sessionIdentifier,
                                                         std::uint64_t generation,
                                                         std::int64_t maximumBufferedByteCount)
    : sessionIdentifier_(sessionIdentifier),
      generation_(generation),
      maximumBufferedByteCount_(maximumBufferedByteCount) {
    // A nil session identifier is refused. The generation itself is not checked here.
    if (sessionIdentifier == UUID{} || !isValidBudget(maximumBufferedByteCount)) {
        fail(Code::invalidLimits);
    }
}

// Counts pending deliveries plus channels with a record in progress. For example, 2 deliveries and
// 1 channel mid-record give 3.
std::int64_t QUICReliableChannelRegistry::reservedRecordCount() const noexcept {
    std::int64_t count = static_cast<std::int64_t>(deliveries_.size());
    for (const auto& [identifier, channel] : channels_) {
        if (channel.recordByteCount > 0) {
            ++count;
        }
    }
    return count;
}

void QUICReliableChannelRegistry::checkGenerationAndOpen(std::uint64_t generation) const {
    if (generation != generation_) {
        fail(Code::staleGeneration);
    }
    if (isClosed_) {
        fail(Code::sessionClosed);
    }
}

bool QUICReliableChannelRegistry::hasInteractiveChannel() const noexcept {
    return boundChannelCount(QUICStreamKind::interactive) > 0;
}

// Channels registered but not yet bound to a header count for no kind.
std::int64_t QUICReliableChannelRegistry::boundChannelCount(QUICStreamKind kind) const noexcept {
    std::int64_t count = 0;
    for (const auto& [identifier, channel] : channels_) {
        if (channel.header && channel.header->kind() == kind) {
            ++count;
        }
    }
    return count;
}

UUID QUICReliableChannelRegistry::newIdentifier() const {
    UUID identifier = randomUUID();
    // A repeat would merge two reservations: practically impossible with random identifiers, and
    // ruled out by the loop.
    while (channels_.contains(identifier) || deliveries_.contains(identifier) || identifier == UUID{}) {
        identifier = randomUUID();
    }
    return identifier;
}

// Nothing ever sets `isClosed_` back to false, so every later call that checks generation and
// state fails with `sessionClosed`.
void QUICReliableChannelRegistry::clear() noexcept {
    isClosed_ = true;
    isAuthenticated_ = false;
    channels_.clear();
    operations_.clear();
    deliveries_.clear();
    channelHistory_.clear();
    pendingOperationCount_ = 0;
    reservedByteCount_ = 0;
}

void QUICReliableChannelRegistry::authorizeAfterAuthentication(
    std::uint64_t generation, std::optional<std::int64_t> maximumBufferedByteCount) {
    checkGenerationAndOpen(generation);
    // Authentication needs the interactive stream already bound, and it happens only once.
    if (isAuthenticated_ || !hasInteractiveChannel()) {
        fail(Code::invalidAuthenticationTransition);
    }
    for (const auto& [identifier, channel] : channels_) {
        // A half-read handshake record would be admitted under the old rules and read under the new.
        if (channel.recordByteCount > 0) {
            fail(Code::invalidAuthenticationTransition);
        }
    }
    if (maximumBufferedByteCount) {
        // A new budget must still cover what is already reserved. With 10,000 bytes reserved, a
        // new limit of 8,000 fails and leaves the old limit in place.
        if (!isValidBudget(*maximumBufferedByteCount) || *maximumBufferedByteCount < reservedByteCount_) {
            fail(Code::invalidLimits);
        }
        maximumBufferedByteCount_ = *maximumBufferedByteCount;
    }
    isAuthenticated_ = true;
}

void QUICReliableChannelRegistry::authorizeTransfer(const UUID& operationIdentifier, QUICStreamOpener opener,
                                                    std::uint64_t generation) {
    checkGenerationAndOpen(generation);
    if (!isAuthenticated_) {
        fail(Code::authenticationRequired);
    }
    if (operationIdentifier == UUID{}) {
        fail(Code::operationNotAuthorized);
    }
    if (operations_.contains(operationIdentifier)) {
        fail(Code::operationAlreadyUsed);
    }
    // Entries are never erased before `clear`, so this caps the number of operations ever
    // authorised, not only the pending ones.
    if (static_cast<std::int64_t>(operations_.size()) >= Limits::maximumOperationHistoryCount) {
        fail(Code::operationHistoryExhausted);
    }
    if (pendingOperationCount_ >= Limits::maximumPendingOperationCount) {
        fail(Code::operationLimitExceeded);
    }
    // The operation waits, unconsumed, until a transfer channel with its identifier binds.
    operations_.emplace(operationIdentifier, Operation{opener, false});
    ++pendingOperationCount_;
}

void QUICReliableChannelRegistry::revokeTransfer(const UUID& operationIdentifier, std::uint64_t generation) {
    checkGenerationAndOpen(generation);
    const auto found = operations_.find(operationIdentifier);
    if (found == operations_.end()) {
        fail(Code::operationNotAuthorized);
    }
    if (!found->second.consumed) {
        // Only operations still waiting count as pending. A bound or already revoked operation was
        // taken off the count earlier.
        --pendingOperationCount_;
    }
    // Kept as consumed, so the identifier can never be authorised or served again.
    found->second.consumed = true;
    for (auto& [identifier, channel] : channels_) {
        if (channel.header && channel.header->operationIdentifier() == operationIdentifier) {
            // The decoder fails on its next call and then frees the channel.
            channel.isRevoked = true;
        }
    }
}

bool QUICReliableChannelRegistry::hasActiveTransfer(const QUICStreamHeader& header,
                                                    std::uint64_t generation) const {
    checkGenerationAndOpen(generation);
    if (!isAuthenticated_ || header.kind() != QUICStreamKind::transfer ||
        header.sessionIdentifier() != sessionIdentifier_) {
        return false;
    }
    const auto operation = operations_.find(header.operationIdentifier());
    // An operation counts as consumed once a channel bound it, or once it was revoked. The header
    // must also match a bound channel that was not revoked.
    if (operation == operations_.end() || !operation->second.consumed ||
        operation->second.opener != header.opener()) {
        return false;
    }
    for (const auto& [identifier, channel] : channels_) {
        if (channel.header && *channel.header == header && !channel.isRevoked) {
            return true;
        }
    }
    return false;
}

void QUICReliableChannelRegistry::releaseDelivery(const UUID& deliveryIdentifier, std::uint64_t generation) {
    checkGenerationAndOpen(generation);
    const auto found = deliveries_.find(deliveryIdentifier);
    if (found == deliveries_.end()) {
        fail(Code::unknownDelivery);
    }
    // Frees both the record's payload and its record header, as reserved by `admitRecord`.
    reservedByteCount_ -= found->second;
    deliveries_.erase(found);
}

void QUICReliableChannelRegistry::closeSession(std::uint64_t generation) {
    checkGenerationAndOpen(generation);
    // The handshake counters stay: they only ever grow.
    clear();
}

// Gives a lane its own budget. The new registry shares the session and generation and starts
// authenticated and empty. Because it is authenticated, it can never bind an interactive channel.
QUICReliableChannelRegistry QUICReliableChannelRegistry::makeAuthenticatedRegistry(
    std::uint64_t generation, std::int64_t maximumBufferedByteCount) const {
    checkGenerationAndOpen(generation);
    if (!isAuthenticated_ || !hasInteractiveChannel()) {
        fail(Code::authenticationRequired);
    }
    QUICReliableChannelRegistry registry(sessionIdentifier_, generation, maximumBufferedByteCount);
    registry.isAuthenticated_ = true;
    return registry;
}

UUID QUICReliableChannelRegistry::registerChannel(QUICStreamOpener opener, QUICStreamOpener sender,
                                                  std::uint64_t generation) {
    checkGenerationAndOpen(generation);
    // Before authentication only one channel may exist, and only the client may open it. After
    // authentication any opener may register up to the channel limit.
    if (!isAuthenticated_) {
        // The handshake phase reads exactly one stream: the interactive stream the client opened.
        if (!channels_.empty()) {
            fail(Code::channelLimitExceeded);
        }
        if (opener != QUICStreamOpener::client) {
            fail(Code::authenticationRequired);
        }
    } else if (channelCount() >= Limits::maximumChannelCount) {
        fail(Code::channelLimitExceeded);
    }
    // The registration reservation is counted against the budget even before any header is bound.
    if (availableByteCount() < Limits::channelReservationByteCount) {
        fail(Code::sessionBudgetExceeded);
    }
    const UUID identifier = newIdentifier();
    // The header stays unset until `bindStreamHeader`, and the record reservation stays at 0 until
    // `admitRecord`.
    channels_.emplace(identifier, Channel{opener, sender, std::nullopt, 0, false});
    reservedByteCount_ += Limits::channelReservationByteCount;
    return identifier;
}

void QUICReliableChannelRegistry::bindStreamHeader(const QUICStreamHeader& header,
                                                   const UUID& channelIdentifier) {
    const auto found = channels_.find(channelIdentifier);
    if (found == channels_.end() || found->second.header) {
        fail(Code::streamClosed);
    }
    Channel& channel = found->second;
    if (header.sessionIdentifier() != sessionIdentifier_) {
        fail(Code::wrongSession);
    }
    if (header.opener() != channel.opener) {
        fail(Code::wrongOpener);
    }
    // An interactive header binds only in the handshake phase and only once. It skips the identity
    // history and the sender check that other kinds go through.
    if (header.kind() == QUICStreamKind::interactive) {
        if (isAuthenticated_ || hasInteractiveChannel()) {
            fail(Code::channelLimitExceeded);
        }
        channel.header = header;
        return;
    }
    if (header.opener() != channel.sender) {
        fail(Code::wrongOpener);
    }
    if (!isAuthenticated_) {
        fail(Code::authenticationRequired);
    }
    const ChannelIdentity identity{header.opener(), header.channelIdentifier()};
    // The opener and channel identifier pair is remembered after its channel is released, so a
    // closed stream's identifier cannot be bound again.
    if (channelHistory_.contains(identity)) {
        fail(Code::channelIdentifierReused);
    }
    if (static_cast<std::int64_t>(channelHistory_.size()) >= Limits::maximumChannelHistoryCount) {
        fail(Code::channelHistoryExhausted);
    }
    const std::int64_t sameKind = boundChannelCount(header.kind());
    // A transfer channel binds only against an authorised operation that is not yet consumed and
    // was opened by the same side. Binding consumes the operation. Every other kind allows one
    // bound channel at a time.
    if (header.kind() == QUICStreamKind::transfer) {
        if (sameKind >= Limits::maximumTransferChannelCount) {
            fail(Code::channelLimitExceeded);
        }
        const auto operation = operations_.find(header.operationIdentifier());
        if (operation == operations_.end() || operation->second.consumed) {
            fail(Code::operationNotAuthorized);
        }
        if (operation->second.opener != header.opener()) {
            fail(Code::wrongOpener);
        }
        operation->second.consumed = true;
        --pendingOperationCount_;
    } else if (sameKind >= 1) {
        fail(Code::channelLimitExceeded);
    }
    channelHistory_.insert(identity);
    channel.header = header;
}

void QUICReliableChannelRegistry::ensureChannelOpen(const UUID& channelIdentifier) const {
    const auto found = channels_.find(channelIdentifier);
    if (found == channels_.end() || found->second.isRevoked) {
        fail(Code::streamClosed);
    }
}

bool QUICReliableChannelRegistry::admitRecord(const QUICReliableRecordHeader& header,
                                              const UUID& channelIdentifier,
                                              const QUICShouldRetainRecord& shouldRetainRecord) {
    const auto found = channels_.find(channelIdentifier);
    // One record at a time per channel. The previous record must have been delivered or released
    // first.
    if (found == channels_.end() || !found->second.header || found->second.recordByteCount != 0) {
        fail(Code::streamClosed);
    }
    Channel& channel = found->second;
    QUICReliableStreamCodec::validate(header, channel.header->kind());
    if (reservedRecordCount() >= Limits::maximumPendingDeliveryCount) {
        fail(Code::deliveryLimitExceeded);
    }
    const bool isHandshake = header.kind() == QUICReliableRecordKind::handshake;
    // Refuses handshake records after authentication, and any other record before it.
    if (isHandshake == isAuthenticated_) {
        fail(Code::authenticationRequired);
    }
    if (!isAuthenticated_ &&
        (handshakeRecordCount_ >= Limits::maximumHandshakeRecordCount ||
         handshakeByteCount_ + header.payloadByteCount() > Limits::maximumHandshakeByteCount)) {
        fail(Code::handshakeBudgetExceeded);
    }
    const bool retains = shouldRetainRecord ? shouldRetainRecord(header) : true;
    // A record may be dropped unread only if its kind carries a configuration epoch. Any other
    // refusal to retain it fails.
    if (!retains && !carriesConfigurationEpoch(header.kind())) {
        // Only media may be dropped unread; everything else must reach its consumer.
        fail(Code::wrongChannel);
    }
    const std::int64_t headerBytes =
        static_cast<std::int64_t>(QUICReliableStreamCodec::recordHeaderByteCount);
    // A retained record of 1,000 payload bytes reserves 1,000 plus the record header size. A
    // dropped one reserves only the record header size.
    const std::int64_t amount = retains ? header.payloadByteCount() + headerBytes : headerBytes;
    if (availableByteCount() < amount) {
        fail(Code::sessionBudgetExceeded);
    }
    reservedByteCount_ += amount;
    channel.recordByteCount = amount;
    // The handshake counters grow only here and are never reset, not even by `clear`.
    if (!isAuthenticated_) {
        ++handshakeRecordCount_;
        handshakeByteCount_ += header.payloadByteCount();
    }
    return retains;
}

UUID QUICReliableChannelRegistry::deliverRecord(const UUID& channelIdentifier) {
    const auto found = channels_.find(channelIdentifier);
    if (found == channels_.end() || found->second.recordByteCount <= 0) {
        fail(Code::streamClosed);
    }
    if (static_cast<std::int64_t>(deliveries_.size()) >= Limits::maximumPendingDeliveryCount) {
        fail(Code::deliveryLimitExceeded);
    }
    const UUID identifier = newIdentifier();
    // The reservation moves from the channel to the delivery. The channel can then admit its next
    // record while the delivery keeps its bytes until `releaseDelivery`.
    deliveries_.emplace(identifier, found->second.recordByteCount);
    found->second.recordByteCount = 0;
    return identifier;
}

void QUICReliableChannelRegistry::releaseDiscardedRecord(const UUID& channelIdentifier) {
    const auto found = channels_.find(channelIdentifier);
    const std::int64_t headerBytes =
        static_cast<std::int64_t>(QUICReliableStreamCodec::recordHeaderByteCount);
    // Only a record admitted for dropping has a reservation of exactly the record header size.
    if (found == channels_.end() || found->second.recordByteCount != headerBytes) {
        fail(Code::streamClosed);
    }
    reservedByteCount_ -= headerBytes;
    found->second.recordByteCount = 0;
}

// An unknown identifier is ignored. Deliveries the channel already handed over keep their
// reservations until they are released.
void QUICReliableChannelRegistry::releaseChannel(const UUID& channelIdentifier) noexcept {
    const auto found = channels_.find(channelIdentifier);
    if (found == channels_.end()) {
        return;
    }
    if (found->second.header && found->second.header->kind() == QUICStreamKind::interactive) {
        // Without its interactive stream the session is over.
        clear();
        return;
    }
    // Frees the registration reservation together with any record still in progress on the
    // channel.
    reservedByteCount_ -= Limits::channelReservationByteCount + found->second.recordByteCount;
    channels_.erase(found);
}

}  // namespace olvista
