#include "feradin/HostMouseClickState.hpp"

#include <algorithm>

namespace feradin {

void HostMouseClickState::registerPress(double x, double y, double uptime, double doubleClickInterval,
                                        std::optional<std::int64_t> clickCount) noexcept {
    if (clickCount) {
        count = *clickCount;
    } else {
        const double dx = x - lastDownX;
        const double dy = y - lastDownY;
        const bool continues = lastDownTime && uptime >= *lastDownTime &&
                               uptime - *lastDownTime <= doubleClickInterval &&
                               dx * dx + dy * dy <= maximumClickDistanceSquared;
        count = continues ? std::min<std::int64_t>(count, 2) + 1 : 1;
    }
    lastDownTime = uptime;
    lastDownX = x;
    lastDownY = y;
}

}  // namespace feradin
