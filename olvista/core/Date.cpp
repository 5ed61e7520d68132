#include "olvista/core/Date.hpp"

#include <cmath>

namespace olvista {

Date Date::fromSystemClock(std::chrono::system_clock::time_point time) noexcept {
    constexpr std::int64_t nanosecondsFrom1970To2001 = 978'307'200'000'000'000;
    const std::int64_t nanosecondsSince1970 =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    // Subtract in integers first so that only the division rounds; only an instant near the
    // clock's lower end (about 1678) could overflow, and it takes the rounding path instead.
    std::int64_t nanosecondsSince2001 = 0;
    if (__builtin_sub_overflow(nanosecondsSince1970, nanosecondsFrom1970To2001, &nanosecondsSince2001)) {
        return fromSecondsSince1970(static_cast<double>(nanosecondsSince1970) / 1e9);
    }
    return Date{static_cast<double>(nanosecondsSince2001) / 1e9};
}

std::uint64_t Date::millisecondsSince1970() const noexcept {
    const double milliseconds = secondsSince1970() * 1000.0;
    if (!std::isfinite(milliseconds) || !(milliseconds > 0) || milliseconds > largestMillisecondsSince1970) {
        return 0;
    }
    return static_cast<std::uint64_t>(milliseconds);
}

}  // namespace olvista
