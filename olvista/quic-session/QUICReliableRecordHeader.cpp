/*
 * Validates a record header when it is built, so no header value can hold an out-of-range length,
 * a mismatched epoch or the last sequence number.
 */
#include "olvista/quic-session/QUICReliableRecordHeader.hpp"

#include <limits>

#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"

namespace olvista {

QUICReliableRecordHeader::QUICReliableRecordHeader(std::int64_t payloadByteCount, QUICReliableRecordKind kind,
                                                   std::uint64_t sequenceNumber,
                                                   std::uint64_t configurationEpoch)
    : payloadByteCount_(payloadByteCount),
      kind_(kind),
      sequenceNumber_(sequenceNumber),
      configurationEpoch_(configurationEpoch) {
    using Code = QUICReliableStreamError::Code;
    // Zero-length records are refused. The upper bound depends on the kind.
    if (payloadByteCount < 1 || payloadByteCount > QUICReliableStreamLimits::maximumPayloadByteCount(kind)) {
        throw QUICReliableStreamError(Code::invalidPayloadSize);
    }
    if (carriesConfigurationEpoch(kind) == (configurationEpoch == 0)) {
        throw QUICReliableStreamError(Code::invalidConfigurationEpoch);
    }
    // Refusing 2^64-1 means that the encoder's and decoder's next-number counters, which are
    // incremented after each record, never wrap to 0.
    if (sequenceNumber == std::numeric_limits<std::uint64_t>::max()) {
        throw QUICReliableStreamError(Code::sequenceExhausted);
    }
}

}  // namespace olvista
