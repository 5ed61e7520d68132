/*
 * Checks HostMouseClickState's click counting with a 0.5 second interval. A press continues the
 * count if it lies within five points and within the interval of the previous press; (13,14) after
 * (10,10) is 5 away and continues, while (16,10) is 6 away and restarts at 1. Going past the
 * interval or going back in uptime also restarts. Counts stop at 3, but a count supplied with a
 * press is taken as is.
 */
#include <gtest/gtest.h>

#include "feradin/HostMouseClickState.hpp"

namespace feradin {
namespace {

struct Press {
    double x;
    double y;
    double uptime;
    std::optional<std::int64_t> clickCount;
    std::int64_t expected;
};

TEST(HostMouseClickStateTest, CountsClicks) {
    const struct {
        const char* name;
        std::vector<Press> presses;
    } cases[] = {
        {"quick presses at one place",
         {{10, 10, 0, {}, 1}, {10, 10, 0.3, {}, 2}, {10, 10, 0.5, {}, 3}, {10, 10, 0.7, {}, 3}}},
        {"six points away starts over", {{10, 10, 0, {}, 1}, {16, 10, 0.1, {}, 1}}},
        {"five points away continues", {{10, 10, 0, {}, 1}, {13, 14, 0.1, {}, 2}}},
        {"after the interval starts over", {{10, 10, 0, {}, 1}, {10, 10, 0.51, {}, 1}}},
        {"uptime going back starts over", {{10, 10, 5, {}, 1}, {10, 10, 4.9, {}, 1}}},
        {"client count wins and is not capped", {{10, 10, 0, 7, 7}, {10, 10, 0.1, {}, 3}}},
        {"first press far from the origin", {{100, 100, 0, {}, 1}}},
    };
    for (const auto& c : cases) {
        HostMouseClickState state;
        for (const auto& press : c.presses) {
            state.registerPress(press.x, press.y, press.uptime, 0.5, press.clickCount);
            // Last down time and position are updated on every press, whether the count continued
            // or restarted.
            EXPECT_EQ(state.count, press.expected) << c.name << " at " << press.uptime;
            EXPECT_EQ(state.lastDownTime, press.uptime);
            EXPECT_EQ(state.lastDownX, press.x);
        }
    }
}

}  // namespace
}  // namespace feradin
