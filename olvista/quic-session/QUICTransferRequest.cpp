/*
 * Encodes, decodes and validates transfer requests, whose content is one of four session message
 * records: clipboard request, shared clipboard fetch, drag transfer request or screenshot capture
 * request. `controlBody` validates, then writes the operation identifier, a kind byte and that
 * record's fields through the `writeContent` overload that `std::visit` picks. `fromControlBody`
 * reads them back in the same order and rejects unknown enumeration bytes and trailing bytes. It
 * ends in the constructor, so the records' own validation runs on every decoded request.
 */
#include "olvista/quic-session/QUICTransferRequest.hpp"

#include <bit>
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
using QUICTransferBodyCoding::writeText;

// Wire numbers of the request kinds and enumerations; they do not follow declaration order.
enum class RequestKind : std::uint8_t { clipboard = 1, sharedClipboard = 2, drag = 3, screenshot = 4 };
enum class TargetKind : std::uint8_t { display = 1, region = 2, window = 3 };

// Coordinates travel as the raw 64 bits of the double, so the decoded value is bit-for-bit the
// written one, including the sign of zero and NaN payloads.
void writeDouble(ByteWriter& writer, double value) {
    writer.writeU64(std::bit_cast<std::uint64_t>(value));
}

double readDouble(ByteReader& reader) {
    return std::bit_cast<double>(reader.readU64());
}

std::uint8_t readByte(ByteReader& reader, std::uint8_t largest) {
    const std::uint8_t value = reader.readU8();
    if (value < 1 || value > largest) {
        invalidMessage();
    }
    return value;
}

void writeContent(ByteWriter& writer, const ClipboardRequest& request) {
    writer.writeU8(static_cast<std::uint8_t>(RequestKind::clipboard));
    writeText(writer, request.requestIdentifier);
    // Direction toHost is written as 1 and anything else as 2; the reader maps 1 back to toHost
    // and 2 to toClient.
    writer.writeU8(request.direction == ClipboardRequest::Direction::toHost ? 1 : 2);
}

void writeContent(ByteWriter& writer, const SharedClipboardFetch& fetch) {
    writer.writeU8(static_cast<std::uint8_t>(RequestKind::sharedClipboard));
    writeText(writer, fetch.requestIdentifier);
    writeText(writer, fetch.offerIdentifier);
    writer.writeU16(static_cast<std::uint16_t>(fetch.itemIndex));
    writeText(writer, fetch.typeIdentifier);
}

void writeContent(ByteWriter& writer, const DragTransferRequest& request) {
    // `cancels` is not carried: a cancelling request never travels as a transfer request.
    writer.writeU8(static_cast<std::uint8_t>(RequestKind::drag));
    writeText(writer, request.sessionIdentifier);
    // The item index fits in 16 bits and the start chunk in 32 because validation caps them at 63
    // and 32,767 before anything is written.
    writer.writeU16(static_cast<std::uint16_t>(request.itemIndex));
    writer.writeU32(static_cast<std::uint32_t>(request.startChunkIndex));
}

void writeContent(ByteWriter& writer, const ScreenshotCaptureRequest& request) {
    writer.writeU8(static_cast<std::uint8_t>(RequestKind::screenshot));
    writeText(writer, request.requestIdentifier);
    writer.writeU8(request.format == ScreenshotImageFormat::png ? 1 : 2);
    // The cursor flag is a strict 0 or 1 byte; the reader refuses any other value.
    writer.writeU8(request.showsCursor ? 1 : 0);
    if (const auto* region = std::get_if<ScreenshotRegion>(&request.target)) {
        writer.writeU8(static_cast<std::uint8_t>(TargetKind::region));
        // The field order x, y, width, height must match the reads in `readContent`.
        for (const double value : {region->x, region->y, region->width, region->height}) {
            writeDouble(writer, value);
        }
    } else if (const auto* window = std::get_if<ScreenshotWindow>(&request.target)) {
        writer.writeU8(static_cast<std::uint8_t>(TargetKind::window));
        writer.writeU32(window->identifier);
    } else {
        writer.writeU8(static_cast<std::uint8_t>(TargetKind::display));
    }
}

// Fields are read in exactly the order the `writeContent` overloads write them. The text reads
// reject empty, overlong or non-UTF-8 strings on the spot, while value ranges are left to the
// constructor's validation.
QUICTransferRequest::Content readContent(ByteReader& reader) {
    switch (static_cast<RequestKind>(readByte(reader, 4))) {
        case RequestKind::clipboard: {
            ClipboardRequest request;
            request.requestIdentifier = readText(reader);
            request.direction = readByte(reader, 2) == 1 ? ClipboardRequest::Direction::toHost
                                                         : ClipboardRequest::Direction::toClient;
            return request;
        }
        case RequestKind::sharedClipboard: {
            SharedClipboardFetch fetch;
            fetch.requestIdentifier = readText(reader);
            fetch.offerIdentifier = readText(reader);
            fetch.itemIndex = reader.readU16();
            fetch.typeIdentifier = readText(reader);
            return fetch;
        }
        case RequestKind::drag: {
            DragTransferRequest request;
            request.sessionIdentifier = readText(reader);
            request.itemIndex = reader.readU16();
            // A 32-bit start chunk above 32,767 parses here and is refused by the validation in
            // the constructor.
            request.startChunkIndex = reader.readU32();
            return request;
        }
        case RequestKind::screenshot: {
            ScreenshotCaptureRequest request;
            request.requestIdentifier = readText(reader);
            request.format =
                readByte(reader, 2) == 1 ? ScreenshotImageFormat::png : ScreenshotImageFormat::heic;
            const std::uint8_t showsCursor = reader.readU8();
            // Bytes above 1 are refused rather than read as true, keeping one encoding per value.
            if (showsCursor > 1) {
                invalidMessage();
            }
            request.showsCursor = showsCursor == 1;
            switch (static_cast<TargetKind>(readByte(reader, 3))) {
                case TargetKind::display:
                    request.target = ScreenshotDisplay{};
                    break;
                case TargetKind::region: {
                    ScreenshotRegion region;
                    region.x = readDouble(reader);
                    region.y = readDouble(reader);
                    region.width = readDouble(reader);
                    region.height = readDouble(reader);
                    request.target = region;
                    break;
                }
                case TargetKind::window:
                    request.target = ScreenshotWindow{reader.readU32()};
                    break;
            }
            return request;
        }
    }
    // Unreachable after `readByte(reader, 4)`; it ends the path the compiler cannot prove is
    // covered.
    invalidMessage();
}

}  // namespace

QUICTransferRequest::QUICTransferRequest(const UUID& operationIdentifier, Content request)
    : operationIdentifier_(operationIdentifier), request_(std::move(request)) {
    // Construction validates, so every request object, whether decoded or built locally, has
    // passed its record's rules.
    validate();
}

void QUICTransferRequest::validate() const {
    if (operationIdentifier_ == UUID{}) {
        throw QUICTransferAuthorizationError(QUICTransferAuthorizationError::Code::invalidRequest);
    }
    // Each record's own `validate` runs first, so its errors take precedence over the cancelling
    // check below.
    std::visit([](const auto& request) { request.validate(); }, request_);
    // Cancelling a drag item travels as a transfer cancellation, never as a request.
    if (const auto* drag = std::get_if<DragTransferRequest>(&request_); drag != nullptr && drag->cancels) {
        throw QUICTransferAuthorizationError(QUICTransferAuthorizationError::Code::invalidRequest);
    }
}

std::vector<std::uint8_t> QUICTransferRequest::controlBody() const {
    // Validating first guarantees that texts fit their 2-byte lengths and indexes fit their
    // narrowed fields.
    validate();
    ByteWriter writer(maximumControlBodyByteCount);
    appendUUID(writer, operationIdentifier_);
    std::visit([&writer](const auto& content) { writeContent(writer, content); }, request_);
    return std::move(writer).take();
}

QUICTransferRequest QUICTransferRequest::fromControlBody(std::span<const std::uint8_t> body) {
    if (body.size() > maximumControlBodyByteCount) {
        invalidMessage();
    }
    ByteReader reader(body, &QUICTransferBodyCoding::invalidMessage);
    const UUID operation = readUUID(reader);
    Content content = readContent(reader);
    // Trailing bytes make the body malformed even when every field parsed.
    if (!reader.atEnd()) {
        invalidMessage();
    }
    return QUICTransferRequest(operation, std::move(content));
}

}  // namespace olvista
