#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "olvista/quic-session/QUICEndpointRole.hpp"
#include "olvista/quic-session/QUICSessionPolicy.hpp"

namespace olvista {

// The client's admission request, the first record on a new connection. The client never names
// itself: the handle lets the host find it among its paired clients.
class QUICDirectAdmissionRequest {
public:
    static constexpr std::size_t handleByteCount = 32;
    static constexpr std::size_t proofByteCount = 32;
    static constexpr std::size_t maximumHostIdentifierByteCount = 64;

    // invalidRecord for any broken field rule.
    QUICDirectAdmissionRequest(QUICDirectAdmissionKind kind, UUID requestIdentifier,
                               std::vector<std::uint8_t> clientHandle, std::string expectedHostIdentifier,
                               QUICEndpointRole endpointRole, std::vector<std::uint8_t> clientNonce,
                               QUICSessionPolicy policy, std::vector<std::uint8_t> clientRequestProof);

    // Parses a received request: unexpectedRecord for a header that is not a request kind (checked
    // first), invalidRecord for everything else.
    static QUICDirectAdmissionRequest decode(const QUICDirectAdmissionHeader& header,
                                             std::span<const std::uint8_t> body);

    // The whole record, header then body.
    std::vector<std::uint8_t> encoded() const;

    QUICDirectAdmissionKind kind() const noexcept { return kind_; }
    const UUID& requestIdentifier() const noexcept { return requestIdentifier_; }
    const std::vector<std::uint8_t>& clientHandle() const noexcept { return clientHandle_; }
    const std::string& expectedHostIdentifier() const noexcept { return expectedHostIdentifier_; }
    QUICEndpointRole endpointRole() const noexcept { return endpointRole_; }
    const std::vector<std::uint8_t>& clientNonce() const noexcept { return clientNonce_; }
    QUICSessionPolicy policy() const noexcept { return policy_; }
    const std::vector<std::uint8_t>& clientRequestProof() const noexcept { return clientRequestProof_; }

    bool operator==(const QUICDirectAdmissionRequest&) const = default;

private:
    QUICDirectAdmissionKind kind_;
    UUID requestIdentifier_;
    std::vector<std::uint8_t> clientHandle_;
    std::string expectedHostIdentifier_;
    QUICEndpointRole endpointRole_;
    std::vector<std::uint8_t> clientNonce_;
    QUICSessionPolicy policy_;
    std::vector<std::uint8_t> clientRequestProof_;
};

// The admission form of a host identifier: 5...64 UTF-8 bytes starting with "bh1_". The client
// checks the full identifier against the host key itself.
bool isAdmissionHostIdentifier(std::string_view identifier) noexcept;

}  // namespace olvista
