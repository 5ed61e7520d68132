#pragma once

#include <cstdint>
#include <string>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICSessionPolicy.hpp"

namespace olvista {

// The host's record of a session it granted after direct admission; the client's session
// handshake must match it. A grant names no connection itself: the code that admits a session
// against it must do so only on the connection whose admission produced it.
class QUICSessionGrant {
public:
    // Stores the fields, then validate(); invalidGrant for the first broken rule.
    QUICSessionGrant(UUID identifier, UUID sessionIdentifier, std::string clientIdentifier,
                     std::uint64_t listenerGeneration, std::uint16_t port, QUICSessionPolicy policy);

    // In this order: request identifier and session identifier not all zero, a valid "bc1_" client
    // identifier, listener generation and port not 0.
    void validate() const;

    const UUID& identifier() const noexcept { return identifier_; }
    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    const std::string& clientIdentifier() const noexcept { return clientIdentifier_; }
    std::uint64_t listenerGeneration() const noexcept { return listenerGeneration_; }
    std::uint16_t port() const noexcept { return port_; }
    bool wantsDisplayHidden() const noexcept { return wantsDisplayHidden_; }
    bool wantsHostCursorHidden() const noexcept { return wantsHostCursorHidden_; }
    QUICSessionPolicy policy() const noexcept { return {wantsDisplayHidden_, wantsHostCursorHidden_}; }

    bool operator==(const QUICSessionGrant&) const = default;

private:
    UUID identifier_;
    UUID sessionIdentifier_;
    std::string clientIdentifier_;
    std::uint64_t listenerGeneration_;
    std::uint16_t port_;
    bool wantsDisplayHidden_;
    bool wantsHostCursorHidden_;
};

}  // namespace olvista
