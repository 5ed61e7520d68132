/*
 * Shared wire helpers for the transfer request and offer bodies. They cover length-prefixed UTF-8
 * text and one error code for every format fault. The validation helpers reuse the session message
 * records' own rules, so a transfer body accepts exactly what the matching session message
 * accepts.
 */
#include "olvista/quic-session/QUICTransferBodyCoding.hpp"

#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/core/UTF8.hpp"
#include "olvista/messages/DragAndDropPayloads.hpp"
#include "olvista/quic-session/QUICControlError.hpp"

namespace olvista::QUICTransferBodyCoding {

void invalidMessage() {
    throw QUICControlError(QUICControlError::Code::invalidMessage);
}

void writeText(ByteWriter& writer, std::string_view text) {
    // Relies on the caller's validation: a text of 1 to 128 bytes fits the 2-byte length
    // unchanged.
    writer.writeU16(static_cast<std::uint16_t>(text.size()));
    writer.writeText(text);
}

std::string readText(ByteReader& reader) {
    const std::uint16_t length = reader.readU16();
    // The length is checked before any bytes are read, so a length of 0 or, say, 300 is refused
    // without reading those 300 bytes.
    if (length < 1 || length > maximumTextByteCount) {
        invalidMessage();
    }
    const auto bytes = reader.readBytes(length);
    std::string text(bytes.begin(), bytes.end());
    if (!UTF8::isValid(text)) {
        invalidMessage();
    }
    return text;
}

void validateRequestIdentifier(std::string_view identifier) {
    ProtocolWireValidation::validateRequestIdentifier(identifier);
}

void validateDragTransfer(std::string_view sessionIdentifier, std::int64_t itemIndex, bool cancels,
                          std::int64_t startChunkIndex) {
    control_message::DragTransferRequest{.sessionIdentifier = std::string(sessionIdentifier),
                                         .itemIndex = itemIndex,
                                         .cancels = cancels,
                                         .startChunkIndex = startChunkIndex}
        .validate();
}

}  // namespace olvista::QUICTransferBodyCoding
