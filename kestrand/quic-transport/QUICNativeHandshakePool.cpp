#include "kestrand/quic-transport/QUICNativeHandshakePool.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "olvista/core/TimeArithmetic.hpp"

namespace kestrand {

namespace {

using Entry = QUICNativeHandshakePool::Entry;

constexpr std::uint32_t noNetwork = std::numeric_limits<std::uint32_t>::max();
// How long a standing asked for one entry serves when a full pool chooses who gives way.
constexpr std::uint64_t rankLifetime = 250'000'000;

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
template <class A, class B>
bool givesWayBefore(const A& a, const B& b) {
    return std::make_tuple(a.patience, a.lastHeardAt, a.startedAt, a.identifier) <
           std::make_tuple(b.patience, b.lastHeardAt, b.startedAt, b.identifier);
}

struct Compared {
    int patience;
    std::uint64_t lastHeardAt;
    std::uint64_t startedAt;
    std::uint64_t identifier;
};

Compared comparedOf(const Entry& entry) {
    return {patienceOf(entry), entry.lastHeardAt, entry.startedAt, entry.identifier};
}

}  // namespace

QUICNativeHandshakePool::Admission QUICNativeHandshakePool::admit(const std::string& address,
                                                                  std::uint64_t now, const Standing& standing,
                                                                  const Hearing& hearing) {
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
        for (const auto& summary : summaries_) {
            if (held_.at(summary.identifier).entry.group == entry.group) {
                hear(summary.identifier, now, hearing);
            }
        }
        const auto victim = pushedOutOfGroup(entry, standing);
        if (!victim) {
            return admission;
        }
        admission.evicted = erase(*victim);
        admission.evictedFromGroup = true;
    } else if (isFull()) {
        auto victim = pushedOutOfFullPool(entry, now, standing);
        // The entry chosen was heard from since the last look: the others may have been too.
        if (victim && hear(*victim, now, hearing)) {
            for (std::size_t index = 0; index < summaries_.size(); ++index) {
                hear(summaries_[index].identifier, now, hearing);
            }
            victim = pushedOutOfFullPool(entry, now, standing);
        }
        if (!victim) {
            return admission;
        }
        admission.evicted = erase(*victim);
    }
    admission.admitted = entry;
    insert(std::move(entry));
    return admission;
}

bool QUICNativeHandshakePool::hear(std::uint64_t identifier, std::uint64_t now, const Hearing& hearing) {
    const auto found = held_.find(identifier);
    if (!hearing || found == held_.end()) {
        return false;
    }
    const auto heard = hearing(found->second.entry);
    if (!heard) {
        return false;
    }
    heardFrom(identifier, now, heard->requestSent);
    return true;
}

std::optional<std::uint64_t> QUICNativeHandshakePool::pushedOutOfGroup(const Entry& newcomer,
                                                                       const Standing& standing) {
    // The group's entry that stands worst gives way, or the newcomer when it stands worst itself.
    const auto newcomerRank = standing(newcomer);
    const Entry* victim = nullptr;
    Rank victimRank;
    for (const auto& [identifier, held] : held_) {
        if (held.entry.group != newcomer.group) {
            continue;
        }
        const auto rank = standing(held.entry);
        if (victim == nullptr || rank > victimRank ||
            (rank == victimRank && givesWayBefore(comparedOf(held.entry), comparedOf(*victim)))) {
            victim = &held.entry;
            victimRank = rank;
        }
    }
    if (victim == nullptr || newcomerRank > victimRank ||
        (newcomerRank == victimRank && givesWayBefore(comparedOf(newcomer), comparedOf(*victim)))) {
        return std::nullopt;
    }
    return victim->identifier;
}

std::optional<std::uint64_t> QUICNativeHandshakePool::pushedOutOfFullPool(const Entry& newcomer,
                                                                          std::uint64_t now,
                                                                          const Standing& standing) {
    using Sizes = std::array<std::uint32_t, networkLevels>;
    // The sizes of each entry's networks, with the newcomer counted in.
    std::array<std::uint32_t, networkLevels> newcomerNetworks{};
    Sizes newcomerSizes{};
    for (std::size_t level = 0; level < networkLevels; ++level) {
        const auto& networks = networks_[level];
        const auto found = networks.numbers.find(newcomer.scopes[level]);
        newcomerNetworks[level] = found == networks.numbers.end() ? noNetwork : found->second;
        newcomerSizes[level] = (found == networks.numbers.end() ? 0 : networks.sizes[found->second]) + 1;
    }
    // The entries of the largest networks, the newcomer among them or not.
    Sizes largest = newcomerSizes;
    largest_.clear();
    for (std::size_t index = 0; index < summaries_.size(); ++index) {
        const auto& summary = summaries_[index];
        Sizes sizes{};
        for (std::size_t level = 0; level < networkLevels; ++level) {
            const auto network = summary.networks[level];
            sizes[level] = networks_[level].sizes[network] + (network == newcomerNetworks[level] ? 1 : 0);
        }
        if (sizes > largest) {
            largest = sizes;
            largest_.clear();
        }
        if (sizes == largest) {
            largest_.push_back(index);
        }
    }
    // Of those, the one whose source stands worst gives way (its standing asked again when it is a
    // quarter of a second old), then the one that gives way first among equals.
    const Summary* victim = nullptr;
    for (const auto index : largest_) {
        auto& summary = summaries_[index];
        if (!summary.rankedAt || *summary.rankedAt + rankLifetime < now) {
            summary.rank = standing(held_.at(summary.identifier).entry);
            summary.rankedAt = now;
        }
        if (victim == nullptr || summary.rank > victim->rank ||
            (summary.rank == victim->rank && givesWayBefore(summary, *victim))) {
            victim = &summary;
        }
    }
    if (newcomerSizes == largest) {
        const auto rank = standing(newcomer);
        if (victim == nullptr || rank > victim->rank ||
            (rank == victim->rank && givesWayBefore(comparedOf(newcomer), *victim))) {
            return std::nullopt;
        }
    }
    return victim->identifier;
}

void QUICNativeHandshakePool::insert(Entry entry) {
    const auto identifier = entry.identifier;
    byAddress_[entry.address] = identifier;
    ++groupCounts_[entry.group];
    Summary summary;
    summary.identifier = identifier;
    summary.lastHeardAt = entry.lastHeardAt;
    summary.startedAt = entry.startedAt;
    summary.patience = patienceOf(entry);
    for (std::size_t level = 0; level < networkLevels; ++level) {
        auto& networks = networks_[level];
        auto [found, added] = networks.numbers.try_emplace(entry.scopes[level], 0);
        if (added) {
            if (networks.unused.empty()) {
                found->second = static_cast<std::uint32_t>(networks.sizes.size());
                networks.sizes.push_back(0);
            } else {
                found->second = networks.unused.back();
                networks.unused.pop_back();
            }
        }
        ++networks.sizes[found->second];
        summary.networks[level] = found->second;
    }
    held_.emplace(identifier, Held{std::move(entry), summaries_.size()});
    summaries_.push_back(summary);
}

std::optional<Entry> QUICNativeHandshakePool::erase(std::uint64_t identifier) {
    const auto found = held_.find(identifier);
    if (found == held_.end()) {
        return std::nullopt;
    }
    auto entry = std::move(found->second.entry);
    const auto index = found->second.summary;
    held_.erase(found);
    if (index + 1 != summaries_.size()) {
        summaries_[index] = summaries_.back();
        held_.at(summaries_[index].identifier).summary = index;
    }
    summaries_.pop_back();
    if (entry.finishedAt) {
        --finishedCount_;
    }
    byAddress_.erase(entry.address);
    if (const auto group = groupCounts_.find(entry.group);
        group != groupCounts_.end() && --group->second == 0) {
        groupCounts_.erase(group);
    }
    for (std::size_t level = 0; level < networkLevels; ++level) {
        auto& networks = networks_[level];
        if (const auto network = networks.numbers.find(entry.scopes[level]);
            network != networks.numbers.end() && --networks.sizes[network->second] == 0) {
            networks.unused.push_back(network->second);
            networks.numbers.erase(network);
        }
    }
    return entry;
}

bool QUICNativeHandshakePool::finishHandshake(std::uint64_t identifier, std::uint64_t now) {
    const auto found = held_.find(identifier);
    if (found == held_.end()) {
        return false;
    }
    auto& entry = found->second.entry;
    if (!entry.finishedAt) {
        ++finishedCount_;
    }
    entry.finishedAt = now;
    entry.lastHeardAt = std::max(entry.lastHeardAt, now);
    auto& summary = summaries_[found->second.summary];
    summary.lastHeardAt = entry.lastHeardAt;
    summary.patience = patienceOf(entry);
    return true;
}

void QUICNativeHandshakePool::heardFrom(std::uint64_t identifier, std::uint64_t now, bool requestSent) {
    const auto found = held_.find(identifier);
    if (found == held_.end()) {
        return;
    }
    auto& entry = found->second.entry;
    entry.lastHeardAt = std::max(entry.lastHeardAt, now);
    entry.requestSent = entry.requestSent || requestSent;
    auto& summary = summaries_[found->second.summary];
    summary.lastHeardAt = entry.lastHeardAt;
    summary.patience = patienceOf(entry);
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
    ranked.reserve(finishedCount_);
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
