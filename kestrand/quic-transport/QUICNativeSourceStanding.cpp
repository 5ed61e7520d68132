#include "kestrand/quic-transport/QUICNativeSourceStanding.hpp"

#include <algorithm>

namespace kestrand {

namespace {

std::uint64_t cutoffAt(std::uint64_t now, std::uint64_t window) {
    return now < window ? 0 : now - window;
}

}  // namespace

std::string sourceGroupOf(const std::string& address) {
    const auto key = SourceAddressKey::of(address);
    return key.network.value_or(key.address);
}

void QUICNativeSourceStanding::prune(std::uint64_t now) {
    const auto cutoff = cutoffAt(now, windowNanoseconds);
    for (auto entry = failuresByKey_.begin(); entry != failuresByKey_.end();) {
        auto& times = entry->second;
        while (!times.empty() && times.front() < cutoff) {
            times.pop_front();
        }
        entry = times.empty() ? failuresByKey_.erase(entry) : std::next(entry);
    }
}

void QUICNativeSourceStanding::recordFailure(const Scopes& scopes, std::uint64_t now) {
    for (std::size_t index = 0; index < scopes.size(); ++index) {
        if (index == 0 || scopes[index] != scopes[index - 1]) {
            record(scopes[index], now);
        }
    }
}

void QUICNativeSourceStanding::recordPushedOut(const Scopes& scopes, std::uint64_t now) {
    const auto& address = scopes.back();
    for (std::size_t index = 0; index + 1 < scopes.size(); ++index) {
        if (scopes[index] != address && (index == 0 || scopes[index] != scopes[index - 1])) {
            record(scopes[index], now);
        }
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
    while (!times.empty() && times.front() < cutoffAt(now, windowNanoseconds)) {
        times.pop_front();
    }
    if (times.size() >= maximumCountedFailures) {
        times.pop_front();
    }
    // A clock that went back leaves the order of the list as it was.
    times.push_back(times.empty() ? now : std::max(now, times.back()));
}

void QUICNativeSourceStanding::recordAdmission(const std::string& address, std::uint64_t now) {
    const auto key = SourceAddressKey::of(address);
    remember(key.address, now);
    if (key.network) {
        remember(*key.network, now);
    }
}

void QUICNativeSourceStanding::remember(const std::string& key, std::uint64_t now) {
    if (!admittedAt_.contains(key) && admittedAt_.size() >= maximumRememberedAdmissions) {
        admittedAt_.erase(std::min_element(admittedAt_.begin(), admittedAt_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    admittedAt_[key] = now;
}

bool QUICNativeSourceStanding::wasAdmittedLately(const Scopes& scopes, std::uint64_t now) const {
    if (admittedAt_.empty()) {
        return false;
    }
    const auto lately = [&](const std::string& text) {
        const auto found = admittedAt_.find(text);
        return found != admittedAt_.end() && found->second >= cutoffAt(now, admissionMemoryNanoseconds);
    };
    // The innermost network is remembered only where it is a /64 or a link (never an IPv4 /24).
    return lately(scopes.back()) || lately(scopes[scopes.size() - 2]);
}

QUICNativeSourceStanding::Rank QUICNativeSourceStanding::rank(const Scopes& scopes, std::uint64_t now) const {
    Rank rank;
    rank.stranger = wasAdmittedLately(scopes, now) ? 0 : 1;
    for (std::size_t index = 0; index < scopes.size(); ++index) {
        const auto count = failures(scopes[index], now);
        rank.failures[index] =
            static_cast<std::uint8_t>(count > forgivenFailures ? count - forgivenFailures : 0);
    }
    return rank;
}

std::size_t QUICNativeSourceStanding::failures(const std::string& key, std::uint64_t now) const {
    const auto found = failuresByKey_.find(key);
    if (found == failuresByKey_.end()) {
        return 0;
    }
    const auto cutoff = cutoffAt(now, windowNanoseconds);
    const auto& times = found->second;
    return static_cast<std::size_t>(times.end() - std::lower_bound(times.begin(), times.end(), cutoff));
}

}  // namespace kestrand
