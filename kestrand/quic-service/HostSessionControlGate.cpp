/*
 * Serializes control of the host to one client session at a time. reserve creates a pending
 * reservation with a fresh generation and a random identifier, activate promotes it, and release
 * or invalidateAll clear it and move the generation on. All state sits behind lock_, which each
 * public method takes once; hasQUICReservationLocked expects the caller to hold it already. Calls
 * must follow the order reserve, activate, release: reserve refuses while anything is pending or
 * active, and activate refuses a reservation that is neither pending nor staged.
 */
#include "kestrand/quic-service/HostSessionControlGate.hpp"

#include <algorithm>
#include <array>

#include "platform/crypto/SecureRandom.hpp"

namespace kestrand {
namespace {

// Fills a UUID from secure random bytes, then sets the version nibble in byte 6 to 4 and the top
// two bits of byte 8 to the variant, so the result is a well-formed random UUID.
olvista::UUID randomIdentifier() {
    std::array<std::uint8_t, olvista::UUID::byteCount> bytes{};
    platform::SecureRandom::fillBytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return olvista::UUID::fromBytes(bytes);
}

}  // namespace

std::optional<HostSessionControlGate::Reservation> HostSessionControlGate::reserve(Transport transport) {
    std::lock_guard guard(lock_);
    // Only one reservation may exist at a time, pending or active; a second caller gets nullopt
    // and is not queued.
    if (reservation_ || activeReservation_)
        return std::nullopt;
    // nextGeneration_ only grows, so each reservation carries a generation that no earlier one
    // had. For example, reserve gets 1, then activate and release move it to 2, and the next
    // reserve gets 3.
    ++nextGeneration_;
    reservation_ = Reservation{nextGeneration_, transport, randomIdentifier()};
    return reservation_;
}

bool HostSessionControlGate::activate(const Reservation& reservation) {
    std::lock_guard guard(lock_);
    if (activeReservation_)
        return false;
    // Matching compares the whole value (generation, transport and identifier), so a stale copy
    // from an earlier reserve never matches.
    const bool pending = reservation_ && *reservation_ == reservation;
    // Staged reservations are considered only while no reservation is pending.
    const bool staged = !reservation_ && std::find(stagedReservations_.begin(), stagedReservations_.end(),
                                                   reservation) != stagedReservations_.end();
    if (!pending && !staged)
        return false;
    // Activation drops every other candidate. Only now does the published generation become the
    // reservation's, so currentGeneration keeps answering the old value until the session is
    // actually active.
    reservation_.reset();
    stagedReservations_.clear();
    activeReservation_ = reservation;
    generation_ = reservation.generation;
    hostControlsPointer_ = false;
    return true;
}

bool HostSessionControlGate::isCurrent(const Reservation& reservation) const {
    std::lock_guard guard(lock_);
    return (reservation_ && *reservation_ == reservation) ||
           (activeReservation_ && *activeReservation_ == reservation);
}

void HostSessionControlGate::release(const Reservation& reservation) {
    std::lock_guard guard(lock_);
    // Staged copies are dropped whatever else matches. A pending match is dropped without touching
    // generation_, because it never became current.
    std::erase(stagedReservations_, reservation);
    if (reservation_ && *reservation_ == reservation) {
        reservation_.reset();
        return;
    }
    if (activeReservation_ && *activeReservation_ == reservation) {
        // Releasing the active session moves generation_ to a fresh value, so anyone comparing
        // against the old generation sees that control was lost.
        generation_ = ++nextGeneration_;
        activeReservation_.reset();
        hostControlsPointer_ = false;
    }
}

std::uint64_t HostSessionControlGate::invalidateAll() {
    std::lock_guard guard(lock_);
    // Drops every reservation and returns the new generation, which no reservation holds.
    generation_ = ++nextGeneration_;
    reservation_.reset();
    activeReservation_.reset();
    stagedReservations_.clear();
    hostControlsPointer_ = false;
    return generation_;
}

bool HostSessionControlGate::hasReservation() const {
    std::lock_guard guard(lock_);
    return reservation_ || activeReservation_;
}

// The caller must hold lock_. This exists so that withoutQUICReservation can test without locking
// the non-recursive mutex a second time.
bool HostSessionControlGate::hasQUICReservationLocked() const {
    return (reservation_ && reservation_->transport == Transport::quic) ||
           (activeReservation_ && activeReservation_->transport == Transport::quic);
}

bool HostSessionControlGate::hasQUICReservation() const {
    std::lock_guard guard(lock_);
    return hasQUICReservationLocked();
}

std::uint64_t HostSessionControlGate::currentGeneration() const {
    std::lock_guard guard(lock_);
    return generation_;
}

bool HostSessionControlGate::withoutQUICReservation(const std::function<void()>& step) {
    std::lock_guard guard(lock_);
    if (hasQUICReservationLocked())
        return false;
    // step runs while lock_ is held, so a reserve that races with it blocks until step returns.
    step();
    return true;
}

}  // namespace kestrand
