#pragma once

#include <cstdint>
#include <optional>

#include "olvista/messages/InputEvent.hpp"

namespace kestrand {

// A token bucket over a client's input events. Releases pass free, so a held key or button can
// always be let go; magnification never passes, and a system action costs more than the bucket
// holds. Time is passed in (monotonic nanoseconds); the caller serialises access.
struct LockedInputRateLimiter {
    static constexpr double sessionCapacity = 240;
    static constexpr double sessionRefillPerNanosecond = 1.8e-7;  // 180 per second

    double capacity = sessionCapacity;
    double refillPerNanosecond = sessionRefillPerNanosecond;
    double availableTokens = sessionCapacity;
    std::optional<std::uint64_t> lastRefillNanoseconds;

    // A full bucket.
    static LockedInputRateLimiter make(double capacity, double refillPerNanosecond) {
        return {capacity, refillPerNanosecond, capacity, std::nullopt};
    }

    bool admit(const olvista::InputEvent& event, std::uint64_t now);
    // A clock that stands still or runs backwards adds nothing and does not move the refill time.
    void refill(std::uint64_t now);

    double cost(const olvista::InputEvent& event) const noexcept;

    bool operator==(const LockedInputRateLimiter&) const = default;
};

}  // namespace kestrand
