/*
 * Reads and writes the QUIC host advertisement. It shares the common field handling of
 * `host_service_record` and adds the endpoint role, which is written as a decimal number and read
 * back through `parseRole`.
 */
#include "olvista/quic-session/HostQUICServiceRecord.hpp"

#include <utility>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"

namespace olvista {

namespace {

using Code = ServiceTextRecordError::Code;
namespace Key = ProtocolIdentifiers::Bonjour::Key;

// An unsigned 8-bit decimal: digits, leading zeros and one leading "+" allowed.
std::optional<QUICEndpointRole> parseRole(std::string_view text) {
    // Only one leading "+" is stripped, so "++1" fails on the second "+".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(digit - '0');
        // Checking after every digit keeps the value small, so long inputs cannot overflow:
        // "0000001" parses as 1, while "256" stops at the last digit.
        if (value > 255) {
            return std::nullopt;
        }
    }
    // Only 1 and 2 name a role: "+002" gives `lockedAccess`, and any other value in range, such as
    // 0 or 3, is refused.
    if (value == 1) {
        return QUICEndpointRole::desktop;
    }
    if (value == 2) {
        return QUICEndpointRole::lockedAccess;
    }
    return std::nullopt;
}

}  // namespace

// The role is stored as given; only the shared fields pass through `makeFields`.
HostQUICServiceRecord::HostQUICServiceRecord(std::string_view hostName,
                                             std::vector<std::uint16_t> protocolVersions,
                                             std::vector<std::string> codecs,
                                             std::vector<std::uint8_t> publicKey,
                                             QUICEndpointRole endpointRole, bool allowsPeerToPeer,
                                             bool allowsDisplayHiding)
    : fields_(host_service_record::makeFields(hostName, std::move(protocolVersions), std::move(codecs),
                                              std::move(publicKey), allowsPeerToPeer, allowsDisplayHiding)),
      endpointRole_(endpointRole) {}

HostQUICServiceRecord::HostQUICServiceRecord(const ServiceTextRecord& text) {
    // A record with an invitation advertises pairing, not the host.
    if (text.contains(Key::invitation)) {
        // The invitation check comes before any other field is read, so a pairing record fails
        // with `invalidKey` even when its other fields are also bad.
        throw ServiceTextRecordError(Code::invalidKey, std::string(Key::invitation));
    }
    const std::string versions = host_service_record::requiredVersionsText(text);
    std::vector<std::uint8_t> publicKey = host_service_record::requiredPublicKey(text);
    // The versions and the key are read before the role, and `readFields` runs only after the role
    // has parsed.
    const auto role = parseRole(host_service_record::requiredText(text, Key::endpointRole));
    if (!role) {
        throw ServiceTextRecordError(Code::invalidValue, std::string(Key::endpointRole));
    }
    fields_ = host_service_record::readFields(text, versions, std::move(publicKey));
    endpointRole_ = *role;
}

ServiceTextRecord HostQUICServiceRecord::textRecord() const {
    // The role is written as the decimal form of its underlying enum value.
    return host_service_record::textRecord(fields_, Key::endpointRole,
                                           std::to_string(static_cast<unsigned>(endpointRole_)));
}

// The identifier depends only on the public key, so two records with the same key share it
// whatever their names.
std::string HostQUICServiceRecord::hostIdentifier() const {
    return HostPublicIdentity::identifier(fields_.publicKey);
}

}  // namespace olvista
