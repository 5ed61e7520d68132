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
    for (auto entry = failuresByKey_.begin(); entry != failuresByKey_.end();) {
        auto& times = entry->second;
        while (!times.empty() && times.front() < cutoff) {
            times.pop_front();
        }
        entry = times.empty() ? failuresByKey_.erase(entry) : std::next(entry);
    }
}

void QUICNativeSourceStanding::recordFailure(const std::string& address, const std::string& group,
                                             std::uint64_t now) {
    record(address, now);
    if (group != address) {
        record(group, now);
    }
}

void QUICNativeSourceStanding::record(const std::string& key, std::uint64_t now) {
    if (!failuresByKey_.contains(key) && failuresByKey_.size() >= maximumEntries) {
        prune(now);
        if (failuresByKey_.size() >= maximumEntries) {
            const auto forgotten = std::min_element(
                failuresByKey_.begin(), failuresByKey_.end(),
                [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
            failuresByKey_.erase(forgotten);
        }
    }
    auto& times = failuresByKey_[key];
    while (!times.empty() && times.front() < cutoffAt(now)) {
        times.pop_front();
    }
    if (times.size() >= maximumCountedFailures) {
        times.pop_front();
    }
    // A clock that went back leaves the order of the list as it was.
    times.push_back(times.empty() ? now : std::max(now, times.back()));
}

std::size_t QUICNativeSourceStanding::rank(const std::string& address, const std::string& group,
                                           std::uint64_t now) const {
    return failures(address, now) * (maximumCountedFailures + 1) + failures(group, now);
}

std::size_t QUICNativeSourceStanding::failures(const std::string& key, std::uint64_t now) const {
    const auto found = failuresByKey_.find(key);
    if (found == failuresByKey_.end()) {
        return 0;
    }
    const auto cutoff = cutoffAt(now);
    const auto& times = found->second;
    return static_cast<std::size_t>(times.end() - std::lower_bound(times.begin(), times.end(), cutoff));
}

}  // namespace kestrand
