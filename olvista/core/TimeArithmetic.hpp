#pragma once

#include <cstdint>
#include <limits>

// Arithmetic on monotonic nanosecond times shared by the session deciders.
namespace olvista::TimeArithmetic {

// A deadline: a time plus a duration, saturating at the largest 64-bit value.
constexpr std::uint64_t saturatingAdd(std::uint64_t time, std::uint64_t duration) noexcept {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(time, duration, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Whether at least `duration` has passed from `since` to `now`; a `since` in the future counts
// as not elapsed, so a clock that seems to run backwards never triggers anything.
constexpr bool hasElapsed(std::uint64_t since, std::uint64_t now, std::uint64_t duration) noexcept {
    return now >= since && now - since >= duration;
}

}  // namespace olvista::TimeArithmetic
