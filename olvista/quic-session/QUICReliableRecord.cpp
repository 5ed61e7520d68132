/*
 * Builds a complete record from a header and a payload moved in from the caller.
 */
#include "olvista/quic-session/QUICReliableRecord.hpp"

#include "olvista/quic-session/QUICReliableStreamError.hpp"

namespace olvista {

QUICReliableRecord::QUICReliableRecord(const QUICReliableRecordHeader& header,
                                       std::vector<std::uint8_t> payload)
    : header_(header), payload_(std::move(payload)) {
    // The header constructor already bounds the length, so only an exact match with the payload
    // size is left to check here.
    if (static_cast<std::int64_t>(payload_.size()) != header.payloadByteCount()) {
        throw QUICReliableStreamError(QUICReliableStreamError::Code::invalidPayloadSize);
    }
}

}  // namespace olvista
