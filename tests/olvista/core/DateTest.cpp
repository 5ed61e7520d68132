#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "olvista/core/Date.hpp"

namespace olvista {
namespace {

// Expected values made with python3, in doubles: int((s + 978307200.0) * 1000.0), or 0 when that
// product is not finite, not above zero or above 9223372036854771712.
TEST(DateTest, MillisecondsSince1970AreTruncatedAndZeroOutsideTheRange) {
    const std::vector<std::pair<double, std::uint64_t>> cases{
        {0.0, 978307200000u},
        {-0.0, 978307200000u},
        {725846400.125, 1704153600125u},
        {0.0009, 978307200000u},  // 0.9 ms is dropped, not rounded up
        {-978307200.0, 0u},       // 1970 itself is not above zero
        {-978307199.999, 1u},     // one millisecond later
        {-978307205.0, 0u},       // before 1970
        {9200000000000000.0, 9200000978307200000u},
        {9223371058547572.0, 9223372036854771712u},  // the largest accepted product
        {9223371058547574.0, 0u},                    // the next double goes past it
        {1e300, 0u},
        {std::numeric_limits<double>::infinity(), 0u},
        {-std::numeric_limits<double>::infinity(), 0u},
        {std::nan(""), 0u},
    };
    for (const auto& [seconds, milliseconds] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(Date{seconds}.millisecondsSince1970(), milliseconds);
    }
}

TEST(DateTest, ConvertsFromTheSystemClockAndFrom1970) {
    using namespace std::chrono;
    const system_clock::time_point reference{seconds(978307200)};
    EXPECT_EQ(Date::fromSystemClock(reference), Date{0.0});
    EXPECT_EQ(Date::fromSystemClock(reference + milliseconds(1500)), Date{1.5});
    EXPECT_EQ(Date::fromSystemClock(reference + nanoseconds(1)), Date{1e-9});
    EXPECT_EQ(Date::fromSystemClock(reference - seconds(1)), Date{-1.0});
    EXPECT_EQ(Date::fromSystemClock(system_clock::time_point{}), Date{-978307200.0});
    EXPECT_EQ(Date::fromSystemClock(system_clock::time_point::min()).millisecondsSince1970(), 0u);

    EXPECT_EQ(Date::fromSecondsSince1970(978307200.0), Date{0.0});
    EXPECT_EQ(Date{1.5}.secondsSince1970(), 978307201.5);
}

TEST(DateTest, EqualityComparesTheNumber) {
    EXPECT_EQ(Date{0.0}, Date{-0.0});
    EXPECT_NE(Date{std::nan("")}, Date{std::nan("")});
    EXPECT_NE(Date{1.0}, Date{1.0 + 1e-9});
}

}  // namespace
}  // namespace olvista
