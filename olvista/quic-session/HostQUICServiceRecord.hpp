#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/quic-session/HostServiceRecordCoding.hpp"
#include "olvista/quic-session/QUICEndpointRole.hpp"
#include "olvista/quic-session/ServiceTextRecord.hpp"

namespace olvista {

// A host as its QUIC service advertisement presents it, with the kind of endpoint that answers.
class HostQUICServiceRecord {
public:
    // Never fails: the name is cut to 63 bytes of whole characters, the versions sorted highest first.
    HostQUICServiceRecord(std::string_view hostName, std::vector<std::uint16_t> protocolVersions,
                          std::vector<std::string> codecs, std::vector<std::uint8_t> publicKey,
                          QUICEndpointRole endpointRole, bool allowsPeerToPeer, bool allowsDisplayHiding);
    // Reads a discovered record. Throws `ServiceTextRecordError` (a pairing advertisement is
    // `invalidKey("invite")`) or the `ProtocolNegotiationError` of the version list.
    explicit HostQUICServiceRecord(const ServiceTextRecord& text);

    // Throws the `ProtocolNegotiationError` of the version list.
    ServiceTextRecord textRecord() const;

    const std::optional<std::string>& hostName() const noexcept { return fields_.hostName; }
    const std::vector<std::uint16_t>& protocolVersions() const noexcept { return fields_.protocolVersions; }
    const std::vector<std::string>& codecs() const noexcept { return fields_.codecs; }
    const std::vector<std::uint8_t>& publicKey() const noexcept { return fields_.publicKey; }
    QUICEndpointRole endpointRole() const noexcept { return endpointRole_; }
    bool allowsPeerToPeer() const noexcept { return fields_.allowsPeerToPeer; }
    bool allowsDisplayHiding() const noexcept { return fields_.allowsDisplayHiding; }
    // The "bh1_" identifier of the public key.
    std::string hostIdentifier() const;

    bool operator==(const HostQUICServiceRecord&) const = default;

private:
    host_service_record::CommonFields fields_;
    QUICEndpointRole endpointRole_ = QUICEndpointRole::lockedAccess;
};

}  // namespace olvista
