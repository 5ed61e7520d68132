#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/quic-transport/QUICNativeSessionPreparation.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/framed/HostCapabilities.hpp"
#include "olvista/quic-session/QUICHostHandshake.hpp"
#include "olvista/quic-session/QUICSessionPolicy.hpp"
#include "olvista/quic-session/QUICTransportBinding.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace kestrand {

// How the host describes one granted session: which session and generation, which client may
// complete it, what the host offers (codecs, features), the policy that was granted, and how to
// reach the client's pairing secret and the host identity key. Built once per grant and validated
// on construction, so every grant holds an offer a client can be handshaken with; turned into the
// session's host handshake once the client's interactive stream has arrived on a connection.
// An immutable value; the functions may be called from any task.
class QUICNativeHostSessionConfiguration {
public:
    // The client's current pairing secret, or nothing when it is not (or no longer) paired.
    using CredentialResolver = std::function<std::optional<platform::SecureBytes>(const std::string&)>;
    using IdentitySigner = olvista::QUICHostHandshake::IdentitySigner;
    using HostNonceGenerator = olvista::QUICHostHandshake::HostNonceGenerator;

    static constexpr std::size_t pairingSecretByteCount = 32;

    // Throws QUICHandshakeStateError(invalidConfiguration) for the all-zero session, generation 0,
    // no video codec or an invalid client identity; the wire check's ProtocolWireValidationError for
    // a codec list it refuses; ProtocolNegotiationError for a feature offer that is not well formed
    // and canonical (the list is stored as given, never reordered).
    QUICNativeHostSessionConfiguration(olvista::UUID sessionIdentifier, std::uint64_t generation,
                                       olvista::QUICTransportBinding binding,
                                       std::string expectedClientIdentifier,
                                       olvista::HostCapabilities capabilities,
                                       std::vector<std::string> supportedFeatures,
                                       olvista::QUICSessionPolicy policy,
                                       CredentialResolver credentialResolver, IdentitySigner identitySigner,
                                       HostNonceGenerator hostNonceGenerator);

    // The same configuration offering "quic-direct-admission" exactly once, in canonical order;
    // validated again.
    QUICNativeHostSessionConfiguration requiringDirectAdmission() const;

    // The session's host handshake for a connection's session exporter, with the client's secret
    // pinned as it is now. Throws QUICHandshakeStateError(credentialUnavailable) when the client has
    // no 32-byte secret or it changes while the handshake is built; the handshake's own errors.
    QUICNativeSessionPreparation makePreparation(const platform::SecureBytes& exporter) const;

    // The nonce of a fresh challenge: the host nonce generator the QUIC service installs.
    static std::vector<std::uint8_t> makeHostNonce();

    // The features the host handshake offers: the configured ones and both datagram features, each
    // once, in canonical order.
    static std::vector<std::string> offeredFeatures(const std::vector<std::string>& supportedFeatures);

    const olvista::UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    std::uint64_t generation() const noexcept { return generation_; }
    const olvista::QUICTransportBinding& binding() const noexcept { return binding_; }
    const std::string& expectedClientIdentifier() const noexcept { return expectedClientIdentifier_; }
    const olvista::HostCapabilities& capabilities() const noexcept { return capabilities_; }
    const std::vector<std::string>& supportedFeatures() const noexcept { return supportedFeatures_; }
    const olvista::QUICSessionPolicy& policy() const noexcept { return policy_; }
    const CredentialResolver& credentialResolver() const noexcept { return credentialResolver_; }
    const IdentitySigner& identitySigner() const noexcept { return identitySigner_; }
    const HostNonceGenerator& hostNonceGenerator() const noexcept { return hostNonceGenerator_; }

private:
    olvista::UUID sessionIdentifier_;
    std::uint64_t generation_;
    olvista::QUICTransportBinding binding_;
    std::string expectedClientIdentifier_;
    olvista::HostCapabilities capabilities_;
    std::vector<std::string> supportedFeatures_;
    olvista::QUICSessionPolicy policy_;
    CredentialResolver credentialResolver_;
    IdentitySigner identitySigner_;
    HostNonceGenerator hostNonceGenerator_;
};

}  // namespace kestrand
