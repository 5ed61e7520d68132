#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/HostStatePayloads.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista {

// How a dragged item is cut into chunks: 262,144 bytes each, the last holding the rest. An empty
// item still has one chunk, which carries no bytes.
namespace DragTransferChunking {

inline constexpr std::int64_t chunkByteCount = 262'144;

// A half-open range of byte offsets.
struct ByteRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
    std::int64_t count() const noexcept { return upperBound - lowerBound; }
    bool operator==(const ByteRange&) const = default;
};

std::int64_t chunkCount(std::int64_t totalByteCount) noexcept;
// Empty at 0 for a chunk before the item or an empty item, empty at the end for one past it.
ByteRange byteRange(std::int64_t chunkIndex, std::int64_t totalByteCount) noexcept;

}  // namespace DragTransferChunking

}  // namespace olvista

namespace olvista::control_message {

struct DragItem {
    enum class Kind : std::uint8_t { file, text, url };

    std::int64_t index = 0;
    Kind kind = Kind::file;
    std::string name;
    std::string typeIdentifier;
    std::optional<std::int64_t> byteCount;
    std::optional<bool> isDirectory;

    // The item must sit at `expectedIndex`, be named by one path component of 1 to 255 bytes (no
    // "/", NUL, "." or ".."), be a directory only as a file, have a type of 1 to 256 bytes and at
    // most 8 GiB of contents, 32 MiB for texts and URLs (`invalidDragItem`).
    void validate(std::int64_t expectedIndex) const;
    // At most 64 items, each at its own position.
    static void validateItems(const std::vector<DragItem>& items);

    bool operator==(const DragItem&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static DragItem fromJson(const JsonObjectReader& in);
};

// A drag the client brings to the host.
struct DragSession {
    enum class Phase : std::uint8_t { began, dropped, cancelled, resumed };

    std::string sessionIdentifier;
    Phase phase = Phase::began;
    std::vector<DragItem> items;

    bool isResume() const noexcept { return phase == Phase::resumed; }

    // Beginning and resumed drags carry items, dropped and cancelled ones none
    // (`invalidDragSession`); then the items.
    void validate() const;

    bool operator==(const DragSession&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static DragSession fromJson(const JsonObjectReader& in);
};

struct DragSessionResult {
    std::string sessionIdentifier;
    bool accepted = false;
    bool isFinal = false;
    std::optional<std::int64_t> copiedItemCount;

    // A copied count of 0 to 64 comes only with a final result, and a final accepted result always
    // reports one (`invalidDragSession`).
    void validate() const;

    bool operator==(const DragSessionResult&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static DragSessionResult fromJson(const JsonObjectReader& in);
};

struct DragTransferRequest {
    // An item of 8 GiB has 32,768 chunks.
    static constexpr std::int64_t maximumStartChunkIndex = 32'767;

    std::string sessionIdentifier;
    std::int64_t itemIndex = 0;
    bool cancels = false;
    std::int64_t startChunkIndex = 0;

    bool isResume() const noexcept { return startChunkIndex > 0; }

    // The identifier rule, then item 0 to 63, start chunk 0 to 32,767 and no resume point on a
    // cancelling request (`invalidDragTransfer`).
    void validate() const;

    bool operator==(const DragTransferRequest&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static DragTransferRequest fromJson(const JsonObjectReader& in);
};

// One chunk of a dragged item.
struct DragTransfer {
    std::string sessionIdentifier;
    std::int64_t itemIndex = 0;
    std::int64_t totalByteCount = 0;
    std::int64_t chunkIndex = 0;
    std::int64_t chunkCount = 0;
    std::vector<std::uint8_t> data;

    // The identifier rule, then exactly the slice the chunking assigns to the index of an item of
    // at most 8 GiB (`invalidDragTransfer`).
    void validate() const;

    bool operator==(const DragTransfer&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static DragTransfer fromJson(const JsonObjectReader& in);
};

struct DragTransferStatus {
    enum class State : std::uint8_t { waiting, active };

    std::string sessionIdentifier;
    std::int64_t itemIndex = 0;
    State state = State::waiting;

    // The transfer request's rule on the session and item; the state takes no part.
    void validate() const;

    bool operator==(const DragTransferStatus&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static DragTransferStatus fromJson(const JsonObjectReader& in);
};

// A drag under way on the host: its items, each with a frame on the display.
struct DragSource {
    std::string sessionIdentifier;
    std::string displayIdentifier;
    std::vector<DragItem> items;
    std::vector<NormalizedRect> frames;

    bool isEmpty() const noexcept { return items.empty(); }

    // Identifier rules, the items, then one frame per item (at most 64), each inside the unit square
    // with non-zero size (`invalidDragSource`).
    void validate() const;

    bool operator==(const DragSource&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static DragSource fromJson(const JsonObjectReader& in);
};

struct DragSourceRequest {
    enum class Phase : std::uint8_t { capture, handoff, cancel, retain, release };

    std::string requestIdentifier;
    Phase phase = Phase::capture;
    std::optional<std::string> sourceSessionIdentifier;

    // Capture, handoff and cancel name no source; retain names one; release may
    // (`invalidDragSource`). A named source follows the identifier rule.
    void validate() const;

    bool operator==(const DragSourceRequest&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static DragSourceRequest fromJson(const JsonObjectReader& in);
};

struct DragSourceResponse {
    std::string requestIdentifier;
    std::optional<DragSource> source;

    void validate() const;

    bool operator==(const DragSourceResponse&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static DragSourceResponse fromJson(const JsonObjectReader& in);
};

}  // namespace olvista::control_message

namespace olvista {

template <>
struct RawValueNames<control_message::DragItem::Kind> {
    static constexpr std::array<std::string_view, 3> names{"file", "text", "url"};
};
template <>
struct RawValueNames<control_message::DragSession::Phase> {
    static constexpr std::array<std::string_view, 4> names{"began", "dropped", "cancelled", "resumed"};
};
template <>
struct RawValueNames<control_message::DragTransferStatus::State> {
    static constexpr std::array<std::string_view, 2> names{"waiting", "active"};
};
template <>
struct RawValueNames<control_message::DragSourceRequest::Phase> {
    static constexpr std::array<std::string_view, 5> names{"capture", "handoff", "cancel", "retain",
                                                           "release"};
};

OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(dragSession, control_message::DragSession);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(dragSessionResult, control_message::DragSessionResult);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(dragTransferRequest, control_message::DragTransferRequest);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(dragTransfer, control_message::DragTransfer);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(dragSourceChanged, control_message::DragSource);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(dragTransferStatus, control_message::DragTransferStatus);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(dragSourceRequest, control_message::DragSourceRequest);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(dragSourceResponse, control_message::DragSourceResponse);

}  // namespace olvista
