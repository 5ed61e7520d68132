#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/quic-session/QUICEndpointRole.hpp"

namespace olvista {

// A host's QUIC identity as a client keeps it: the identity key and the QUIC TLS key it serves
// with, the protocol version and the application protocol. Exists only in a valid form.
class QUICBootstrapIdentity {
public:
    // Stores the values and runs validate().
    QUICBootstrapIdentity(std::string hostIdentifier, std::vector<std::uint8_t> hostPublicKey,
                          std::vector<std::uint8_t> transportPublicKeySHA256,
                          std::uint64_t transportKeyGeneration, std::uint16_t chosenVersion,
                          std::string applicationProtocol, QUICEndpointRole endpointRole);

    // QUICHandshakeError, in this order: invalidHostIdentity unless the identifier is the 65-byte
    // key's; invalidTransportBinding for a digest that is not 32 bytes, generation 0 or another
    // application protocol than "brivon"; unsupportedVersion unless the version is 1.
    void validate() const;

    QUICEndpointRole endpointRole() const noexcept { return endpointRole_; }
    const std::string& hostIdentifier() const noexcept { return hostIdentifier_; }
    const std::vector<std::uint8_t>& hostPublicKey() const noexcept { return hostPublicKey_; }
    const std::vector<std::uint8_t>& transportPublicKeySHA256() const noexcept {
        return transportPublicKeySHA256_;
    }
    std::uint64_t transportKeyGeneration() const noexcept { return transportKeyGeneration_; }
    std::uint16_t chosenVersion() const noexcept { return chosenVersion_; }
    const std::string& applicationProtocol() const noexcept { return applicationProtocol_; }

    bool operator==(const QUICBootstrapIdentity&) const = default;

    // The seven members by field name; decoding runs validate() after the coder's own checks.
    void toJson(JsonObjectWriter& out) const;
    static QUICBootstrapIdentity fromJson(const JsonObjectReader& in);

private:
    QUICEndpointRole endpointRole_;
    std::string hostIdentifier_;
    std::vector<std::uint8_t> hostPublicKey_;
    std::vector<std::uint8_t> transportPublicKeySHA256_;
    std::uint64_t transportKeyGeneration_;
    std::uint16_t chosenVersion_;
    std::string applicationProtocol_;
};

}  // namespace olvista
