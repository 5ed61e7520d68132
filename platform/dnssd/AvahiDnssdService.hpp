#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "platform/dnssd/DnssdService.hpp"

namespace platform {

// DNS-SD over the Avahi daemon. Avahi's event loop runs on the given executor (its watches and
// timeouts are Asio waits), so every callback and reply runs there by construction. Name
// collisions are resolved silently with Avahi's alternative names. Not thread-safe: use it on
// its executor only.
class AvahiDnssdService final : public DnssdService {
public:
    explicit AvahiDnssdService(asio::any_io_executor executor);
    ~AvahiDnssdService() override;

    std::int32_t registerService(const DnssdRegistrationRequest& request, Reply reply,
                                 std::unique_ptr<DnssdServiceReference>& reference) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
