#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/EncryptionMode.hpp"
#include "olvista/quic-session/HostServiceRecordCoding.hpp"
#include "olvista/quic-session/ServiceTextRecord.hpp"

namespace olvista {

// A host as its framed (TCP) service advertisement presents it, with the record protection the
// service uses.
class HostServiceRecord {
public:
    static constexpr std::size_t maximumHostNameByteCount = host_service_record::maximumHostNameByteCount;

    // The longest prefix of whole characters (grapheme clusters) of at most 63 UTF-8 bytes.
    static std::string truncatedHostName(std::string_view name);

    // Never fails: the name is cut to 63 bytes of whole characters, the versions sorted highest first.
    HostServiceRecord(std::string_view hostName, std::vector<std::uint16_t> protocolVersions,
                      std::vector<std::string> codecs, std::vector<std::uint8_t> publicKey,
                      EncryptionMode encryptionMode, bool allowsPeerToPeer, bool allowsDisplayHiding);
    // Reads a discovered record. Throws `ServiceTextRecordError` or the `ProtocolNegotiationError`
    // of the version list.
    explicit HostServiceRecord(const ServiceTextRecord& text);

    // Throws the `ProtocolNegotiationError` of the version list.
    ServiceTextRecord textRecord() const;

    const std::optional<std::string>& hostName() const noexcept { return fields_.hostName; }
    const std::vector<std::uint16_t>& protocolVersions() const noexcept { return fields_.protocolVersions; }
    const std::vector<std::string>& codecs() const noexcept { return fields_.codecs; }
    const std::vector<std::uint8_t>& publicKey() const noexcept { return fields_.publicKey; }
    EncryptionMode encryptionMode() const noexcept { return encryptionMode_; }
    bool allowsPeerToPeer() const noexcept { return fields_.allowsPeerToPeer; }
    bool allowsDisplayHiding() const noexcept { return fields_.allowsDisplayHiding; }
    // The "bh1_" identifier of the public key.
    std::string hostIdentifier() const;

    bool operator==(const HostServiceRecord&) const = default;

private:
    host_service_record::CommonFields fields_;
    EncryptionMode encryptionMode_ = EncryptionMode::chaChaPoly;
};

}  // namespace olvista
