#include "kestrand/daemon/LockedConnectionAttemptLimiter.hpp"

#include <algorithm>

namespace kestrand {

void LockedConnectionAttemptLimiter::prune(std::uint64_t now) {
    const std::uint64_t cutoff = now < failureWindowNanoseconds ? 0 : now - failureWindowNanoseconds;
    for (auto entry = failuresBySource_.begin(); entry != failuresBySource_.end();) {
        std::erase_if(entry->second, [cutoff](std::uint64_t time) { return time < cutoff; });
        entry = entry->second.empty() ? failuresBySource_.erase(entry) : std::next(entry);
    }
}

bool LockedConnectionAttemptLimiter::allowsAttempt(const std::string& source, std::uint64_t now) {
    prune(now);
    if (failuresBySource_.empty()) {
        return true;
    }
    const auto found = failuresBySource_.find(source);
    if (found == failuresBySource_.end()) {
        return failuresBySource_.size() < maximumTrackedSources;
    }
    return found->second.size() < blockingFailureCount;
}

void LockedConnectionAttemptLimiter::recordFailure(const std::string& source, std::uint64_t now) {
    prune(now);
    auto found = failuresBySource_.find(source);
    if (found == failuresBySource_.end()) {
        if (failuresBySource_.size() >= maximumTrackedSources) {
            return;
        }
        found = failuresBySource_.emplace(source, std::vector<std::uint64_t>{}).first;
    }
    auto& failures = found->second;
    if (failures.size() > blockingFailureCount - 1) {
        failures.erase(failures.begin(),
                       failures.end() - static_cast<std::ptrdiff_t>(blockingFailureCount - 1));
    }
    failures.push_back(now);
}

void LockedConnectionAttemptLimiter::reset(const std::string& source) {
    failuresBySource_.erase(source);
}

}  // namespace kestrand
