/*
 * Reads and writes the framed TCP host advertisement through the same `host_service_record`
 * helpers as the QUIC record, carrying an encryption mode in place of an endpoint role.
 */
#include "olvista/quic-session/HostServiceRecord.hpp"

#include <utility>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"

namespace olvista {

namespace {

using Code = ServiceTextRecordError::Code;
namespace Key = ProtocolIdentifiers::Bonjour::Key;

}  // namespace

// The 63-byte limit comes from the shared `host_service_record` constant, so both record kinds cut
// names the same way.
std::string HostServiceRecord::truncatedHostName(std::string_view name) {
    return host_service_record::truncatedHostName(name, maximumHostNameByteCount);
}

HostServiceRecord::HostServiceRecord(std::string_view hostName, std::vector<std::uint16_t> protocolVersions,
                                     std::vector<std::string> codecs, std::vector<std::uint8_t> publicKey,
                                     EncryptionMode encryptionMode, bool allowsPeerToPeer,
                                     bool allowsDisplayHiding)
    : fields_(host_service_record::makeFields(hostName, std::move(protocolVersions), std::move(codecs),
                                              std::move(publicKey), allowsPeerToPeer, allowsDisplayHiding)),
      encryptionMode_(encryptionMode) {}

// The required versions and key are read first, then the encryption text. Only when the mode
// parses are the remaining fields read.
HostServiceRecord::HostServiceRecord(const ServiceTextRecord& text) {
    const std::string versions = host_service_record::requiredVersionsText(text);
    std::vector<std::uint8_t> publicKey = host_service_record::requiredPublicKey(text);
    const auto mode = encryptionModeFromRawValue(host_service_record::requiredText(text, Key::encryption));
    // An encryption value that `encryptionModeFromRawValue` does not recognise is reported as an
    // invalid value under the encryption key.
    if (!mode) {
        throw ServiceTextRecordError(Code::invalidValue, std::string(Key::encryption));
    }
    fields_ = host_service_record::readFields(text, versions, std::move(publicKey));
    encryptionMode_ = *mode;
}

ServiceTextRecord HostServiceRecord::textRecord() const {
    // The mode is written as its raw value under the encryption key, alongside the common fields.
    return host_service_record::textRecord(fields_, Key::encryption, rawValue(encryptionMode_));
}

std::string HostServiceRecord::hostIdentifier() const {
    return HostPublicIdentity::identifier(fields_.publicKey);
}

}  // namespace olvista
