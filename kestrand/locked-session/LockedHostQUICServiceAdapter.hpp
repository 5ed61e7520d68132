#pragma once

#include <memory>

#include "kestrand/locked-session/AuthenticatedQUICSessionTransport.hpp"
#include "kestrand/locked-session/LockedHostQUICServing.hpp"
#include "kestrand/quic-service/HostPeerSession.hpp"
#include "kestrand/quic-service/LockedHostQUICService.hpp"

namespace kestrand {

// A peer session of the session layer that, once authenticated, hands out the session transport
// of its generation (built with `AuthenticatedQUICSessionTransportBuilder`).
class AuthenticatedHostPeerSession : public HostPeerSession {
public:
    virtual AuthenticatedQUICSessionTransport authenticatedTransport(std::uint64_t generation) = 0;
};

// The network service's QUIC service over the host's direct QUIC service: the network service's
// callbacks are installed as the QUIC service's, and an authenticated peer session reaches the
// network service as its session transport.
class LockedHostQUICServiceAdapter final : public LockedHostQUICServing {
public:
    // `dependencies` carries everything but the five callbacks, which this adapter sets.
    static std::shared_ptr<LockedHostQUICServiceAdapter> make(
        LockedHostQUICService::Dependencies dependencies, Callbacks callbacks);

    asio::awaitable<void> start() override;
    asio::awaitable<void> stop() override;
    void setAdvertisesService(bool advertises) override { service_->advertisesService = advertises; }
    void updateAdvertisement() override { service_->updateAdvertisement(); }
    void renewIdentityIfNeeded() override { service_->renewIdentityIfNeeded(); }
    std::optional<std::uint16_t> directPort() const override { return service_->directPort(); }
    bool hasSessionService() const override { return service_->sessionService() != nullptr; }
    asio::awaitable<void> revoke(std::set<std::string> clientIdentifiers,
                                 olvista::Termination termination) override;

    const std::shared_ptr<LockedHostQUICService>& service() const noexcept { return service_; }

private:
    explicit LockedHostQUICServiceAdapter(std::shared_ptr<LockedHostQUICService> service)
        : service_(std::move(service)) {}

    std::shared_ptr<LockedHostQUICService> service_;
};

}  // namespace kestrand
