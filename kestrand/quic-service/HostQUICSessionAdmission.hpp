#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/quic-service/HostSessionControlGate.hpp"
#include "kestrand/quic-transport/QUICNativeHostSessionConfiguration.hpp"
#include "kestrand/quic-transport/QUICProbeSessionLifetime.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICClientHello.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace kestrand {

// The one-time ticket of a grant: ties the granted session to the client's pairing secret as it
// was at the grant, lets exactly one arrival (an owner token and its connection's exporter)
// consume it, and takes the host's control through the gate. Once anything about it stops being
// true (authority, credential, gate reservation) it is dead for good. Its lock is never held
// while calling out, so it never nests with the gate's lock.
class HostQUICSessionAdmission {
public:
    static constexpr std::size_t pairingSecretByteCount = 32;
    static constexpr std::size_t exporterByteCount = 32;

    // Throws QUICInteractiveConnectionError(cancelled) when the service is not current, and
    // QUICHandshakeStateError(credentialUnavailable) when the client has no 32-byte secret or it
    // changes while the admission is made.
    HostQUICSessionAdmission(QUICNativeHostSessionConfiguration configuration,
                             std::shared_ptr<HostSessionControlGate> controlGate,
                             std::shared_ptr<QUICProbeSessionLifetime> lifetime,
                             std::function<bool()> authorityIsCurrent);

    // The grant's host session configuration.
    const QUICNativeHostSessionConfiguration& configuration() const noexcept { return configuration_; }

    bool isCurrent();
    // Whether the admission still stands when the client's credential is left out: the service and
    // the control reservation are current and nothing but a changed or removed secret ended it. A
    // session whose client was just unpaired still stands this way, so it can send the close that
    // tells the client to pair again.
    bool isCurrentApartFromCredential();
    bool admit(const olvista::QUICClientHello& hello, const olvista::UUID& owner,
               std::span<const std::uint8_t> exporter);
    bool isConsumed(const olvista::UUID& owner, std::span<const std::uint8_t> exporter) const;
    std::optional<std::uint64_t> admittedGeneration(const olvista::UUID& owner,
                                                    std::span<const std::uint8_t> exporter) const;
    void invalidate();

    // The grant bookkeeping's view of the flags, each read or changed in one hold of the lock.
    bool isInvalidated() const;
    bool wasConsumed() const;
    // Sets `isInvalidated` only (the reservation stays until `invalidate()`).
    void markInvalidated();
    // Marks a fresh, unconsumed admission invalid; answers whether it did.
    bool invalidateIfUnconsumed();

private:
    bool credentialUnchanged() const;

    QUICNativeHostSessionConfiguration configuration_;
    std::shared_ptr<HostSessionControlGate> controlGate_;
    std::function<bool()> authorityIsCurrent_;
    platform::SecureBytes pairingSecret_;

    mutable std::mutex lock_;
    bool isInvalidated_ = false;
    // Set with `isInvalidated_` by every cause but a changed secret.
    bool isInvalidatedApartFromCredential_ = false;
    bool wasConsumed_ = false;
    bool isAdmitted_ = false;
    std::optional<olvista::UUID> owner_;
    std::optional<platform::SecureBytes> exporter_;
    std::optional<HostSessionControlGate::Reservation> reservation_;
};

}  // namespace kestrand
