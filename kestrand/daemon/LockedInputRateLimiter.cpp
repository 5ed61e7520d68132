/*
 * Applies token-bucket admission to a client's input events. Magnification is always refused and
 * releases always pass without a charge. Any other event triggers a refill for the elapsed time
 * and is then charged a cost that depends on its type.
 */
#include "kestrand/daemon/LockedInputRateLimiter.hpp"

#include <algorithm>

namespace kestrand {

double LockedInputRateLimiter::cost(const olvista::InputEvent& event) const noexcept {
    using Type = olvista::InputEvent::Type;
    switch (event.type()) {
        case Type::mouseMove:
            return 0.25;
        case Type::scroll:
            return 0.5;
        case Type::mouseButton:
        case Type::key:
            return 1;
        case Type::systemAction:
        case Type::magnify:
            break;
    }
    // System actions and magnification cost one more than the capacity. A refill never lifts the
    // tokens above the capacity, so these events can never be paid for.
    return capacity + 1;
}

void LockedInputRateLimiter::refill(std::uint64_t now) {
    // The first refill only records the time, and the bucket keeps the tokens it already holds.
    if (!lastRefillNanoseconds) {
        lastRefillNanoseconds = now;
        return;
    }
    if (*lastRefillNanoseconds >= now) {
        return;
    }
    const double elapsed = static_cast<double>(now - *lastRefillNanoseconds);
    // At the default rate of 1.8e-7 per nanosecond, 10 ms (1e7 ns) adds 1.8 tokens, capped at
    // `capacity`.
    availableTokens = std::min(capacity, availableTokens + refillPerNanosecond * elapsed);
    lastRefillNanoseconds = now;
}

bool LockedInputRateLimiter::admit(const olvista::InputEvent& event, std::uint64_t now) {
    if (event.type() == olvista::InputEvent::Type::magnify) {
        return false;
    }
    // Releases return before `refill`, so they neither spend tokens nor move the refill time.
    if (event.releasesInputState()) {
        return true;
    }
    refill(now);
    const double price = cost(event);
    if (availableTokens >= price) {
        availableTokens -= price;
        return true;
    }
    return false;
}

}  // namespace kestrand
