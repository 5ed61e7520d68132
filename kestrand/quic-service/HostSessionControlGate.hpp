#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "olvista/core/UUID.hpp"

namespace kestrand {

// Decides which one client session controls the host: reserve, then activate. `generation` names
// the session in control; every release of the active reservation and every invalidation moves it
// to a value no reservation has carried, so holders of an older generation know they lost control.
// Each operation is one short critical section under the gate's lock.
class HostSessionControlGate {
public:
    enum class Transport { tcp, quic };

    struct Reservation {
        std::uint64_t generation = 0;
        Transport transport = Transport::quic;
        olvista::UUID identifier;
        friend bool operator==(const Reservation&, const Reservation&) = default;
    };

    HostSessionControlGate() = default;
    HostSessionControlGate(const HostSessionControlGate&) = delete;
    HostSessionControlGate& operator=(const HostSessionControlGate&) = delete;

    std::optional<Reservation> reserve(Transport transport);
    bool activate(const Reservation& reservation);
    bool isCurrent(const Reservation& reservation) const;
    void release(const Reservation& reservation);
    std::uint64_t invalidateAll();

    bool hasReservation() const;
    bool hasQUICReservation() const;
    std::uint64_t currentGeneration() const;

    // Runs `step` with the lock held when no QUIC reservation exists, so that no reservation can be
    // taken between the test and the step; answers whether it ran. `step` must not call the gate.
    bool withoutQUICReservation(const std::function<void()>& step);

private:
    bool hasQUICReservationLocked() const;

    mutable std::mutex lock_;
    std::uint64_t generation_ = 0;
    std::uint64_t nextGeneration_ = 0;
    std::optional<Reservation> reservation_;
    std::optional<Reservation> activeReservation_;
    // Never filled by this system; kept so activation and release follow one rule for both.
    std::vector<Reservation> stagedReservations_;
    bool hostControlsPointer_ = false;
};

}  // namespace kestrand
