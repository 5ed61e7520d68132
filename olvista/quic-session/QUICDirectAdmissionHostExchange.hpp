#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "olvista/core/Termination.hpp"
#include "olvista/quic-session/QUICDirectAdmissionRequest.hpp"
#include "olvista/quic-session/QUICDirectAdmissionResponse.hpp"
#include "olvista/quic-session/QUICDirectAdmissionTranscript.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The host's admission of one request: finds the one paired client whose secret made the request's
// handle, checks its proof, and writes the signed and authenticated answer.
class QUICDirectAdmissionHostExchange {
public:
    // A DER ECDSA P-256 signature with SHA-256 by the host identity key over the given bytes.
    using IdentitySigner = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;
    // Client identifier to pairing secret.
    using Credentials = std::map<std::string, platform::SecureBytes, std::less<>>;

    // In this order: hostMismatch for another host or role; unknownClient for an exporter that is
    // not 32 bytes, more than 64 credentials, or not exactly one matching credential; the
    // transcript's invalidRecord; invalidProof.
    QUICDirectAdmissionHostExchange(QUICDirectAdmissionRequest request, std::string_view hostIdentifier,
                                    QUICEndpointRole endpointRole, std::span<const std::uint8_t> exporter,
                                    const Credentials& credentials);

    // Each returns the whole answer record, header and body. unexpectedRecord for an answer that
    // does not fit the request; the signer's error unchanged; invalidSignature for a signature that
    // is not 1...80 bytes.
    std::vector<std::uint8_t> grant(const QUICDirectAdmissionGrant& grant,
                                    const IdentitySigner& identitySigner) const;
    std::vector<std::uint8_t> identity(const QUICDirectAdmissionIdentity& identity,
                                       const IdentitySigner& identitySigner) const;
    std::vector<std::uint8_t> refusal(const Termination& termination,
                                      const IdentitySigner& identitySigner) const;

    const QUICDirectAdmissionRequest& request() const noexcept { return request_; }
    const std::string& clientIdentifier() const noexcept { return clientIdentifier_; }
    const QUICDirectAdmissionTranscript& transcript() const noexcept { return *transcript_; }

private:
    std::vector<std::uint8_t> answer(QUICDirectAdmissionRecordKind recordKind,
                                     std::span<const std::uint8_t> fields,
                                     std::span<const std::uint8_t> digest,
                                     std::span<const std::uint8_t> message,
                                     const IdentitySigner& identitySigner) const;

    QUICDirectAdmissionRequest request_;
    std::string clientIdentifier_;
    std::optional<QUICDirectAdmissionTranscript> transcript_;
    platform::SecureBytes pairingSecret_;
};

}  // namespace olvista
