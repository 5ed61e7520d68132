#pragma once

#include <chrono>
#include <cstdint>

namespace olvista {

// A wall-clock instant as a double count of seconds since 2001-01-01 00:00:00 UTC, the form JSON
// records carry. Signed payloads carry the same instant as whole milliseconds since 1970.
struct Date {
    // Seconds from 1970-01-01 to 2001-01-01, both 00:00:00 UTC.
    static constexpr double secondsFrom1970To2001 = 978'307'200.0;
    // The largest double below 2^63; larger millisecond counts are refused.
    static constexpr double largestMillisecondsSince1970 = 9'223'372'036'854'771'712.0;

    double secondsSince2001 = 0;

    static Date fromSecondsSince1970(double seconds) noexcept {
        return Date{seconds - secondsFrom1970To2001};
    }
    // Takes the 1970-2001 offset off in whole nanoseconds, so the offset adds no rounding.
    static Date fromSystemClock(std::chrono::system_clock::time_point time) noexcept;

    double secondsSince1970() const noexcept { return secondsSince2001 + secondsFrom1970To2001; }

    // Whole milliseconds since 1970: the seconds since 1970 (a double, as above) times 1000, with the
    // fraction dropped (truncation toward zero, never rounding up, so an instant never moves into the
    // next millisecond). A product that is not finite, not above zero, or above
    // `largestMillisecondsSince1970` gives 0. Never fails.
    std::uint64_t millisecondsSince1970() const noexcept;

    // Doubles compare by value: NaN never equals itself, and -0 equals +0.
    bool operator==(const Date&) const = default;
};

}  // namespace olvista
