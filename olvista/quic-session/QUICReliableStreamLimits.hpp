#pragma once

#include <cstdint>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/quic-session/QUICReliableRecordKind.hpp"

namespace olvista {

// Every size and count limit of the reliable-stream layer. The five per-session registry budgets
// (interactive, bulk, priority, transfer, media) add up to exactly `maximumBufferedByteCount`.
namespace QUICReliableStreamLimits {

inline constexpr std::int64_t maximumBufferedByteCount = 100'663'296;
inline constexpr std::int64_t maximumInteractiveBufferedByteCount = 4'194'400;
inline constexpr std::int64_t maximumBulkBufferedByteCount = 4'194'400;
inline constexpr std::int64_t maximumPriorityBufferedByteCount = 1'120;
inline constexpr std::int64_t maximumTransferBufferedByteCount = 262'528;
inline constexpr std::int64_t maximumMediaBufferedByteCount = 92'010'848;
inline constexpr std::int64_t maximumAudioDatagramBufferedByteCount = 262'144;
inline constexpr std::int64_t maximumHandshakeByteCount = 262'144;
inline constexpr std::int64_t maximumHandshakeRecordCount = 16;
inline constexpr std::int64_t maximumChannelCount = 10;
inline constexpr std::int64_t maximumTransferChannelCount = 4;
inline constexpr std::int64_t maximumPendingOperationCount = 16;
inline constexpr std::int64_t maximumPendingDeliveryCount = 16;
inline constexpr std::int64_t maximumOperationHistoryCount = 4'096;
inline constexpr std::int64_t maximumChannelHistoryCount = 8'192;
// A stream header (48) plus a record header (24): the most a decoder buffers before a record is
// admitted, reserved for every channel up front.
inline constexpr std::int64_t channelReservationByteCount = 72;
inline constexpr std::int64_t maximumPriorityPayloadByteCount = 1'024;

// The smallest budget a registry may have: one channel reservation plus the smallest record.
inline constexpr std::int64_t minimumBufferedByteCount = 97;

// The largest payload of one record of the kind.
constexpr std::int64_t maximumPayloadByteCount(QUICReliableRecordKind kind) noexcept {
    switch (kind) {
        case QUICReliableRecordKind::handshake:
            return 65'536;
        case QUICReliableRecordKind::control:
            return 4'194'304;
        case QUICReliableRecordKind::video:
            return 67'108'864;
        // One byte more than the largest audio packet.
        case QUICReliableRecordKind::audio:
            return 32'797;
        case QUICReliableRecordKind::transfer:
            return 65'536;
    }
    return 0;
}

// One control message always fits one control record.
static_assert(maximumPayloadByteCount(QUICReliableRecordKind::control) ==
              ProtocolLimits::maximumControlPayloadByteCount);
static_assert(maximumInteractiveBufferedByteCount + maximumBulkBufferedByteCount +
                  maximumPriorityBufferedByteCount + maximumTransferBufferedByteCount +
                  maximumMediaBufferedByteCount ==
              maximumBufferedByteCount);

}  // namespace QUICReliableStreamLimits

}  // namespace olvista
