/*
 * Implements the one-time admission ticket. The constructor snapshots the client's pairing secret,
 * and isCurrent re-derives validity each time it is asked, from the service authority, the
 * credential resolver and the gate reservation. admit walks a hello through field checks, a single
 * consuming step under the lock, then reserving and activating the host's control in the gate,
 * rechecking currency between every call-out. isInvalidated_ and wasConsumed_ are only ever set,
 * never cleared; invalidate() also forgets the owner and exporter and hands the reservation back
 * to the gate.
 */
#include "kestrand/quic-service/HostQUICSessionAdmission.hpp"

#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "olvista/quic-session/QUICHandshakeStateError.hpp"

namespace kestrand {
namespace {

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return platform::constantTimeEqual(a, b);
}

}  // namespace

HostQUICSessionAdmission::HostQUICSessionAdmission(QUICNativeHostSessionConfiguration configuration,
                                                   std::shared_ptr<HostSessionControlGate> controlGate,
                                                   std::shared_ptr<QUICProbeSessionLifetime> lifetime,
                                                   std::function<bool()> authorityIsCurrent)
    : configuration_(std::move(configuration)), controlGate_(std::move(controlGate)) {
    // Folds the probe lifetime into the caller's authority check, so ending the service's lifetime
    // alone makes every admission built on it stop being current.
    authorityIsCurrent_ = [lifetime = std::move(lifetime), authority = std::move(authorityIsCurrent)] {
        return lifetime->isCurrent() && authority();
    };
    const auto cancelled = [] {
        return QUICInteractiveConnectionError(QUICInteractiveConnectionError::Code::cancelled);
    };
    const auto unavailable = [] {
        return olvista::QUICHandshakeStateError(
            olvista::QUICHandshakeStateError::Code::credentialUnavailable);
    };
    // Checked before the resolver runs, so a service that has already ended looks up no secret at
    // all.
    if (!authorityIsCurrent_())
        throw cancelled();
    auto secret = configuration_.credentialResolver()(configuration_.expectedClientIdentifier());
    // A missing secret and a secret of any length other than 32 bytes are both unavailable; a
    // 16-byte secret, for example, throws here.
    if (!secret || secret->size() != pairingSecretByteCount)
        throw unavailable();
    pairingSecret_ = std::move(*secret);
    // The resolver is a call-out and the service may have ended while it ran, so authority is
    // checked again before the admission counts as made.
    if (!authorityIsCurrent_())
        throw cancelled();
    // Resolving a second time and comparing catches a secret replaced between the two lookups, so
    // the snapshot matches what the resolver answers at the end of construction.
    if (!credentialUnchanged())
        throw unavailable();
}

bool HostQUICSessionAdmission::credentialUnchanged() const {
    const auto secret = configuration_.credentialResolver()(configuration_.expectedClientIdentifier());
    return secret && *secret == pairingSecret_;
}

// Sets both flags, so it ends isCurrentApartFromCredential as well as isCurrent; the gate
// reservation stays in place for invalidate() to release.
void HostQUICSessionAdmission::markInvalidated() {
    std::lock_guard guard(lock_);
    isInvalidated_ = true;
    isInvalidatedApartFromCredential_ = true;
}

bool HostQUICSessionAdmission::isInvalidated() const {
    std::lock_guard guard(lock_);
    return isInvalidated_;
}

bool HostQUICSessionAdmission::wasConsumed() const {
    std::lock_guard guard(lock_);
    return wasConsumed_;
}

// Fails on an admission that is already invalid or consumed, so a running session's admission is
// never killed by an expiry or a listener-generation change; check and set share one hold, so they
// cannot interleave with admit's consuming step.
bool HostQUICSessionAdmission::invalidateIfUnconsumed() {
    std::lock_guard guard(lock_);
    if (isInvalidated_ || wasConsumed_)
        return false;
    isInvalidated_ = true;
    isInvalidatedApartFromCredential_ = true;
    return true;
}

// Each external condition is checked with the lock released, because the authority, resolver and
// gate are call-outs; the final read under the lock reports an invalidation another thread made
// while those calls ran.
bool HostQUICSessionAdmission::isCurrent() {
    {
        std::lock_guard guard(lock_);
        if (isInvalidated_)
            return false;
    }
    if (!authorityIsCurrent_()) {
        markInvalidated();
        return false;
    }
    // A changed or removed secret sets only isInvalidated_, so isCurrentApartFromCredential can
    // still answer true and the session can still close.
    if (!credentialUnchanged()) {
        std::lock_guard guard(lock_);
        isInvalidated_ = true;
        return false;
    }
    std::optional<HostSessionControlGate::Reservation> reservation;
    {
        std::lock_guard guard(lock_);
        reservation = reservation_;
    }
    // The gate is only asked once admit has stored a reservation; before that, a fresh admission
    // is current without one.
    if (reservation && !controlGate_->isCurrent(*reservation)) {
        markInvalidated();
        return false;
    }
    std::lock_guard guard(lock_);
    return !isInvalidated_;
}

bool HostQUICSessionAdmission::isCurrentApartFromCredential() {
    {
        std::lock_guard guard(lock_);
        if (isInvalidatedApartFromCredential_)
            return false;
    }
    if (!authorityIsCurrent_()) {
        markInvalidated();
        return false;
    }
    std::optional<HostSessionControlGate::Reservation> reservation;
    {
        std::lock_guard guard(lock_);
        reservation = reservation_;
    }
    if (reservation && !controlGate_->isCurrent(*reservation)) {
        markInvalidated();
        return false;
    }
    std::lock_guard guard(lock_);
    return !isInvalidatedApartFromCredential_;
}

// The cheap field comparisons come first; isCurrent, which calls out, runs only for a hello that
// matches the grant and carries a non-nil owner and a 32-byte exporter.
bool HostQUICSessionAdmission::admit(const olvista::QUICClientHello& hello, const olvista::UUID& owner,
                                     std::span<const std::uint8_t> exporter) {
    if (hello.purpose() != olvista::QUICHandshakePurpose::normalSession)
        return false;
    if (hello.sessionIdentifier() != configuration_.sessionIdentifier())
        return false;
    if (hello.clientIdentifier() != configuration_.expectedClientIdentifier())
        return false;
    if (hello.expectedHostIdentifier() != configuration_.binding().hostIdentifier())
        return false;
    if (!(hello.policy() == configuration_.policy()))
        return false;
    if (owner == olvista::UUID{})
        return false;
    if (exporter.size() != exporterByteCount || !isCurrent())
        return false;
    {
        // The one place two arrivals compete: exactly one consumes the admission.
        std::lock_guard guard(lock_);
        if (isInvalidated_ || wasConsumed_)
            return false;
        // Consumed stays true even if a later step fails, so no second arrival can consume the
        // admission after this one.
        wasConsumed_ = true;
        owner_ = owner;
        exporter_ = platform::SecureBytes(exporter);
    }
    const auto reservation = controlGate_->reserve(HostSessionControlGate::Transport::quic);
    if (!reservation) {
        markInvalidated();
        return false;
    }
    {
        std::unique_lock guard(lock_);
        // The lock was released between consuming and reserving; if invalidate() ran meanwhile it
        // found no reservation to release, so this path must give the new one back to the gate
        // itself.
        if (isInvalidated_ || owner_ != owner) {
            guard.unlock();
            controlGate_->release(*reservation);
            return false;
        }
        reservation_ = reservation;
    }
    // Now that reservation_ is set, isCurrent also asks the gate whether this reservation still
    // holds.
    if (!isCurrent()) {
        markInvalidated();
        return false;
    }
    if (!controlGate_->activate(*reservation)) {
        markInvalidated();
        return false;
    }
    // Activation is a call-out too, so currency is rechecked after it and a revocation during
    // activation is not missed.
    if (!isCurrent()) {
        markInvalidated();
        return false;
    }
    {
        std::lock_guard guard(lock_);
        // isAdmitted_ is set only when the same owner and reservation survived every step;
        // admittedGeneration answers nothing until then.
        if (isInvalidated_ || owner_ != owner || reservation_ != reservation)
            return false;
        isAdmitted_ = true;
    }
    return isCurrent();
}

bool HostQUICSessionAdmission::isConsumed(const olvista::UUID& owner,
                                          std::span<const std::uint8_t> exporter) const {
    std::lock_guard guard(lock_);
    // True for the consuming arrival even after the admission was invalidated, until invalidate()
    // clears the owner and exporter.
    return wasConsumed_ && owner_ == owner && exporter_ && sameBytes(exporter_->view(), exporter);
}

std::optional<std::uint64_t> HostQUICSessionAdmission::admittedGeneration(
    const olvista::UUID& owner, std::span<const std::uint8_t> exporter) const {
    std::lock_guard guard(lock_);
    if (isInvalidated_ || !isAdmitted_ || owner_ != owner || !exporter_ ||
        !sameBytes(exporter_->view(), exporter))
        return std::nullopt;
    if (!reservation_)
        return std::nullopt;
    return reservation_->generation;
}

// The reservation is taken out under the lock but released after it, which keeps this lock and the
// gate's from nesting; the exchange leaves a second call nothing to release.
void HostQUICSessionAdmission::invalidate() {
    std::optional<HostSessionControlGate::Reservation> reservation;
    {
        std::lock_guard guard(lock_);
        isInvalidated_ = true;
        isInvalidatedApartFromCredential_ = true;
        isAdmitted_ = false;
        owner_.reset();
        exporter_.reset();
        reservation = std::exchange(reservation_, std::nullopt);
    }
    if (reservation)
        controlGate_->release(*reservation);
}

}  // namespace kestrand
