/*
 * Validates and codes the shared clipboard payloads: offers of typed items, fetches of one type of
 * one item, fetch cancellations, chunked transfers and fetch results. Unlike the handshake
 * payloads, toJson and fromJson here do not validate; each validate is a separate step.
 * Identifiers follow the request identifier rule from ProtocolWireValidation. Every other refusal
 * throws a ControlMessageValidationError whose code names the message kind.
 */
#include "olvista/messages/SharedClipboardPayloads.hpp"

#include <unordered_set>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ChunkedTransferRules.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista {
namespace {

using Code = ControlMessageValidationError::Code;

// The highest item index a fetch may name, one less than the item limit.
constexpr std::int64_t maximumItemIndex = ProtocolLimits::maximumSharedClipboardItemCount - 1;

[[noreturn]] void fail(Code code) {
    throw ControlMessageValidationError(code);
}

}  // namespace

// Accepts a nonempty identifier within the byte limit made only of ASCII letters, digits, hyphens
// and periods. For example, "public.utf8-plain-text" passes and "text/plain" fails at the slash.
// Bytes outside ASCII fall outside every range and are refused.
bool SharedClipboardTypeIdentifier::isValid(std::string_view identifier) noexcept {
    if (identifier.empty() ||
        identifier.size() >
            static_cast<std::size_t>(ProtocolLimits::maximumSharedClipboardTypeIdentifierUTF8ByteCount)) {
        return false;
    }
    for (const char c : identifier) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

void SharedClipboardItem::validate() const {
    // The count is checked first, then duplicates, then each identifier's syntax, and all three
    // report the same offer error.
    if (types.empty() ||
        types.size() > static_cast<std::size_t>(ProtocolLimits::maximumSharedClipboardTypeCount)) {
        fail(Code::invalidSharedClipboardOffer);
    }
    // The views point into types, which is not changed during the check; duplicates are exact byte
    // matches.
    std::unordered_set<std::string_view> seen;
    for (const auto& type : types) {
        if (!seen.insert(type).second) {
            fail(Code::invalidSharedClipboardOffer);
        }
    }
    for (const auto& type : types) {
        if (!SharedClipboardTypeIdentifier::isValid(type)) {
            fail(Code::invalidSharedClipboardOffer);
        }
    }
}

void SharedClipboardItem::toJson(JsonObjectWriter& out) const {
    out.write("types", types);
}

SharedClipboardItem SharedClipboardItem::fromJson(const JsonObjectReader& in) {
    return {.types = in.required<std::vector<std::string>>("types")};
}

}  // namespace olvista

namespace olvista::control_message {

void SharedClipboardOffer::validate() const {
    // The offer identifier is held to the same rule as a request identifier.
    ProtocolWireValidation::validateRequestIdentifier(offerIdentifier);
    if (items.empty() ||
        items.size() > static_cast<std::size_t>(ProtocolLimits::maximumSharedClipboardItemCount)) {
        fail(Code::invalidSharedClipboardOffer);
    }
    for (const auto& item : items) {
        item.validate();
    }
}

void SharedClipboardOffer::toJson(JsonObjectWriter& out) const {
    out.write("offerIdentifier", offerIdentifier);
    out.write("items", items);
}

SharedClipboardOffer SharedClipboardOffer::fromJson(const JsonObjectReader& in) {
    // Items are read without a count bound here, and validate applies the item limit.
    return {.offerIdentifier = in.required<std::string>("offerIdentifier"),
            .items = in.required<std::vector<SharedClipboardItem>>("items")};
}

void SharedClipboardFetch::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    ProtocolWireValidation::validateRequestIdentifier(offerIdentifier);
    // The index is checked only against the protocol limit, not against the items of any
    // particular offer.
    if (itemIndex < 0 || itemIndex > maximumItemIndex ||
        !SharedClipboardTypeIdentifier::isValid(typeIdentifier)) {
        fail(Code::invalidSharedClipboardFetch);
    }
}

void SharedClipboardFetch::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("offerIdentifier", offerIdentifier);
    out.write("itemIndex", itemIndex);
    out.write("typeIdentifier", typeIdentifier);
}

SharedClipboardFetch SharedClipboardFetch::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .offerIdentifier = in.required<std::string>("offerIdentifier"),
            .itemIndex = in.required<std::int64_t>("itemIndex"),
            .typeIdentifier = in.required<std::string>("typeIdentifier")};
}

void SharedClipboardFetchCancellation::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
}

void SharedClipboardFetchCancellation::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
}

SharedClipboardFetchCancellation SharedClipboardFetchCancellation::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier")};
}

void SharedClipboardTransfer::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    // Size, count and index consistency is left to the shared chunk rule, applied with the
    // clipboard's own byte and chunk limits.
    if (!chunked_transfer::isValidChunk(totalByteCount, chunkCount, chunkIndex, data.size(),
                                        ProtocolLimits::maximumSharedClipboardByteCount,
                                        ProtocolLimits::maximumSharedClipboardChunkCount)) {
        fail(Code::invalidSharedClipboardTransfer);
    }
}

void SharedClipboardTransfer::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("totalByteCount", totalByteCount);
    out.write("chunkIndex", chunkIndex);
    out.write("chunkCount", chunkCount);
    out.write("data", data);
}

SharedClipboardTransfer SharedClipboardTransfer::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .totalByteCount = in.required<std::int64_t>("totalByteCount"),
            .chunkIndex = in.required<std::int64_t>("chunkIndex"),
            .chunkCount = in.required<std::int64_t>("chunkCount"),
            .data = in.required<std::vector<std::uint8_t>>("data")};
}

void SharedClipboardFetchResult::validate() const {
    // Only the identifier is checked; the status is whatever the reader decoded.
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
}

void SharedClipboardFetchResult::toJson(JsonObjectWriter& out) const {
    out.write("requestIdentifier", requestIdentifier);
    out.write("status", status);
}

SharedClipboardFetchResult SharedClipboardFetchResult::fromJson(const JsonObjectReader& in) {
    return {.requestIdentifier = in.required<std::string>("requestIdentifier"),
            .status = in.required<SharedClipboardFetchStatus>("status")};
}

}  // namespace olvista::control_message
