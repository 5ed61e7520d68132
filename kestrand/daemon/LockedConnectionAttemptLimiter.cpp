#include "kestrand/daemon/LockedConnectionAttemptLimiter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace kestrand {

std::string LockedConnectionAttemptLimiter::sourceKey(const std::string& source) {
    const auto zone = source.find('%');
    const std::string address = source.substr(0, zone);
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
        return source;
    }
    // Only unicast ranges where a machine is handed (or may pick) a whole /64: global unicast
    // 2000::/3, unique local fc00::/7 and link-local fe80::/10. The loopback, v4-mapped and other
    // special forms are single addresses.
    const bool global = (bytes[0] & 0xe0) == 0x20;
    const bool uniqueLocal = (bytes[0] & 0xfe) == 0xfc;
    const bool linkLocal = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    if (!global && !uniqueLocal && !linkLocal) {
        return source;
    }
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET6, bytes.data(), text.data(), text.size()) == nullptr) {
        return source;
    }
    std::string key = std::string(text.data()) + "/64";
    if (linkLocal && zone != std::string::npos) {
        key += source.substr(zone);  // the same prefix on another link is another network
    }
    return key;
}

void LockedConnectionAttemptLimiter::prune(std::uint64_t now) {
    const std::uint64_t cutoff = now < failureWindowNanoseconds ? 0 : now - failureWindowNanoseconds;
    for (auto entry = failuresBySource_.begin(); entry != failuresBySource_.end();) {
        std::erase_if(entry->second, [cutoff](std::uint64_t time) { return time < cutoff; });
        entry = entry->second.empty() ? failuresBySource_.erase(entry) : std::next(entry);
    }
}

std::map<std::string, std::vector<std::uint64_t>>::iterator
LockedConnectionAttemptLimiter::replaceableEntry() {
    auto oldest = failuresBySource_.end();
    for (auto entry = failuresBySource_.begin(); entry != failuresBySource_.end(); ++entry) {
        if (isBlocked(entry->second)) {
            continue;
        }
        if (oldest == failuresBySource_.end() || entry->second.back() < oldest->second.back()) {
            oldest = entry;
        }
    }
    return oldest;
}

bool LockedConnectionAttemptLimiter::allowsAttempt(const std::string& source, std::uint64_t now) {
    prune(now);
    if (failuresBySource_.empty()) {
        return true;
    }
    const auto found = failuresBySource_.find(sourceKey(source));
    if (found != failuresBySource_.end()) {
        return !isBlocked(found->second);
    }
    return failuresBySource_.size() < maximumTrackedSources || replaceableEntry() != failuresBySource_.end();
}

void LockedConnectionAttemptLimiter::recordFailure(const std::string& source, std::uint64_t now) {
    prune(now);
    const std::string key = sourceKey(source);
    auto found = failuresBySource_.find(key);
    if (found == failuresBySource_.end()) {
        if (failuresBySource_.size() >= maximumTrackedSources) {
            const auto replaced = replaceableEntry();
            if (replaced == failuresBySource_.end()) {
                return;  // every tracked source is blocked: keep them all
            }
            failuresBySource_.erase(replaced);
        }
        found = failuresBySource_.emplace(key, std::vector<std::uint64_t>{}).first;
    }
    auto& failures = found->second;
    if (failures.size() > blockingFailureCount - 1) {
        failures.erase(failures.begin(),
                       failures.end() - static_cast<std::ptrdiff_t>(blockingFailureCount - 1));
    }
    failures.push_back(now);
}

void LockedConnectionAttemptLimiter::reset(const std::string& source) {
    failuresBySource_.erase(sourceKey(source));
}

}  // namespace kestrand
