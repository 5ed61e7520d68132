/*
 * Declares the clipboard control payloads: a request that carries a direction, its cancellation
 * and its result, each tied to a request identifier, and ClipboardTransfer, one chunk of a
 * clipboard item. Each type has a validate check, field-wise equality and JSON coding. The
 * RawValueNames specialisations supply the strings for the enums, and the macros at the end tie
 * each kind name to its payload type.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista::control_message {

struct ClipboardRequest {
    enum class Direction : std::uint8_t { toHost, toClient };

    std::string requestIdentifier;
    Direction direction = Direction::toHost;

    // The request identifier rule only.
    void validate() const;

    bool operator==(const ClipboardRequest&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClipboardRequest fromJson(const JsonObjectReader& in);
};

struct ClipboardRequestCancellation {
    std::string requestIdentifier;

    void validate() const;

    bool operator==(const ClipboardRequestCancellation&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClipboardRequestCancellation fromJson(const JsonObjectReader& in);
};

struct ClipboardResult {
    enum class Status : std::uint8_t { completed, unavailable, failed };

    std::string requestIdentifier;
    Status status = Status::completed;

    void validate() const;

    bool operator==(const ClipboardResult&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClipboardResult fromJson(const JsonObjectReader& in);
};

// Shared by ClipboardTransfer and ClipboardContent, so a chunk's content type carries straight
// over into the rebuilt item.
enum class ClipboardContentType : std::uint8_t { plainText, png };

// One chunk of a clipboard item.
struct ClipboardTransfer {
    using ContentType = ClipboardContentType;

    std::string transferIdentifier;
    ContentType contentType = ContentType::plainText;
    // Size of the whole item, repeated in every chunk; the assembler rejects a later chunk whose
    // value differs from chunk 0's.
    std::int64_t totalByteCount = 0;
    // Zero-based; chunk 0 starts a new item on the receiving side.
    std::int64_t chunkIndex = 0;
    // Number of chunks in the whole item, the same in every chunk.
    std::int64_t chunkCount = 0;
    // This chunk's bytes only.
    std::vector<std::uint8_t> data;

    // The transfer identifier as a request identifier, then the chunk shape: 1 to 16,777,216 bytes
    // in 1 to 64 chunks (`invalidClipboardTransfer`).
    void validate() const;

    bool operator==(const ClipboardTransfer&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ClipboardTransfer fromJson(const JsonObjectReader& in);
};

}  // namespace olvista::control_message

namespace olvista {

template <>
struct RawValueNames<control_message::ClipboardRequest::Direction> {
    // Names are listed in enumerator order; a new enumerator needs a name here and a larger array
    // size.
    static constexpr std::array<std::string_view, 2> names{"toHost", "toClient"};
};
template <>
struct RawValueNames<control_message::ClipboardResult::Status> {
    static constexpr std::array<std::string_view, 3> names{"completed", "unavailable", "failed"};
};
template <>
struct RawValueNames<control_message::ClipboardContentType> {
    static constexpr std::array<std::string_view, 2> names{"plainText", "png"};
};

OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(clipboardRequest, control_message::ClipboardRequest);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(cancelClipboardRequest,
                                          control_message::ClipboardRequestCancellation);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(clipboardResult, control_message::ClipboardResult);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(clipboardTransfer, control_message::ClipboardTransfer);

}  // namespace olvista
