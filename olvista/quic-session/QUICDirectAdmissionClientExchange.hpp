#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "olvista/quic-session/QUICDirectAdmissionRequest.hpp"
#include "olvista/quic-session/QUICDirectAdmissionResponse.hpp"
#include "olvista/quic-session/QUICDirectAdmissionTranscript.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The client's admission: builds the request that proves it holds a pairing secret without naming
// itself, and checks the host's answer against that secret and the host key it paired with.
class QUICDirectAdmissionClientExchange {
public:
    // In this order: hostMismatch unless the identifier is the host key's; the transcript's
    // invalidRecord; QUICSessionAuthenticationError.invalidPairingSecret; invalidRecord for the
    // request's own rules.
    QUICDirectAdmissionClientExchange(QUICDirectAdmissionKind kind, UUID requestIdentifier,
                                      std::string clientIdentifier, platform::SecureBytes pairingSecret,
                                      std::string hostIdentifier, std::vector<std::uint8_t> hostPublicKey,
                                      QUICEndpointRole endpointRole, std::vector<std::uint8_t> clientNonce,
                                      QUICSessionPolicy policy, std::span<const std::uint8_t> exporter);

    // In this order: requestMismatch, unexpectedRecord, invalidRecord, invalidProof (the code),
    // invalidSignature (the host key's signature).
    QUICDirectAdmissionResponse response(const QUICDirectAdmissionHeader& header,
                                         std::span<const std::uint8_t> body) const;

    const QUICDirectAdmissionRequest& request() const noexcept { return request_; }
    const QUICDirectAdmissionTranscript& transcript() const noexcept { return transcript_; }

private:
    QUICDirectAdmissionTranscript transcript_;
    QUICDirectAdmissionRequest request_;
    platform::SecureBytes pairingSecret_;
    std::vector<std::uint8_t> hostPublicKey_;
};

}  // namespace olvista
