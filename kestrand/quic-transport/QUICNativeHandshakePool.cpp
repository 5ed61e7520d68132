#include "kestrand/quic-transport/QUICNativeHandshakePool.hpp"

#include <algorithm>
#include <tuple>

#include "olvista/core/TimeArithmetic.hpp"

namespace kestrand {

namespace {

using Entry = QUICNativeHandshakePool::Entry;

std::uint64_t handshakeEndsAt(std::uint64_t start) {
    return olvista::TimeArithmetic::saturatingAdd(
        start, static_cast<std::uint64_t>(QUICNativeHandshakePool::handshakeDeadline.count()));
}

// How long an entry may keep its place, lowest first: a finished handshake whose client stays
// quiet, an unfinished one, a finished one whose client's request is in.
int patienceOf(const Entry& entry) {
    if (!entry.finishedAt) {
        return 1;
    }
    return entry.requestSent ? 2 : 0;
}

// Among equals, whether `a` gives way before `b`: the lower patience, then the one silent the
// longest, then the one begun first.
bool givesWayBefore(const Entry& a, const Entry& b) {
    return std::make_tuple(patienceOf(a), a.lastHeardAt, a.startedAt, a.identifier) <
           std::make_tuple(patienceOf(b), b.lastHeardAt, b.startedAt, b.identifier);
}

}  // namespace

bool QUICNativeHandshakePool::wouldCrowd(const std::string& address) const {
    if (byAddress_.contains(address)) {
        return false;
    }
    const auto group = groupCounts_.find(sourceGroupOf(address));
    return isFull() || (group != groupCounts_.end() && group->second >= maximumPerGroup);
}

QUICNativeHandshakePool::Admission QUICNativeHandshakePool::admit(const std::string& address,
                                                                  std::uint64_t now,
                                                                  const Standing& standing) {
    Admission admission;
    Entry entry;
    entry.identifier = ++next_;
    entry.address = address;
    entry.scopes = QUICNativeSourceStanding::scopesOf(address);
    entry.group = sourceGroupOf(address);
    entry.startedAt = now;
    entry.lastHeardAt = now;

    if (const auto own = byAddress_.find(address); own != byAddress_.end()) {
        auto replaced = erase(own->second);
        if (!replaced->finishedAt) {
            entry.startedAt = replaced->startedAt;
        }
        admission.replaced = std::move(replaced);
    } else if (const auto group = groupCounts_.find(entry.group);
               group != groupCounts_.end() && group->second >= maximumPerGroup) {
        // The group's entry that stands worst gives way, or the newcomer when it stands worst itself.
        const auto newcomerRank = standing(entry);
        const Held* victim = nullptr;
        Rank victimRank;
        for (const auto& [identifier, held] : held_) {
            if (held.entry.group != entry.group) {
                continue;
            }
            const auto rank = standing(held.entry);
            if (victim == nullptr || rank > victimRank ||
                (rank == victimRank && givesWayBefore(held.entry, victim->entry))) {
                victim = &held;
                victimRank = rank;
            }
        }
        if (victim == nullptr || newcomerRank > victimRank ||
            (newcomerRank == victimRank && givesWayBefore(entry, victim->entry))) {
            return admission;
        }
        admission.evicted = erase(victim->entry.identifier);
        admission.evictedFromGroup = true;
    } else if (isFull()) {
        const Held* victim = pushedOutOfFullPool(entry);
        if (victim == nullptr) {
            return admission;
        }
        admission.evicted = erase(victim->entry.identifier);
    }
    admission.admitted = entry;
    insert(std::move(entry));
    return admission;
}

const QUICNativeHandshakePool::Held* QUICNativeHandshakePool::pushedOutOfFullPool(const Entry& newcomer) {
    using Sizes = std::array<std::size_t, networkLevels>;
    // Sizes of each entry's networks with the newcomer counted in.
    std::array<const std::size_t*, networkLevels> newcomerCounts{};
    Sizes newcomerSizes{};
    for (std::size_t level = 0; level < networkLevels; ++level) {
        const auto found = networkCounts_[level].find(newcomer.scopes[level]);
        newcomerCounts[level] = found == networkCounts_[level].end() ? nullptr : &found->second;
        newcomerSizes[level] = (newcomerCounts[level] != nullptr ? *newcomerCounts[level] : 0) + 1;
    }
    const auto sizesOf = [&](const Held& held) {
        Sizes sizes{};
        for (std::size_t level = 0; level < networkLevels; ++level) {
            sizes[level] =
                *held.networkCounts[level] + (held.networkCounts[level] == newcomerCounts[level] ? 1 : 0);
        }
        return sizes;
    };
    // One pass: the entry that gives way first among those whose networks are the largest, and
    // among those whose networks are as large as the newcomer's and share its widest one.
    Sizes largest = newcomerSizes;
    const Held* firstOfLargest = nullptr;
    const Held* firstOfNewcomers = nullptr;
    for (const auto& [identifier, held] : held_) {
        const auto sizes = sizesOf(held);
        if (sizes > largest) {
            largest = sizes;
            firstOfLargest = &held;
        } else if (sizes == largest &&
                   (firstOfLargest == nullptr || givesWayBefore(held.entry, firstOfLargest->entry))) {
            firstOfLargest = &held;
        }
        if (sizes == newcomerSizes && held.networkCounts[0] == newcomerCounts[0] &&
            (firstOfNewcomers == nullptr || givesWayBefore(held.entry, firstOfNewcomers->entry))) {
            firstOfNewcomers = &held;
        }
    }
    if (largest != newcomerSizes) {
        return firstOfLargest;
    }
    // The newcomer's own networks are among the largest: they give way, one of their entries or the
    // newcomer itself.
    if (firstOfNewcomers == nullptr || givesWayBefore(newcomer, firstOfNewcomers->entry)) {
        return nullptr;
    }
    return firstOfNewcomers;
}

void QUICNativeHandshakePool::insert(Entry entry) {
    const auto identifier = entry.identifier;
    byAddress_[entry.address] = identifier;
    ++groupCounts_[entry.group];
    Held held{std::move(entry), {}};
    for (std::size_t level = 0; level < networkLevels; ++level) {
        auto& count = networkCounts_[level][held.entry.scopes[level]];
        ++count;
        held.networkCounts[level] = &count;
    }
    held_.emplace(identifier, std::move(held));
}

std::optional<Entry> QUICNativeHandshakePool::erase(std::uint64_t identifier) {
    const auto found = held_.find(identifier);
    if (found == held_.end()) {
        return std::nullopt;
    }
    auto entry = std::move(found->second.entry);
    held_.erase(found);
    if (entry.finishedAt) {
        --finishedCount_;
    }
    byAddress_.erase(entry.address);
    if (const auto group = groupCounts_.find(entry.group);
        group != groupCounts_.end() && --group->second == 0) {
        groupCounts_.erase(group);
    }
    for (std::size_t level = 0; level < networkLevels; ++level) {
        auto& counts = networkCounts_[level];
        if (const auto network = counts.find(entry.scopes[level]);
            network != counts.end() && --network->second == 0) {
            counts.erase(network);
        }
    }
    return entry;
}

bool QUICNativeHandshakePool::finishHandshake(std::uint64_t identifier, std::uint64_t now) {
    const auto found = held_.find(identifier);
    if (found == held_.end()) {
        return false;
    }
    if (!found->second.entry.finishedAt) {
        ++finishedCount_;
    }
    found->second.entry.finishedAt = now;
    found->second.entry.lastHeardAt = std::max(found->second.entry.lastHeardAt, now);
    return true;
}

void QUICNativeHandshakePool::heardFrom(std::uint64_t identifier, std::uint64_t now, bool requestSent) {
    if (const auto found = held_.find(identifier); found != held_.end()) {
        auto& entry = found->second.entry;
        entry.lastHeardAt = std::max(entry.lastHeardAt, now);
        entry.requestSent = entry.requestSent || requestSent;
    }
}

std::optional<Entry> QUICNativeHandshakePool::remove(std::uint64_t identifier) {
    return erase(identifier);
}

const Entry* QUICNativeHandshakePool::find(std::uint64_t identifier) const {
    const auto found = held_.find(identifier);
    return found == held_.end() ? nullptr : &found->second.entry;
}

const Entry* QUICNativeHandshakePool::findByAddress(const std::string& address) const {
    const auto found = byAddress_.find(address);
    return found == byAddress_.end() ? nullptr : find(found->second);
}

std::uint64_t QUICNativeHandshakePool::deadlineOf(const Entry& entry) {
    return entry.finishedAt ? olvista::TimeArithmetic::saturatingAdd(
                                  *entry.finishedAt, static_cast<std::uint64_t>(slotWaitLimit.count()))
                            : handshakeEndsAt(entry.startedAt);
}

std::vector<const Entry*> QUICNativeHandshakePool::waiting(const Standing& standing) const {
    struct Ranked {
        Rank rank;
        const Entry* entry;
    };
    std::vector<Ranked> ranked;
    for (const auto& [identifier, held] : held_) {
        if (held.entry.finishedAt) {
            ranked.push_back({standing(held.entry), &held.entry});
        }
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return std::make_tuple(a.rank, !a.entry->requestSent, *a.entry->finishedAt, a.entry->identifier) <
               std::make_tuple(b.rank, !b.entry->requestSent, *b.entry->finishedAt, b.entry->identifier);
    });
    std::vector<const Entry*> order;
    order.reserve(ranked.size());
    for (const auto& each : ranked) {
        order.push_back(each.entry);
    }
    return order;
}

}  // namespace kestrand
