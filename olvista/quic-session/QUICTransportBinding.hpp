#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "olvista/quic-session/QUICEndpointRole.hpp"

namespace olvista {

// The host's transport identity: its identity key and the QUIC TLS key and listener it serves
// from. The host sends it in its hello; the client holds the one it trusts and compares.
class QUICTransportBinding {
public:
    // Throws QUICHandshakeError: invalidHostIdentity for an identifier that is not the one of the
    // 65-byte key, invalidTransportBinding for a digest of another length or a zero generation.
    QUICTransportBinding(std::string hostIdentifier, std::vector<std::uint8_t> hostPublicKey,
                         std::vector<std::uint8_t> transportPublicKeySHA256,
                         std::uint64_t transportKeyGeneration, std::uint64_t listenerGeneration,
                         QUICEndpointRole endpointRole);

    QUICEndpointRole endpointRole() const noexcept { return endpointRole_; }
    const std::string& hostIdentifier() const noexcept { return hostIdentifier_; }
    const std::vector<std::uint8_t>& hostPublicKey() const noexcept { return hostPublicKey_; }
    const std::vector<std::uint8_t>& transportPublicKeySHA256() const noexcept {
        return transportPublicKeySHA256_;
    }
    std::uint64_t transportKeyGeneration() const noexcept { return transportKeyGeneration_; }
    std::uint64_t listenerGeneration() const noexcept { return listenerGeneration_; }

    bool operator==(const QUICTransportBinding&) const = default;

private:
    QUICEndpointRole endpointRole_;
    std::string hostIdentifier_;
    std::vector<std::uint8_t> hostPublicKey_;
    std::vector<std::uint8_t> transportPublicKeySHA256_;
    std::uint64_t transportKeyGeneration_;
    std::uint64_t listenerGeneration_;
};

}  // namespace olvista
