#pragma once

#include "kestrand/daemon/LockedHostNetworkService.hpp"

namespace kestrand {

// Stands in while this build has no QUIC service: starting reports, through the failure handler
// (and so in the status's last error), that remote access is not available; nothing listens.
class UnavailableNetworkService final : public LockedHostNetworkService {
public:
    static constexpr const char* unavailableText =
        "Remote access over QUIC is not available in this build of Brivon.";

    explicit UnavailableNetworkService(Configuration configuration)
        : configuration_(std::move(configuration)) {}

    static LockedHostNetworkServiceFactory factory() {
        return [](Configuration configuration) {
            return std::make_shared<UnavailableNetworkService>(std::move(configuration));
        };
    }

    asio::awaitable<void> start() override;
    asio::awaitable<void> stop(bool allowsRetry, std::optional<olvista::Termination> termination) override;
    asio::awaitable<void> revokeClients(std::set<std::string> clientIdentifiers) override;
    asio::awaitable<void> endSession(std::string diagnostic, olvista::TerminationCode code,
                                     olvista::RetryDisposition retryDisposition) override;
    asio::awaitable<void> submitStreamConfiguration(std::vector<std::uint8_t> json) override;
    asio::awaitable<void> submitVideoFrame(std::vector<std::uint8_t> frame,
                                           std::uint64_t presentationTimestamp, bool isKeyframe) override;
    bool hasSession() const override { return false; }
    bool hasAuthenticatedSession() const override { return false; }
    bool isListening() const override { return false; }
    bool hasControlReservation() const override { return false; }

private:
    Configuration configuration_;
    bool isRunning_ = false;
};

// The QUIC identity commands while this build has no identity store: both fail with a clear text.
class UnavailableQUICIdentityStore final : public LockedHostQUICIdentityStore {
public:
    static constexpr const char* unavailableText =
        "The QUIC identity is not available in this build of Brivon.";
    asio::awaitable<void> rotate() override;
    asio::awaitable<void> reset() override;
};

}  // namespace kestrand
