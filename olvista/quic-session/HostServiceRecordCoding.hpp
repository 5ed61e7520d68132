#pragma once

// What the QUIC and the framed host service records share: the fields both carry, their text
// form and how each is read back. The two records differ only in the one value that says which
// service answers (the endpoint role or the encryption mode).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/quic-session/ServiceTextRecord.hpp"

namespace olvista::host_service_record {

struct CommonFields {
    std::optional<std::string> hostName;
    std::vector<std::uint16_t> protocolVersions;
    std::vector<std::string> codecs;
    std::vector<std::uint8_t> publicKey;
    bool allowsPeerToPeer = false;
    bool allowsDisplayHiding = false;

    bool operator==(const CommonFields&) const = default;
};

inline constexpr std::size_t maximumHostNameByteCount = 63;

// The longest prefix of whole grapheme clusters that fits in `maximumByteCount` UTF-8 bytes.
std::string truncatedHostName(std::string_view name, std::size_t maximumByteCount);

// Fields as a caller gives them: the name cut to size, the versions highest first.
CommonFields makeFields(std::string_view hostName, std::vector<std::uint16_t> protocolVersions,
                        std::vector<std::string> codecs, std::vector<std::uint8_t> publicKey,
                        bool allowsPeerToPeer, bool allowsDisplayHiding);

// "txtvers", "protovers", "host", "codecs", "pk", then the service's own key and value, then the
// flags. Throws the `ProtocolNegotiationError` of the version list.
ServiceTextRecord textRecord(const CommonFields& fields, std::string_view serviceKey,
                             std::string_view serviceValue);

// The "protovers" text and the "pk" bytes, in that order of checks.
std::string requiredVersionsText(const ServiceTextRecord& text);
std::vector<std::uint8_t> requiredPublicKey(const ServiceTextRecord& text);
// The service's own value as text, or `missingValue(key)`.
std::string requiredText(const ServiceTextRecord& text, std::string_view key);
// The rest, once the service's own value was read.
CommonFields readFields(const ServiceTextRecord& text, const std::string& versionsText,
                        std::vector<std::uint8_t> publicKey);

}  // namespace olvista::host_service_record
