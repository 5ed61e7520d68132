#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/quic-session/ServiceTextRecordError.hpp"

namespace olvista {

// The key/value attributes a host publishes as the TXT data of its DNS-SD service: a run of
// length-prefixed strings, each a key alone or a key, "=" and a value of any bytes. Keys are
// matched ignoring ASCII case; the first occurrence of a key wins.
class ServiceTextRecord {
public:
    static constexpr std::size_t maximumEntryByteCount = 255;

    struct Entry {
        std::string key;
        // Absent: a key-only flag. Present but empty: the key and a bare "=".
        std::optional<std::vector<std::uint8_t>> value;
        bool operator==(const Entry&) const = default;
    };

    // A record whose only entry is "txtvers" with the value "1".
    ServiceTextRecord();
    // Parses the wire form. Throws `malformed` for an entry running past the end and
    // `unsupportedVersion` unless "txtvers" is exactly "1"; unusable entries are skipped.
    explicit ServiceTextRecord(std::span<const std::uint8_t> data);

    // The advertisement of a pairing invitation: "txtvers", "invite", "host-id", then the further
    // values by key. Nothing is checked until the record is encoded.
    static ServiceTextRecord pairing(std::string_view invitationIdentifier, std::string_view hostIdentifier,
                                     const std::map<std::string, std::string>& additionalValues);

    void append(std::string key, std::string_view value);
    void append(std::string key, std::span<const std::uint8_t> value);
    void append(std::string key);

    bool contains(std::string_view key) const;
    // The value of the first entry with the key; nothing for a missing key or a key-only entry.
    std::optional<std::vector<std::uint8_t>> data(std::string_view key) const;
    // The same value as text; nothing as well when it is not UTF-8.
    std::optional<std::string> string(std::string_view key) const;

    // Throws `invalidKey`, `duplicateKey` or `entryTooLong` for the first bad entry.
    std::vector<std::uint8_t> encoded() const;

    const std::vector<Entry>& entries() const noexcept { return entries_; }

    bool operator==(const ServiceTextRecord&) const = default;

private:
    struct Empty {};
    explicit ServiceTextRecord(Empty) {}
    const Entry* find(std::string_view key) const;

    std::vector<Entry> entries_;
};

}  // namespace olvista
