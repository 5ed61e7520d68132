/*
 * Decodes, encodes and checks the clipboard messages: a request with a direction, its
 * cancellation, a result with a status, and one chunk of a transfer. Only identifiers and, for
 * transfers, the chunk shape are validated; direction, status and content type are accepted as
 * decoded.
 */
#include "olvista/messages/ClipboardPayloads.hpp"

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ChunkedTransferRules.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista::control_message {

void ClipboardRequest::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
}

void ClipboardRequest::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("direction", direction);
}

ClipboardRequest ClipboardRequest::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .direction = in.required<Direction>("direction")};
}

void ClipboardRequestCancellation::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
}

void ClipboardRequestCancellation::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
}

ClipboardRequestCancellation ClipboardRequestCancellation::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier")};
}

void ClipboardResult::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
}

void ClipboardResult::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("status", status);
}

// validate() checks only the identifier, so any decoded status is accepted.
ClipboardResult ClipboardResult::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .status = in.required<Status>("status")};
}

void ClipboardTransfer::validate() const {
    // The transfer identifier follows the same rule as request identifiers.
    ProtocolWireValidation::validateRequestIdentifier(transferIdentifier);
    // Shared chunk rules with the clipboard limits. When ProtocolLimits allows that total and
    // count, a total of 300,000 bytes in 2 chunks accepts index 1 with 37,856 bytes, since 2 ×
    // 262,144 = 524,288 covers the total. A single chunk for that total fails because 262,144
    // falls short.
    if (!chunked_transfer::isValidChunk(totalByteCount, chunkCount, chunkIndex, data.size(),
                                        ProtocolLimits::maximumClipboardByteCount,
                                        ProtocolLimits::maximumClipboardChunkCount)) {
        // All chunk-shape failures collapse to this one code.
        throw ControlMessageValidationError(ControlMessageValidationError::Code::invalidClipboardTransfer);
    }
}

void ClipboardTransfer::toJson(JsonObjectWriter& out) const {
    out.write("transferIdentifier", transferIdentifier);
    out.write("contentType", contentType);
    out.write("totalByteCount", totalByteCount);
    out.write("chunkIndex", chunkIndex);
    out.write("chunkCount", chunkCount);
    out.write("data", data);
}

ClipboardTransfer ClipboardTransfer::fromJson(const JsonObjectReader& in) {
    // Only decodes; a transfer read here still needs validate() before its chunk fields can be
    // relied on.
    return {.transferIdentifier = in.required<std::string>("transferIdentifier"),
            .contentType = in.required<ContentType>("contentType"),
            .totalByteCount = in.required<std::int64_t>("totalByteCount"),
            .chunkIndex = in.required<std::int64_t>("chunkIndex"),
            .chunkCount = in.required<std::int64_t>("chunkCount"),
            .data = in.required<std::vector<std::uint8_t>>("data")};
}

}  // namespace olvista::control_message
