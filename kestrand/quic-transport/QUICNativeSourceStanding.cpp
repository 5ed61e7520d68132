#include "kestrand/quic-transport/QUICNativeSourceStanding.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrand {

namespace {

std::uint64_t cutoffAt(std::uint64_t now, std::uint64_t window) {
    return now < window ? 0 : now - window;
}

}  // namespace

double QUICNativeSourceStanding::estimate(const Count& count, std::uint64_t now) {
    const auto window = windowNanoseconds;
    if (now >= count.windowStart + 2 * window) {
        return 0;
    }
    if (now >= count.windowStart + window) {
        // The current window has become the last one.
        const double covered = 1.0 - static_cast<double>(now - count.windowStart - window) / window;
        return count.current * covered;
    }
    const double covered = 1.0 - static_cast<double>(now - std::min(now, count.windowStart)) / window;
    return count.previous * covered + count.current;
}

void QUICNativeSourceStanding::recordWaste(const Scopes& scopes, std::uint64_t now,
                                           std::uint64_t heldNanoseconds) {
    // A place is never held for less than a millisecond's worth, nor counted for more than the window.
    const auto milliseconds = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(heldNanoseconds / 1'000'000, 1, windowMilliseconds));
    for (std::size_t index = 0; index < scopes.size(); ++index) {
        if (index == 0 || scopes[index] != scopes[index - 1]) {
            mark(scopes[index], now, milliseconds);
        }
    }
}

void QUICNativeSourceStanding::mark(const std::string& key, std::uint64_t now, std::uint32_t milliseconds) {
    auto found = waste_.find(key);
    if (found == waste_.end()) {
        if (waste_.size() >= maximumWasteEntries) {
            forgetOldest(now);
        }
        found = waste_.try_emplace(key, Count{now, 0, 0, now}).first;
    }
    auto& count = found->second;
    if (now >= count.windowStart + 2 * windowNanoseconds) {
        count = Count{now, 0, 0, now};
    } else if (now >= count.windowStart + windowNanoseconds) {
        count.previous = count.current;
        count.current = 0;
        count.windowStart += windowNanoseconds;
    }
    count.current = count.current <= UINT32_MAX - milliseconds ? count.current + milliseconds : UINT32_MAX;
    count.lastMarkAt = std::max(count.lastMarkAt, now);
}

void QUICNativeSourceStanding::forgetOldest(std::uint64_t now) {
    // Those past the window first; then, since a crowd may hold the table, the eighth marked longest
    // ago, so that a full table is swept once in a while rather than at every newcomer.
    std::erase_if(waste_, [&](const auto& entry) { return estimate(entry.second, now) < 1.0; });
    if (waste_.size() < maximumWasteEntries) {
        return;
    }
    std::vector<std::uint64_t> times;
    times.reserve(waste_.size());
    for (const auto& [key, count] : waste_) {
        times.push_back(count.lastMarkAt);
    }
    const auto eighth = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 8);
    std::nth_element(times.begin(), eighth, times.end());
    const auto before = *eighth;
    std::erase_if(waste_, [&](const auto& entry) { return entry.second.lastMarkAt <= before; });
}

std::uint32_t QUICNativeSourceStanding::heldWaste(const std::string& key, std::uint64_t now) const {
    const auto found = waste_.find(key);
    if (found == waste_.end()) {
        return 0;
    }
    const auto counted = static_cast<std::uint32_t>(std::floor(estimate(found->second, now)));
    return counted > forgivenWaste ? counted - forgivenWaste : 0;
}

void QUICNativeSourceStanding::recordAdmission(const std::string& address, std::uint64_t now) {
    const auto key = SourceAddressKey::of(address);
    remember(key.address, now);
    if (key.network) {
        remember(*key.network, now);
    }
    // A client was here: what the address wasted before says nothing about it any more.
    waste_.erase(key.address);
}

void QUICNativeSourceStanding::remember(const std::string& key, std::uint64_t now) {
    if (!admittedAt_.contains(key) && admittedAt_.size() >= maximumRememberedAdmissions) {
        admittedAt_.erase(std::min_element(admittedAt_.begin(), admittedAt_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    admittedAt_[key] = now;
}

QUICNativeSourceStanding::Vouch QUICNativeSourceStanding::vouchFor(const Scopes& scopes,
                                                                   std::uint64_t now) const {
    if (admittedAt_.empty()) {
        return Vouch::none;
    }
    const auto lately = [&](const std::string& text) {
        const auto found = admittedAt_.find(text);
        return found != admittedAt_.end() && found->second >= cutoffAt(now, admissionMemoryNanoseconds);
    };
    if (lately(scopes.back())) {
        return Vouch::address;
    }
    // The innermost network is remembered only where it is a /64 or a link (never an IPv4 /24).
    return lately(scopes[scopes.size() - 2]) ? Vouch::network : Vouch::none;
}

}  // namespace kestrand
