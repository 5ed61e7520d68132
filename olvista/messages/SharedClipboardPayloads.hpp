#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista {

namespace SharedClipboardTypeIdentifier {
// 1 to 128 bytes, each an ASCII letter or digit, "-" or ".".
bool isValid(std::string_view identifier) noexcept;
}  // namespace SharedClipboardTypeIdentifier

// One offered clipboard item: the types it can be delivered as, in the holder's order.
struct SharedClipboardItem {
    std::vector<std::string> types;

    // 1 to 16 distinct valid types (`invalidSharedClipboardOffer`).
    void validate() const;

    bool operator==(const SharedClipboardItem&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static SharedClipboardItem fromJson(const JsonObjectReader& in);
};

enum class SharedClipboardFetchStatus : std::uint8_t { completed, unavailable, failed };

}  // namespace olvista

namespace olvista::control_message {

struct SharedClipboardOffer {
    std::string offerIdentifier;
    std::vector<SharedClipboardItem> items;

    void validate() const;

    bool operator==(const SharedClipboardOffer&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static SharedClipboardOffer fromJson(const JsonObjectReader& in);
};

// Asks for item `itemIndex` of an offer as `typeIdentifier`. Checked alone: the offer need not be
// known.
struct SharedClipboardFetch {
    std::string requestIdentifier;
    std::string offerIdentifier;
    std::int64_t itemIndex = 0;
    std::string typeIdentifier;

    void validate() const;

    bool operator==(const SharedClipboardFetch&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static SharedClipboardFetch fromJson(const JsonObjectReader& in);
};

struct SharedClipboardFetchCancellation {
    std::string requestIdentifier;

    void validate() const;

    bool operator==(const SharedClipboardFetchCancellation&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static SharedClipboardFetchCancellation fromJson(const JsonObjectReader& in);
};

// One chunk of a fetched representation.
struct SharedClipboardTransfer {
    std::string requestIdentifier;
    std::int64_t totalByteCount = 0;
    std::int64_t chunkIndex = 0;
    std::int64_t chunkCount = 0;
    std::vector<std::uint8_t> data;

    // The request identifier rule, then the chunk shape: 1 to 268,435,456 bytes in 1 to 1,024
    // chunks (`invalidSharedClipboardTransfer`).
    void validate() const;

    bool operator==(const SharedClipboardTransfer&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static SharedClipboardTransfer fromJson(const JsonObjectReader& in);
};

struct SharedClipboardFetchResult {
    std::string requestIdentifier;
    SharedClipboardFetchStatus status = SharedClipboardFetchStatus::completed;

    void validate() const;

    bool operator==(const SharedClipboardFetchResult&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static SharedClipboardFetchResult fromJson(const JsonObjectReader& in);
};

}  // namespace olvista::control_message

namespace olvista {

template <>
struct RawValueNames<SharedClipboardFetchStatus> {
    static constexpr std::array<std::string_view, 3> names{"completed", "unavailable", "failed"};
};

OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(sharedClipboardOffer, control_message::SharedClipboardOffer);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(sharedClipboardFetch, control_message::SharedClipboardFetch);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(cancelSharedClipboardFetch,
                                          control_message::SharedClipboardFetchCancellation);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(sharedClipboardTransfer, control_message::SharedClipboardTransfer);
OLVISTA_CONTROL_MESSAGE_VALIDATED_PAYLOAD(sharedClipboardFetchResult,
                                          control_message::SharedClipboardFetchResult);

}  // namespace olvista
