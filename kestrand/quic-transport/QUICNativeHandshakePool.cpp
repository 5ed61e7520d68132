#include "kestrand/quic-transport/QUICNativeHandshakePool.hpp"

#include <algorithm>
#include <tuple>

#include "olvista/core/TimeArithmetic.hpp"

namespace kestrand {

namespace {

std::uint64_t handshakeEndsAt(std::uint64_t start) {
    return olvista::TimeArithmetic::saturatingAdd(
        start, static_cast<std::uint64_t>(QUICNativeHandshakePool::handshakeDeadline.count()));
}

// Which of two entries gives way first: the one that stands worse; among equals an unfinished
// handshake before a finished one (that client is already waiting for its slot), then the one begun
// first.
struct Candidate {
    const QUICNativeHandshakePool::Entry* entry = nullptr;
    std::size_t rank = 0;

    bool givesWayBefore(const Candidate& other) const {
        if (rank != other.rank) {
            return rank > other.rank;
        }
        return std::make_tuple(entry->finishedAt.has_value(), entry->startedAt, entry->identifier) <
               std::make_tuple(other.entry->finishedAt.has_value(), other.entry->startedAt,
                               other.entry->identifier);
    }
};

}  // namespace

QUICNativeHandshakePool::Admission QUICNativeHandshakePool::admit(const std::string& address,
                                                                  const std::string& group, std::uint64_t now,
                                                                  const Standing& standing) {
    Admission admission;
    Entry entry{++next_, address, group, now, std::nullopt};
    std::erase_if(startsOfPushedOut_,
                  [now](const auto& pushedOut) { return handshakeEndsAt(pushedOut.second) <= now; });
    // Kept until the newcomer is in: one that is refused keeps its address's start for next time.
    if (const auto pushedOut = startsOfPushedOut_.find(address); pushedOut != startsOfPushedOut_.end()) {
        entry.startedAt = pushedOut->second;
    }
    const auto own = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const auto& held) { return held.second.address == address; });
    if (own != entries_.end()) {
        entry.startedAt = own->second.startedAt;
        admission.replaced = own->second;
        entries_.erase(own);
    } else {
        // The entry that gives way: the worst of the newcomer's group when that is full, else the
        // worst of the pool when that is.
        const auto worstOf = [&](bool inGroupOnly) {
            Candidate worst;
            std::size_t count = 0;
            for (const auto& [identifier, held] : entries_) {
                if (inGroupOnly && held.group != group) {
                    continue;
                }
                ++count;
                const Candidate candidate{&held, standing(held)};
                if (worst.entry == nullptr || candidate.givesWayBefore(worst)) {
                    worst = candidate;
                }
            }
            return std::make_pair(worst, count);
        };
        auto [victim, inGroup] = worstOf(true);
        if (inGroup < maximumPerGroup) {
            victim = entries_.size() >= capacity ? worstOf(false).first : Candidate{};
        }
        if (victim.entry != nullptr) {
            if (victim.rank < standing(entry)) {
                return admission;  // everyone there stands better than the newcomer
            }
            admission.evicted = *victim.entry;
            entries_.erase(victim.entry->identifier);
        }
    }
    startsOfPushedOut_.erase(address);
    if (admission.evicted) {
        rememberStart(*admission.evicted);
    }
    entries_.emplace(entry.identifier, entry);
    admission.admitted = entry;
    return admission;
}

void QUICNativeHandshakePool::rememberStart(const Entry& entry) {
    if (entry.finishedAt) {
        return;  // its handshake was done: it was waiting for a slot, through no fault of its own
    }
    // Bounded like the pool: past that, the earliest start is forgotten.
    if (startsOfPushedOut_.size() >= capacity * maximumPerGroup &&
        !startsOfPushedOut_.contains(entry.address)) {
        startsOfPushedOut_.erase(
            std::min_element(startsOfPushedOut_.begin(), startsOfPushedOut_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    startsOfPushedOut_[entry.address] = entry.startedAt;
}

bool QUICNativeHandshakePool::finishHandshake(std::uint64_t identifier, std::uint64_t now) {
    const auto found = entries_.find(identifier);
    if (found == entries_.end()) {
        return false;
    }
    found->second.finishedAt = now;
    return true;
}

std::optional<QUICNativeHandshakePool::Entry> QUICNativeHandshakePool::remove(std::uint64_t identifier) {
    const auto found = entries_.find(identifier);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    auto entry = std::move(found->second);
    entries_.erase(found);
    return entry;
}

const QUICNativeHandshakePool::Entry* QUICNativeHandshakePool::find(std::uint64_t identifier) const {
    const auto found = entries_.find(identifier);
    return found == entries_.end() ? nullptr : &found->second;
}

std::uint64_t QUICNativeHandshakePool::deadlineOf(const Entry& entry) {
    return entry.finishedAt ? olvista::TimeArithmetic::saturatingAdd(
                                  *entry.finishedAt, static_cast<std::uint64_t>(slotWaitLimit.count()))
                            : handshakeEndsAt(entry.startedAt);
}

std::vector<QUICNativeHandshakePool::Entry> QUICNativeHandshakePool::waiting(
    const Standing& standing, const SentRequest& sentRequest) const {
    struct Ranked {
        std::size_t rank;
        bool quiet;
        Entry entry;
    };
    std::vector<Ranked> ranked;
    for (const auto& [identifier, entry] : entries_) {
        if (entry.finishedAt) {
            ranked.push_back({standing(entry), !(sentRequest && sentRequest(entry)), entry});
        }
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return std::make_tuple(a.rank, a.quiet, *a.entry.finishedAt, a.entry.identifier) <
               std::make_tuple(b.rank, b.quiet, *b.entry.finishedAt, b.entry.identifier);
    });
    std::vector<Entry> order;
    order.reserve(ranked.size());
    for (auto& each : ranked) {
        order.push_back(std::move(each.entry));
    }
    return order;
}

}  // namespace kestrand
