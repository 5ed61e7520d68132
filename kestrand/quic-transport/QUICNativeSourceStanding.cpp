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

void QUICNativeSourceStanding::recordFailure(const Scopes& scopes, std::uint64_t now) {
    for (std::size_t index = 0; index < scopes.size(); ++index) {
        if (index == 0 || scopes[index] != scopes[index - 1]) {
            record(scopes[index], now, false);
        }
    }
}

void QUICNativeSourceStanding::recordPushedOut(const Scopes& scopes, std::uint64_t now) {
    const auto& address = scopes.back();
    for (std::size_t index = 0; index + 1 < scopes.size(); ++index) {
        if (scopes[index] != address && (index == 0 || scopes[index] != scopes[index - 1])) {
            record(scopes[index], now, true);
        }
    }
}

void QUICNativeSourceStanding::record(const std::string& key, std::uint64_t now, bool pushedOut) {
    auto found = marksByKey_.find(key);
    if (found == marksByKey_.end()) {
        // Full: the entry whose newest mark is oldest is forgotten (those past the window first,
        // since theirs are the oldest of all).
        if (marksByKey_.size() >= maximumEntries && !byNewestMark_.empty()) {
            marksByKey_.erase(byNewestMark_.begin()->second);
            byNewestMark_.erase(byNewestMark_.begin());
        }
        found = marksByKey_.try_emplace(key).first;
    } else {
        byNewestMark_.erase({found->second.back().at, key});
    }
    auto& marks = found->second;
    while (!marks.empty() && marks.front().at < cutoffAt(now, windowNanoseconds)) {
        marks.pop_front();
    }
    if (marks.size() >= maximumCountedFailures) {
        marks.pop_front();
    }
    // A clock that went back leaves the order of the list as it was.
    marks.push_back({marks.empty() ? now : std::max(now, marks.back().at), pushedOut});
    byNewestMark_.emplace(marks.back().at, key);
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
        const auto [failures, pushedOut] = countsOf(scopes[index], now);
        const auto held = (failures > forgivenFailures ? failures - forgivenFailures : 0) + pushedOut;
        rank.failures[index] = static_cast<std::uint8_t>(std::min<std::size_t>(held, 255));
    }
    return rank;
}

std::size_t QUICNativeSourceStanding::failures(const std::string& key, std::uint64_t now) const {
    const auto [failures, pushedOut] = countsOf(key, now);
    return failures + pushedOut;
}

std::pair<std::size_t, std::size_t> QUICNativeSourceStanding::countsOf(const std::string& key,
                                                                       std::uint64_t now) const {
    const auto found = marksByKey_.find(key);
    if (found == marksByKey_.end()) {
        return {0, 0};
    }
    const auto cutoff = cutoffAt(now, windowNanoseconds);
    const auto& marks = found->second;
    const auto first = std::lower_bound(marks.begin(), marks.end(), cutoff,
                                        [](const Mark& mark, std::uint64_t at) { return mark.at < at; });
    const auto pushedOut = static_cast<std::size_t>(
        std::count_if(first, marks.end(), [](const Mark& mark) { return mark.pushedOut; }));
    return {static_cast<std::size_t>(marks.end() - first) - pushedOut, pushedOut};
}

}  // namespace kestrand
