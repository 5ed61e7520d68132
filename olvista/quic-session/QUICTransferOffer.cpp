/*
 * Encodes, decodes and validates the data holder's transfer offer. Decoding reads a fixed field
 * order: operation identifier, stream opener, content kind with its fields, then total byte count.
 * It rejects unknown enumeration bytes or trailing bytes as `invalidMessage`. The result is then
 * built through the constructor, so every decoded offer passes the same content-specific
 * validation as a locally made one, and encoding validates first so only values that fit their
 * wire fields are written.
 */
#include "olvista/quic-session/QUICTransferOffer.hpp"

#include <utility>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationError.hpp"
#include "olvista/quic-session/QUICTransferBodyCoding.hpp"
#include "olvista/quic-session/UUIDByteCoding.hpp"

namespace olvista {

namespace {

using namespace transfer_records;
using QUICTransferBodyCoding::invalidMessage;
using QUICTransferBodyCoding::readText;
using QUICTransferBodyCoding::validateRequestIdentifier;
using QUICTransferBodyCoding::writeText;

// Wire numbers of the content kinds; they do not follow declaration order.
enum class ContentKind : std::uint8_t { clipboard = 1, sharedClipboard = 2, drag = 3, screenshot = 4 };

// Per-kind upper bounds on `totalByteCount`; the drag bound equals
// `QUICTransferDragItem::maximumByteCount`, 8 × 1024³.
constexpr std::uint64_t maximumClipboardByteCount = 16'777'216;
constexpr std::uint64_t maximumDragItemByteCount = 8'589'934'592;
constexpr std::uint64_t maximumScreenshotByteCount = 67'108'864;
constexpr std::uint64_t maximumSharedClipboardByteCount = 268'435'456;

// Reads a 1-based enumeration byte; 0 or anything above `largest` is a format fault, so with
// `largest` 2 only 1 and 2 pass.
std::uint8_t readByte(ByteReader& reader, std::uint8_t largest) {
    const std::uint8_t value = reader.readU8();
    if (value < 1 || value > largest) {
        invalidMessage();
    }
    return value;
}

void checkByteCount(std::uint64_t count, std::uint64_t smallest, std::uint64_t largest) {
    if (count < smallest || count > largest) {
        throw QUICTransferAuthorizationError(QUICTransferAuthorizationError::Code::invalidByteCount);
    }
}

// The read order for each kind mirrors `controlBody`; a change to one must be made to the other.
QUICTransferOffer::Content readContent(ByteReader& reader) {
    switch (static_cast<ContentKind>(readByte(reader, 4))) {
        case ContentKind::clipboard: {
            std::string requestIdentifier = readText(reader);
            const auto contentType =
                readByte(reader, 2) == 1 ? ClipboardContentType::plainText : ClipboardContentType::png;
            return QUICTransferOffer::Clipboard{std::move(requestIdentifier), contentType};
        }
        case ContentKind::sharedClipboard:
            return QUICTransferOffer::SharedClipboard{readText(reader)};
        case ContentKind::drag: {
            std::string sessionIdentifier = readText(reader);
            // The 2-byte index is not range-checked here; the constructor's drag validation
            // refuses indexes above 63.
            return QUICTransferOffer::Drag{std::move(sessionIdentifier), reader.readU16()};
        }
        case ContentKind::screenshot: {
            std::string requestIdentifier = readText(reader);
            const auto format =
                readByte(reader, 2) == 1 ? ScreenshotImageFormat::png : ScreenshotImageFormat::heic;
            return QUICTransferOffer::Screenshot{std::move(requestIdentifier), format};
        }
    }
    // Unreachable after `readByte(reader, 4)`, but it makes every path of the function end in a
    // throw or a return.
    invalidMessage();
}

}  // namespace

QUICTransferOffer::QUICTransferOffer(const UUID& operationIdentifier, QUICStreamOpener opener,
                                     Content content, std::uint64_t totalByteCount)
    : operationIdentifier_(operationIdentifier),
      opener_(opener),
      content_(std::move(content)),
      totalByteCount_(totalByteCount) {
    // Validating in the constructor means no offer object exists with an out-of-range size or
    // identifier.
    validate();
}

void QUICTransferOffer::validate() const {
    if (operationIdentifier_ == UUID{}) {
        throw QUICTransferAuthorizationError(QUICTransferAuthorizationError::Code::invalidOffer);
    }
    if (const auto* clipboard = std::get_if<Clipboard>(&content_)) {
        validateRequestIdentifier(clipboard->requestIdentifier);
        checkByteCount(totalByteCount_, 1, maximumClipboardByteCount);
    } else if (const auto* drag = std::get_if<Drag>(&content_)) {
        // Only the session identifier and item index are being checked; `false` and 0 fill the
        // cancelling and resume fields so those cannot fail.
        QUICTransferBodyCoding::validateDragTransfer(drag->sessionIdentifier, drag->itemIndex, false, 0);
        // An empty dragged item is still an item.
        checkByteCount(totalByteCount_, 0, maximumDragItemByteCount);
    } else if (const auto* screenshot = std::get_if<Screenshot>(&content_)) {
        validateRequestIdentifier(screenshot->requestIdentifier);
        checkByteCount(totalByteCount_, 1, maximumScreenshotByteCount);
    } else {
        validateRequestIdentifier(std::get<SharedClipboard>(content_).requestIdentifier);
        checkByteCount(totalByteCount_, 1, maximumSharedClipboardByteCount);
    }
}

// Worst case: a drag offer with a 128-byte text is 16 + 1 + 1 + 2 + 128 + 2 + 8 = 158 bytes, the
// writer's `maximumControlBodyByteCount`; a clipboard offer with the same text is 157.
std::vector<std::uint8_t> QUICTransferOffer::controlBody() const {
    validate();
    ByteWriter writer(maximumControlBodyByteCount);
    appendUUID(writer, operationIdentifier_);
    writer.writeU8(static_cast<std::uint8_t>(opener_));
    if (const auto* clipboard = std::get_if<Clipboard>(&content_)) {
        writer.writeU8(static_cast<std::uint8_t>(ContentKind::clipboard));
        writeText(writer, clipboard->requestIdentifier);
        // Content type plainText is written as 1 and any other type as 2, matching the decoder's
        // mapping of 1 to plainText and 2 to png.
        writer.writeU8(clipboard->contentType == ClipboardContentType::plainText ? 1 : 2);
    } else if (const auto* drag = std::get_if<Drag>(&content_)) {
        writer.writeU8(static_cast<std::uint8_t>(ContentKind::drag));
        writeText(writer, drag->sessionIdentifier);
        writer.writeU16(static_cast<std::uint16_t>(drag->itemIndex));
    } else if (const auto* screenshot = std::get_if<Screenshot>(&content_)) {
        writer.writeU8(static_cast<std::uint8_t>(ContentKind::screenshot));
        writeText(writer, screenshot->requestIdentifier);
        writer.writeU8(screenshot->format == ScreenshotImageFormat::png ? 1 : 2);
    } else {
        writer.writeU8(static_cast<std::uint8_t>(ContentKind::sharedClipboard));
        writeText(writer, std::get<SharedClipboard>(content_).requestIdentifier);
    }
    writer.writeU64(totalByteCount_);
    return std::move(writer).take();
}

QUICTransferOffer QUICTransferOffer::fromControlBody(std::span<const std::uint8_t> body) {
    if (body.size() > maximumControlBodyByteCount) {
        invalidMessage();
    }
    ByteReader reader(body, &QUICTransferBodyCoding::invalidMessage);
    const UUID operation = readUUID(reader);
    const auto opener = static_cast<QUICStreamOpener>(readByte(reader, 2));
    Content content = readContent(reader);
    const std::uint64_t totalByteCount = reader.readU64();
    // Trailing bytes after the byte count make the body malformed, even if every field parsed.
    if (!reader.atEnd()) {
        invalidMessage();
    }
    // Format faults surface as `invalidMessage` above; only a well-formed body reaches the
    // constructor, whose validation errors come second.
    return QUICTransferOffer(operation, opener, std::move(content), totalByteCount);
}

}  // namespace olvista
