#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kestrand/quic-transport/QUICNativeSlotArbiter.hpp"

namespace platform {
class QuicConnection;
}

namespace kestrand {

class QUICNativeConnection;

// An accepted connection as the listener's slot arbiter sees it: what its QUIC transport took in and
// measured, and how far its direct admission has come. Holds neither alive.
class QUICNativeConnectionPeer final : public QUICNativeSlotArbiter::Peer {
public:
    QUICNativeConnectionPeer(const std::shared_ptr<QUICNativeConnection>& connection,
                             const std::shared_ptr<platform::QuicConnection>& transport);

    std::string sourceAddress() const override { return address_; }
    bool addressIsProven() const override { return proven_; }
    std::optional<std::chrono::nanoseconds> retryRoundTrip() const override { return retryRoundTrip_; }
    bool requestArrived() const override;
    std::chrono::nanoseconds roundTrip() const override;
    AdmissionState admission() const override;
    bool isEnding() const override;
    void end(QUICNativeTransportError::Code code) override;

private:
    std::weak_ptr<QUICNativeConnection> connection_;
    std::weak_ptr<platform::QuicConnection> transport_;
    std::string address_;
    bool proven_;
    std::optional<std::chrono::nanoseconds> retryRoundTrip_;
};

}  // namespace kestrand
