#include "kestrand/quic-transport/QUICNativeSourceStanding.hpp"

#include <algorithm>

#include "kestrand/quic-transport/SourceAddressKey.hpp"

namespace kestrand {

namespace {

std::uint64_t cutoffAt(std::uint64_t now) {
    return now < QUICNativeSourceStanding::windowNanoseconds
               ? 0
               : now - QUICNativeSourceStanding::windowNanoseconds;
}

}  // namespace

std::string sourceGroupOf(const std::string& address) {
    return SourceAddressKey::of(address).network.value_or(address);
}

void QUICNativeSourceStanding::prune(std::uint64_t now) {
    const auto cutoff = cutoffAt(now);
    for (auto entry = failuresByGroup_.begin(); entry != failuresByGroup_.end();) {
        auto& times = entry->second;
        while (!times.empty() && times.front() < cutoff) {
            times.pop_front();
        }
        entry = times.empty() ? failuresByGroup_.erase(entry) : std::next(entry);
    }
}

void QUICNativeSourceStanding::recordFailure(const std::string& group, std::uint64_t now) {
    if (!failuresByGroup_.contains(group) && failuresByGroup_.size() >= maximumGroups) {
        prune(now);
        if (failuresByGroup_.size() >= maximumGroups) {
            const auto forgotten = std::min_element(
                failuresByGroup_.begin(), failuresByGroup_.end(),
                [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
            failuresByGroup_.erase(forgotten);
        }
    }
    auto& times = failuresByGroup_[group];
    while (!times.empty() && times.front() < cutoffAt(now)) {
        times.pop_front();
    }
    if (times.size() >= maximumCountedFailures) {
        times.pop_front();
    }
    // A clock that went back leaves the order of the list as it was.
    times.push_back(times.empty() ? now : std::max(now, times.back()));
}

std::size_t QUICNativeSourceStanding::failures(const std::string& group, std::uint64_t now) const {
    const auto found = failuresByGroup_.find(group);
    if (found == failuresByGroup_.end()) {
        return 0;
    }
    const auto cutoff = cutoffAt(now);
    const auto& times = found->second;
    return static_cast<std::size_t>(times.end() - std::lower_bound(times.begin(), times.end(), cutoff));
}

}  // namespace kestrand
