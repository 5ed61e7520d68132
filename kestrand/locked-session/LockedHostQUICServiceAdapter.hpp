#pragma once

#include <memory>

#include "kestrand/locked-session/AuthenticatedQUICSessionTransport.hpp"
#include "kestrand/locked-session/LockedHostQUICServing.hpp"
#include "kestrand/quic-service/LockedHostQUICService.hpp"

namespace kestrand {

// The network service's QUIC service over the host's direct QUIC service: the network service's
// callbacks are installed as the QUIC service's, and each session the QUIC service hands over
// reaches the network service as its session transport, with the session's feature transfer
// adapter (which refuses every transfer, as the locked host grants no transfer feature) and
// media connection.
class LockedHostQUICServiceAdapter final : public LockedHostQUICServing {
public:
    // `dependencies` carries everything but the callbacks, which this adapter sets.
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
