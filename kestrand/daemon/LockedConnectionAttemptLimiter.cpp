#include "kestrand/daemon/LockedConnectionAttemptLimiter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace kestrand {
namespace {

struct ClassifiedSource {
    std::string key;
    std::optional<std::string> prefix;
};

ClassifiedSource classify(const std::string& source) {
    const auto percent = source.find('%');
    const std::string address = source.substr(0, percent);
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
        return {source, std::nullopt};
    }
    const auto text = [](const std::array<std::uint8_t, 16>& raw) {
        std::array<char, INET6_ADDRSTRLEN> out{};
        return inet_ntop(AF_INET6, raw.data(), out.data(), out.size()) != nullptr ? std::string(out.data())
                                                                                  : std::string();
    };
    const std::string canonical = text(bytes);
    if (canonical.empty()) {
        return {source, std::nullopt};
    }
    const bool global = (bytes[0] & 0xe0) == 0x20;
    const bool uniqueLocal = (bytes[0] & 0xfe) == 0xfc;
    const bool linkLocal = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    if (linkLocal) {
        // The same address on another link is another machine; only a link-local address has a zone.
        const std::string zone =
            percent != std::string::npos && percent + 1 < source.size() ? source.substr(percent) : "";
        return {canonical + zone, "fe80::/10" + zone};
    }
    if (global || uniqueLocal) {
        // A machine is handed (or may pick) every address of its /64.
        std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
        return {canonical, text(bytes) + "/64"};
    }
    return {canonical, std::nullopt};  // the loopback, v4-mapped and other single addresses
}

}  // namespace

std::string LockedConnectionAttemptLimiter::sourceKey(const std::string& source) {
    return classify(source).key;
}

std::optional<std::string> LockedConnectionAttemptLimiter::prefixKey(const std::string& source) {
    return classify(source).prefix;
}

void LockedConnectionAttemptLimiter::erase(Table::iterator entry) {
    prefixBySource_.erase(entry->first);
    failuresBySource_.erase(entry);
}

void LockedConnectionAttemptLimiter::prune(std::uint64_t now) {
    const std::uint64_t cutoff = now < failureWindowNanoseconds ? 0 : now - failureWindowNanoseconds;
    for (auto entry = failuresBySource_.begin(); entry != failuresBySource_.end();) {
        std::erase_if(entry->second, [cutoff](std::uint64_t time) { return time < cutoff; });
        if (entry->second.empty()) {
            erase(entry++);
        } else {
            ++entry;
        }
    }
}

LockedConnectionAttemptLimiter::Table::iterator LockedConnectionAttemptLimiter::replaceableEntry(
    const std::optional<std::string>& prefix) {
    auto chosen = failuresBySource_.end();
    for (auto entry = failuresBySource_.begin(); entry != failuresBySource_.end(); ++entry) {
        if (isBlocked(entry->second)) {
            continue;
        }
        if (prefix) {
            const auto found = prefixBySource_.find(entry->first);
            if (found == prefixBySource_.end() || found->second != *prefix) {
                continue;
            }
        }
        if (chosen == failuresBySource_.end() || entry->second.size() < chosen->second.size() ||
            (entry->second.size() == chosen->second.size() && entry->second.back() > chosen->second.back())) {
            chosen = entry;
        }
    }
    return chosen;
}

bool LockedConnectionAttemptLimiter::makeRoom(const std::optional<std::string>& prefix) {
    if (prefix) {
        const auto sharing = static_cast<std::size_t>(
            std::count_if(prefixBySource_.begin(), prefixBySource_.end(),
                          [&](const auto& tracked) { return tracked.second == *prefix; }));
        if (sharing >= maximumTrackedSourcesPerPrefix) {
            const auto replaced = replaceableEntry(prefix);
            if (replaced == failuresBySource_.end()) {
                return false;
            }
            erase(replaced);
            return true;
        }
    }
    if (failuresBySource_.size() >= maximumTrackedSources) {
        const auto replaced = replaceableEntry(std::nullopt);
        if (replaced == failuresBySource_.end()) {
            return false;
        }
        erase(replaced);
    }
    return true;
}

bool LockedConnectionAttemptLimiter::allowsAttempt(const std::string& source, std::uint64_t now) {
    prune(now);
    const auto found = failuresBySource_.find(sourceKey(source));
    return found == failuresBySource_.end() || !isBlocked(found->second);
}

void LockedConnectionAttemptLimiter::recordFailure(const std::string& source, std::uint64_t now) {
    prune(now);
    auto classified = classify(source);
    auto found = failuresBySource_.find(classified.key);
    if (found == failuresBySource_.end()) {
        if (!makeRoom(classified.prefix)) {
            return;  // every candidate is blocked: the newcomer goes untracked
        }
        if (classified.prefix) {
            prefixBySource_.emplace(classified.key, std::move(*classified.prefix));
        }
        found = failuresBySource_.emplace(std::move(classified.key), std::vector<std::uint64_t>{}).first;
    }
    auto& failures = found->second;
    if (failures.size() > blockingFailureCount - 1) {
        failures.erase(failures.begin(),
                       failures.end() - static_cast<std::ptrdiff_t>(blockingFailureCount - 1));
    }
    failures.push_back(now);
}

void LockedConnectionAttemptLimiter::reset(const std::string& source) {
    if (const auto found = failuresBySource_.find(sourceKey(source)); found != failuresBySource_.end()) {
        erase(found);
    }
}

}  // namespace kestrand
