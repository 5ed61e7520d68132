/*
 * Tracks failed connection attempts per source address in a bounded table and blocks sources with
 * too many recent failures. A second map, kept in step through erase(), records each source's
 * prefix so entries can be bounded per prefix. Every public entry point except reset first prunes
 * failures older than the window. recordFailure is the only place entries are added; when the
 * table or a prefix is full, it uses makeRoom and replaceableEntry to evict a place.
 */
#include "kestrand/daemon/LockedConnectionAttemptLimiter.hpp"

#include <algorithm>

#include "kestrand/quic-transport/SourceAddressKey.hpp"

namespace kestrand {

std::string LockedConnectionAttemptLimiter::sourceKey(const std::string& source) {
    return SourceAddressKey::of(source).address;
}

std::optional<std::string> LockedConnectionAttemptLimiter::prefixKey(const std::string& source) {
    return SourceAddressKey::of(source).network;
}

// Every removal goes through here, so prefixBySource_ never holds a source that failuresBySource_
// has dropped.
void LockedConnectionAttemptLimiter::erase(Table::iterator entry) {
    prefixBySource_.erase(entry->first);
    failuresBySource_.erase(entry);
}

void LockedConnectionAttemptLimiter::prune(std::uint64_t now) {
    // This guards against unsigned underflow early on. Example: with a 60 s window, now = 90 s
    // gives a cutoff of 30 s; a failure at exactly 30 s stays, and one at 29 s goes.
    const std::uint64_t cutoff = now < failureWindowNanoseconds ? 0 : now - failureWindowNanoseconds;
    for (auto entry = failuresBySource_.begin(); entry != failuresBySource_.end();) {
        std::erase_if(entry->second, [cutoff](std::uint64_t time) { return time < cutoff; });
        if (entry->second.empty()) {
            // Post-increment advances the iterator before erase invalidates it.
            erase(entry++);
        } else {
            ++entry;
        }
    }
}

// Callers prune first, so every entry here is non-empty and back() is valid.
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
        // A full prefix evicts only one of its own members and adds one back, so the overall count
        // is unchanged and the global cap is not checked.
        if (sharing >= maximumTrackedSourcesPerPrefix) {
            const auto replaced = replaceableEntry(prefix);
            if (replaced == failuresBySource_.end()) {
                return false;
            }
            erase(replaced);
            return true;
        }
    }
    // Example: with 256 entries and a newcomer whose prefix holds 3, the global candidates are
    // searched instead.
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
    // Pruning first means failures that have left the window no longer count toward blocking.
    return found == failuresBySource_.end() || !isBlocked(found->second);
}

void LockedConnectionAttemptLimiter::recordFailure(const std::string& source, std::uint64_t now) {
    prune(now);
    auto key = SourceAddressKey::of(source);
    auto found = failuresBySource_.find(key.address);
    if (found == failuresBySource_.end()) {
        if (!makeRoom(key.network)) {
            return;  // every candidate is blocked: the newcomer goes untracked
        }
        if (key.network) {
            // key.address is read here as an lvalue before the next line moves it, so this order
            // matters.
            prefixBySource_.emplace(key.address, std::move(*key.network));
        }
        found = failuresBySource_.emplace(std::move(key.address), std::vector<std::uint64_t>{}).first;
    }
    auto& failures = found->second;
    // This keeps only the newest 7, so the push below leaves at most 8. Example: a 9th failure
    // within the window trims to 7 and pushes again, and the source stays blocked until its oldest
    // kept failure ages out.
    if (failures.size() > blockingFailureCount - 1) {
        failures.erase(failures.begin(),
                       failures.end() - static_cast<std::ptrdiff_t>(blockingFailureCount - 1));
    }
    failures.push_back(now);
}

// Drops the source's whole record and its prefix entry. Nothing is pruned here.
void LockedConnectionAttemptLimiter::reset(const std::string& source) {
    if (const auto found = failuresBySource_.find(sourceKey(source)); found != failuresBySource_.end()) {
        erase(found);
    }
}

}  // namespace kestrand
