#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "olvista/core/ProtocolClock.hpp"
#include "olvista/quic-session/QUICEndpointRole.hpp"
#include "platform/async/Task.hpp"
#include "platform/dnssd/DnssdService.hpp"

namespace kestrand {

// At most one DNS-SD registration of the locked host's QUIC listener. Lives on the daemon's
// executor; the DNS-SD service delivers its replies there too, so no reply can reach it from
// another thread.
class HostQUICServiceAdvertisement {
public:
    struct Registration {
        std::string serviceType;
        std::string name;
        std::uint16_t port = 0;
        std::vector<std::uint8_t> textRecord;
        bool includesPeerToPeer = false;
        bool requiresPeerToPeer = false;
        // The interfaces to register on: empty for every interface; none when the host must be
        // advertised on peer-to-peer interfaces only and none of them is up.
        std::optional<std::vector<std::uint32_t>> interfaceIndexes;
        friend bool operator==(const Registration&, const Registration&) = default;
    };

    static constexpr std::uint32_t peerToPeerFlags = 0x120000;
    static constexpr std::size_t maximumTextRecordSize = 65'535;

    explicit HostQUICServiceAdvertisement(std::shared_ptr<platform::DnssdService> dnssd);
    ~HostQUICServiceAdvertisement();
    HostQUICServiceAdvertisement(const HostQUICServiceAdvertisement&) = delete;
    HostQUICServiceAdvertisement& operator=(const HostQUICServiceAdvertisement&) = delete;

    // Told true when DNS-SD confirms the registration, false when a submitted one fails.
    std::function<void(bool)> onRegistrationChange = [](bool) {};

    // Puts `wanted` in force (none withdraws): true when it is in force or was submitted, false
    // when the submission failed (lastError says why). A change always withdraws the old one first.
    bool registerService(const std::optional<Registration>& wanted);
    void registrationDidReply(std::uint32_t flags, std::int32_t error);

    const std::optional<Registration>& registration() const noexcept { return registration_; }
    std::int32_t lastError() const noexcept { return lastError_; }

private:
    std::shared_ptr<platform::DnssdService> dnssd_;
    std::optional<Registration> registration_;
    std::int32_t lastError_ = 0;
    std::unique_ptr<platform::DnssdServiceReference> service_;
    // Replies of a withdrawn registration are dropped: each submission has its own flag.
    std::shared_ptr<bool> current_;
};

// Back-off of the advertisement's retries: 0.5 s doubled per consecutive failure, 8 s from the
// fifth on; reset after every confirmed registration.
struct HostQUICServiceAdvertisementRetry {
    int attempt = 0;

    static olvista::ProtocolClock::Duration delay(int attempt);
    void reset() { attempt = 0; }
    // Starts a task that sleeps the back-off delay and then awaits `operation`, unless cancelled.
    platform::Task<void> schedule(const asio::any_io_executor& executor, const olvista::ProtocolClock& clock,
                                  std::function<asio::awaitable<void>()> operation);
};

// The service instance name: the host name, and for the locked host the host name cut at whole
// characters to fit 63 bytes with the " (Zadivi Doziro)" suffix.
std::string advertisedServiceName(const std::string& hostName, olvista::QUICEndpointRole role);

}  // namespace kestrand
