/*
 * Checks, encodes and decodes the drag-and-drop control payloads: item lists, session updates and
 * results, chunked item transfers and their status, and requests for and descriptions of a drag
 * source. Each payload's validate either throws ControlMessageValidationError with a drag-specific
 * code or lets a shared identifier check throw its own error. toJson and fromJson use the same
 * member names, and decoding never validates, so validate must be called separately.
 * DragTransferChunking splits an item's bytes into fixed-size chunks, and DragTransfer::validate
 * relies on it to tie each chunk's data length to its index.
 */
#include "olvista/messages/DragAndDropPayloads.hpp"

#include <algorithm>
#include <cmath>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista {

// Ceiling division with a minimum of one chunk, so an empty item still travels as one empty chunk.
// With chunk size C, a total of C gives (C-1)/C + 1 = 1 chunk and a total of C+1 gives 2 chunks.
// Writing it this way avoids computing total + C - 1, which could overflow near the int64 limit.
std::int64_t DragTransferChunking::chunkCount(std::int64_t totalByteCount) noexcept {
    if (totalByteCount <= 0) {
        return 1;
    }
    return (totalByteCount - 1) / chunkByteCount + 1;
}

// Returns the start and end byte offsets of one chunk. A negative index or an empty item gives a
// default-constructed range, and an index past the last chunk gives the empty range at the end,
// {total, total}. For example, with total 2C+5, index 2 gives {2C, 2C+5} and index 3 gives {2C+5,
// 2C+5}.
DragTransferChunking::ByteRange DragTransferChunking::byteRange(std::int64_t chunkIndex,
                                                                std::int64_t totalByteCount) noexcept {
    if (totalByteCount <= 0 || chunkIndex < 0) {
        return {};
    }
    // (total - 1) / C is the index of the last chunk.
    if (chunkIndex > (totalByteCount - 1) / chunkByteCount) {
        return {totalByteCount, totalByteCount};
    }
    // The index lies within the item here, so neither the offset nor its end can overflow.
    const std::int64_t lower = chunkIndex * chunkByteCount;
    // The final chunk is shorter whenever the total is not a multiple of C.
    return {lower, lower + std::min(chunkByteCount, totalByteCount - lower)};
}

}  // namespace olvista

namespace olvista::control_message {
namespace {

using Code = ControlMessageValidationError::Code;

// Item indices run from 0 to maximumDragItemCount - 1, which matches the positions validateItems
// assigns.
constexpr std::int64_t maximumItemIndex = ProtocolLimits::maximumDragItemCount - 1;
// Slack for floating-point rounding, so a frame whose far edge sums to just over 1 is still
// accepted.
constexpr double frameTolerance = 0.000001;

[[noreturn]] void fail(Code code) {
    throw ControlMessageValidationError(code);
}

// Requires the text to be non-empty and at most largest bytes long; the limit counts UTF-8 bytes,
// not characters.
bool isWithinBytes(const std::string& text, std::int64_t largest) {
    return !text.empty() && text.size() <= static_cast<std::size_t>(largest);
}

// Rejects a name that contains '/' or NUL or that equals "." or "..", so every accepted name is a
// single plain path component.
bool isAcceptableName(const std::string& name) {
    return isWithinBytes(name, ProtocolLimits::maximumDragItemNameUTF8ByteCount) &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos && name != "." &&
           name != "..";
}

// Frames are in unit coordinates: the origin must be non-negative, the size positive, and both far
// edges within 1 + frameTolerance. For example, x 0.5 with width 0.5000005 passes (its edge is
// 1.0000005), while width 0.51 fails.
bool isAcceptableSourceFrame(const NormalizedRect& frame) {
    if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.width) ||
        !std::isfinite(frame.height)) {
        return false;
    }
    return frame.x >= 0 && frame.y >= 0 && frame.width > 0 && frame.height > 0 &&
           frame.x + frame.width <= 1 + frameTolerance && frame.y + frame.height <= 1 + frameTolerance;
}

}  // namespace

// expectedIndex is the item's position in its list, so indices must run 0, 1, 2 and so on with no
// gaps or repeats. An absent or false isDirectory is accepted for any kind, but true is accepted
// only for files. When byteCount is present, files are held to the transfer limit and all other
// kinds to the inline limit.
void DragItem::validate(std::int64_t expectedIndex) const {
    bool valid = index == expectedIndex && isAcceptableName(name) &&
                 (isDirectory != true || kind == Kind::file) &&
                 isWithinBytes(typeIdentifier, ProtocolLimits::maximumDragTypeIdentifierUTF8ByteCount);
    if (valid && byteCount) {
        const std::int64_t largest = kind == Kind::file ? ProtocolLimits::maximumDragTransferByteCount
                                                        : ProtocolLimits::maximumDragInlineByteCount;
        valid = *byteCount >= 0 && *byteCount <= largest;
    }
    if (!valid) {
        fail(Code::invalidDragItem);
    }
}

// The count is checked first, so an oversized list fails before any item is examined. Each item is
// then checked against its own position.
void DragItem::validateItems(const std::vector<DragItem>& items) {
    if (items.size() > static_cast<std::size_t>(ProtocolLimits::maximumDragItemCount)) {
        fail(Code::invalidDragItem);
    }
    for (std::size_t position = 0; position < items.size(); ++position) {
        items[position].validate(static_cast<std::int64_t>(position));
    }
}

// These member names must stay identical to the ones fromJson reads.
void DragItem::toJson(JsonObjectWriter& out) const {
    out.write("index", index);
    out.write("kind", kind);
    out.write("name", name);
    out.write("typeIdentifier", typeIdentifier);
    out.write("byteCount", byteCount);
    out.write("isDirectory", isDirectory);
}

// Only byteCount and isDirectory may be missing. The result has not been checked until validate
// runs.
DragItem DragItem::fromJson(const JsonObjectReader& in) {
    return {.index = in.required<std::int64_t>("index"),
            .kind = in.required<Kind>("kind"),
            .name = in.required<std::string>("name"),
            .typeIdentifier = in.required<std::string>("typeIdentifier"),
            .byteCount = in.optional<std::int64_t>("byteCount"),
            .isDirectory = in.optional<bool>("isDirectory")};
}

// The began and resumed phases must carry at least one item, and every other phase must carry
// none. A single equality test covers both failures: began with no items, or another phase with
// items.
void DragSession::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(sessionIdentifier);
    const bool carriesItems = phase == Phase::began || phase == Phase::resumed;
    if (carriesItems == items.empty()) {
        fail(Code::invalidDragSession);
    }
    DragItem::validateItems(items);
}

void DragSession::toJson(JsonObjectWriter& out) const {
    out.write("sessionIdentifier", sessionIdentifier);
    out.write("phase", phase);
    out.write("items", items);
}

DragSession DragSession::fromJson(const JsonObjectReader& in) {
    return {.sessionIdentifier = in.required<std::string>("sessionIdentifier"),
            .phase = in.required<Phase>("phase"),
            .items = in.required<std::vector<DragItem>>("items")};
}

// A copied-item count may appear only on a final result and must lie between 0 and
// maximumDragItemCount. Without a count, a result that is both accepted and final is rejected, so
// an accepted final result has to report how many items were copied. Any non-final result needs no
// count.
void DragSessionResult::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(sessionIdentifier);
    const bool valid =
        copiedItemCount
            ? *copiedItemCount >= 0 && *copiedItemCount <= ProtocolLimits::maximumDragItemCount && isFinal
            : !(accepted && isFinal);
    if (!valid) {
        fail(Code::invalidDragSession);
    }
}

void DragSessionResult::toJson(JsonObjectWriter& out) const {
    out.write("sessionIdentifier", sessionIdentifier);
    out.write("accepted", accepted);
    out.write("isFinal", isFinal);
    out.write("copiedItemCount", copiedItemCount);
}

DragSessionResult DragSessionResult::fromJson(const JsonObjectReader& in) {
    return {.sessionIdentifier = in.required<std::string>("sessionIdentifier"),
            .accepted = in.required<bool>("accepted"),
            .isFinal = in.required<bool>("isFinal"),
            .copiedItemCount = in.optional<std::int64_t>("copiedItemCount")};
}

// A cancelling request must use startChunkIndex 0, so a cancel cannot also ask to resume from a
// later chunk. startChunkIndex is bounded by maximumStartChunkIndex, not by the item's real chunk
// count, because the request does not carry that count.
void DragTransferRequest::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(sessionIdentifier);
    if (itemIndex < 0 || itemIndex > maximumItemIndex || startChunkIndex < 0 ||
        startChunkIndex > maximumStartChunkIndex || (cancels && startChunkIndex != 0)) {
        fail(Code::invalidDragTransfer);
    }
}

void DragTransferRequest::toJson(JsonObjectWriter& out) const {
    out.write("sessionIdentifier", sessionIdentifier);
    out.write("itemIndex", itemIndex);
    out.write("cancels", cancels);
    out.write("startChunkIndex", startChunkIndex);
}

DragTransferRequest DragTransferRequest::fromJson(const JsonObjectReader& in) {
    return {.sessionIdentifier = in.required<std::string>("sessionIdentifier"),
            .itemIndex = in.required<std::int64_t>("itemIndex"),
            .cancels = in.required<bool>("cancels"),
            .startChunkIndex = in.required<std::int64_t>("startChunkIndex")};
}

// The sender's chunkCount must equal the count recomputed from totalByteCount, and data must be
// exactly the byte range that chunkIndex implies. For example, with chunk size C and a total of
// C+10, chunkCount must be 2, chunk 0 carries C bytes and chunk 1 carries 10. An empty item is one
// chunk of zero bytes.
void DragTransfer::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(sessionIdentifier);
    const bool valid =
        itemIndex >= 0 && itemIndex <= maximumItemIndex && totalByteCount >= 0 &&
        totalByteCount <= ProtocolLimits::maximumDragTransferByteCount &&
        chunkCount == DragTransferChunking::chunkCount(totalByteCount) && chunkIndex >= 0 &&
        chunkIndex < chunkCount &&
        data.size() ==
            static_cast<std::size_t>(DragTransferChunking::byteRange(chunkIndex, totalByteCount).count());
    if (!valid) {
        fail(Code::invalidDragTransfer);
    }
}

void DragTransfer::toJson(JsonObjectWriter& out) const {
    out.write("sessionIdentifier", sessionIdentifier);
    out.write("itemIndex", itemIndex);
    out.write("totalByteCount", totalByteCount);
    out.write("chunkIndex", chunkIndex);
    out.write("chunkCount", chunkCount);
    out.write("data", data);
}

DragTransfer DragTransfer::fromJson(const JsonObjectReader& in) {
    return {.sessionIdentifier = in.required<std::string>("sessionIdentifier"),
            .itemIndex = in.required<std::int64_t>("itemIndex"),
            .totalByteCount = in.required<std::int64_t>("totalByteCount"),
            .chunkIndex = in.required<std::int64_t>("chunkIndex"),
            .chunkCount = in.required<std::int64_t>("chunkCount"),
            .data = in.required<std::vector<std::uint8_t>>("data")};
}

// Reuses the request check on a non-cancelling request at chunk 0, so a status is held to the same
// identifier and item-index bounds. The state field is not checked here.
void DragTransferStatus::validate() const {
    DragTransferRequest{.sessionIdentifier = sessionIdentifier,
                        .itemIndex = itemIndex,
                        .cancels = false,
                        .startChunkIndex = 0}
        .validate();
}

void DragTransferStatus::toJson(JsonObjectWriter& out) const {
    out.write("sessionIdentifier", sessionIdentifier);
    out.write("itemIndex", itemIndex);
    out.write("state", state);
}

DragTransferStatus DragTransferStatus::fromJson(const JsonObjectReader& in) {
    return {.sessionIdentifier = in.required<std::string>("sessionIdentifier"),
            .itemIndex = in.required<std::int64_t>("itemIndex"),
            .state = in.required<State>("state")};
}

// Frames pair with items by position, one frame per item, so the two lists must be the same
// length. Items are checked first, so a bad item reports invalidDragItem before any frame fault is
// reported.
void DragSource::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(sessionIdentifier);
    ProtocolWireValidation::validatePeerIdentifier(displayIdentifier);
    DragItem::validateItems(items);
    if (frames.size() > static_cast<std::size_t>(ProtocolLimits::maximumDragSourceFrameCount) ||
        frames.size() != items.size() ||
        !std::all_of(frames.begin(), frames.end(), isAcceptableSourceFrame)) {
        fail(Code::invalidDragSource);
    }
}

void DragSource::toJson(JsonObjectWriter& out) const {
    out.write("sessionIdentifier", sessionIdentifier);
    out.write("displayIdentifier", displayIdentifier);
    out.write("items", items);
    out.write("frames", frames);
}

DragSource DragSource::fromJson(const JsonObjectReader& in) {
    return {.sessionIdentifier = in.required<std::string>("sessionIdentifier"),
            .displayIdentifier = in.required<std::string>("displayIdentifier"),
            .items = in.required<std::vector<DragItem>>("items"),
            .frames = in.required<std::vector<NormalizedRect>>("frames")};
}

// The retain phase needs a source session identifier, capture, handoff and cancel must not have
// one, and release accepts either.
void DragSourceRequest::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    bool valid = true;
    switch (phase) {
        case Phase::capture:
        case Phase::handoff:
        case Phase::cancel:
            valid = !sourceSessionIdentifier;
            break;
        case Phase::retain:
            valid = sourceSessionIdentifier.has_value();
            break;
        case Phase::release:
            break;
    }
    if (!valid) {
        fail(Code::invalidDragSource);
    }
    // This runs after the phase rule, so a wrongly present or missing identifier reports
    // invalidDragSource before any identifier-format error.
    if (sourceSessionIdentifier) {
        ProtocolWireValidation::validateRequestIdentifier(*sourceSessionIdentifier);
    }
}

void DragSourceRequest::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("phase", phase);
    out.write("sourceSessionIdentifier", sourceSessionIdentifier);
}

DragSourceRequest DragSourceRequest::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .phase = in.required<Phase>("phase"),
            .sourceSessionIdentifier = in.optional<std::string>("sourceSessionIdentifier")};
}

// source may be absent; when it is present, the whole DragSource is checked, including its items
// and frames.
void DragSourceResponse::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    if (source) {
        source->validate();
    }
}

void DragSourceResponse::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("source", source);
}

DragSourceResponse DragSourceResponse::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .source = in.optional<DragSource>("source")};
}

}  // namespace olvista::control_message
