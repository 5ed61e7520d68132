#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "olvista/quic-session/QUICEndpointRole.hpp"
#include "olvista/quic-session/QUICSessionPolicy.hpp"

namespace olvista {

// What one admission request means, bound to its TLS connection by the admission exporter. Both
// sides hash it; the request proof and every answer cover the hash.
class QUICDirectAdmissionTranscript {
public:
    // invalidRecord for an invalid client identifier, expected host identifier or nonce, a policy
    // wish in an identity request, or an exporter that is not 32 bytes.
    QUICDirectAdmissionTranscript(QUICDirectAdmissionKind kind, UUID requestIdentifier,
                                  std::string clientIdentifier, std::string expectedHostIdentifier,
                                  QUICEndpointRole endpointRole, std::vector<std::uint8_t> clientNonce,
                                  QUICSessionPolicy policy, std::span<const std::uint8_t> exporter);

    QUICDirectAdmissionKind kind() const noexcept { return kind_; }
    const UUID& requestIdentifier() const noexcept { return requestIdentifier_; }
    const std::string& clientIdentifier() const noexcept { return clientIdentifier_; }
    const std::string& expectedHostIdentifier() const noexcept { return expectedHostIdentifier_; }
    QUICEndpointRole endpointRole() const noexcept { return endpointRole_; }
    const std::vector<std::uint8_t>& clientNonce() const noexcept { return clientNonce_; }
    QUICSessionPolicy policy() const noexcept { return policy_; }
    const std::array<std::uint8_t, 32>& hash() const noexcept { return hash_; }

    bool operator==(const QUICDirectAdmissionTranscript&) const = default;

private:
    QUICDirectAdmissionKind kind_;
    UUID requestIdentifier_;
    std::string clientIdentifier_;
    std::string expectedHostIdentifier_;
    QUICEndpointRole endpointRole_;
    std::vector<std::uint8_t> clientNonce_;
    QUICSessionPolicy policy_;
    std::array<std::uint8_t, 32> hash_{};
};

}  // namespace olvista
