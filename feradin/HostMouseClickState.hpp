#pragma once

#include <cstdint>
#include <optional>

namespace feradin {

// Counts left-button clicks so that double and triple clicks reach the login screen.
struct HostMouseClickState {
    static constexpr double maximumClickDistanceSquared = 25;

    std::int64_t count = 1;
    std::optional<double> lastDownTime;
    double lastDownX = 0;
    double lastDownY = 0;

    void registerPress(double x, double y, double uptime, double doubleClickInterval,
                       std::optional<std::int64_t> clickCount) noexcept;

    bool operator==(const HostMouseClickState&) const = default;
};

}  // namespace feradin
