#include "kestrand/quic-transport/QUICNativeHandshakePool.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "olvista/core/TimeArithmetic.hpp"

namespace kestrand {

namespace {

using Entry = QUICNativeHandshakePool::Entry;

std::uint64_t after(std::uint64_t time, std::chrono::nanoseconds span) {
    return olvista::TimeArithmetic::saturatingAdd(time, static_cast<std::uint64_t>(span.count()));
}

}  // namespace

std::uint64_t Entry::allowanceEndsAt() const {
    const auto end = after(admittedAt, allowance);
    return finishedAt ? std::min(end, after(*finishedAt, QUICNativeHandshakePool::requestGrace)) : end;
}

std::chrono::nanoseconds QUICNativeHandshakePool::allowanceFor(
    std::optional<std::chrono::nanoseconds> retryRoundTrip) {
    if (!retryRoundTrip) {
        return handshakeAllowance;
    }
    const auto shown = std::min(*retryRoundTrip, std::chrono::nanoseconds(handshakeAllowance));
    return std::min(shown + shown / 4 + std::chrono::milliseconds(100),
                    std::chrono::nanoseconds(handshakeAllowance));
}

std::uint64_t Entry::deadline() const {
    switch (shown) {
        case QUICNativeHandshakePool::Shown::handshaking:
            return after(admittedAt, QUICNativeHandshakePool::handshakeDeadline);
        case QUICNativeHandshakePool::Shown::handshakeDone:
            return after(*finishedAt, QUICNativeHandshakePool::requestDeadline);
        case QUICNativeHandshakePool::Shown::requestIn:
            return after(*requestAt, QUICNativeHandshakePool::slotWaitLimit);
    }
    return 0;
}

QUICNativeHandshakePool::Placement QUICNativeHandshakePool::admit(const std::string& address, Vouch vouch,
                                                                  std::chrono::nanoseconds allowance,
                                                                  std::uint64_t now, const Waste& waste) {
    Placement admission;
    Entry entry;
    entry.identifier = ++next_;
    entry.address = address;
    entry.scopes = QUICNativeSourceStanding::scopesOf(address);
    entry.vouch = vouch;
    entry.allowance = std::min(allowance, std::chrono::nanoseconds(handshakeAllowance));
    entry.admittedAt = now;
    entry.lastStepAt = now;
    const bool paced = entries_.size() >= pacedFrom;
    const bool withinPace = !paced || paceAllows(now);
    const auto place = placeFor(entry.scopes, vouch, withinPace, now, waste);
    if (!place.admitted) {
        return admission;
    }
    if (paced && withinPace) {
        keepPace(entry.allowance, now);
    }
    if (place.replaces) {
        admission.pushedOut = erase(*place.replaces);
    }
    admission.admitted = entry;
    insert(std::move(entry));
    return admission;
}

QUICNativeHandshakePool::Place QUICNativeHandshakePool::placeFor(const Scopes& scopes, Vouch vouch,
                                                                 bool withinPace, std::uint64_t now,
                                                                 const Waste& waste) {
    Place place;
    if (withinPace && entries_.size() + headroom < capacity) {
        place.admitted = true;
        return place;
    }
    weighing_.weigh(networks_, scopes, now, waste);
    // The widest of its networks within its provider's (below a /8 or /32) that fills the pool.
    fullNetworkLevel_ = levels;
    for (std::size_t level = 1; level < QUICNativePoolWeighing::addressLevel; ++level) {
        if (weighing_.networkPlaces(level) + headroom >= capacity) {
            fullNetworkLevel_ = level;
            break;
        }
    }
    std::size_t noHeavier = 0;
    std::size_t pastAllowance = 0;
    for (const auto& held : entries_) {
        if (weighsNoMoreThanNewcomer(held, vouch)) {
            ++noHeavier;
        }
        if (!held.entry.isProtected(now)) {
            ++pastAllowance;
        }
    }
    const auto free = capacity - std::min(capacity, entries_.size());
    // Every place held within its allowance: a vouched newcomer may still take one of the places
    // kept beyond the pool for its kind, as it would the very last place of the pool.
    const bool beyond = free + pastAllowance == 0 && entries_.size() < capacity + placesBeyondFor(vouch);
    auto left = beyond ? 1 : free + pastAllowance;
    if (!withinPace) {
        left = std::min<std::size_t>(left, 1);
    }
    if (!qualifies(noHeavier, left)) {
        return place;
    }
    place.admitted = true;
    if (free > 0 || beyond) {
        return place;
    }
    // The entry that gives way: the first past its allowance in giveWayOrder.
    const Held* givesWay = nullptr;
    GiveWayOrder givesWayAt{};
    for (const auto& held : entries_) {
        if (held.entry.isProtected(now)) {
            continue;
        }
        const auto order = giveWayOrder(held);
        if (givesWay == nullptr || order > givesWayAt) {
            givesWay = &held;
            givesWayAt = order;
        }
    }
    place.admitted = givesWay != nullptr;
    if (givesWay != nullptr) {
        place.replaces = givesWay->entry.identifier;
    }
    return place;
}

bool QUICNativeHandshakePool::weighsNoMoreThanNewcomer(const Held& held, Vouch vouch) const {
    using Weighing = QUICNativePoolWeighing;
    // The same address weighs the same.
    const auto level = weighing_.partingLevel(held.networks);
    if (level == levels) {
        return true;
    }
    // Weighed against each other in the widest networks that part them, the newcomer as a source:
    // the entry as what its network holds in all, or, when it is a neighbour of the newcomer, as
    // what the neighbours hold together. Each less what its vouch takes off; between equals then, a
    // source a paired client was admitted from lately weighs less than a stranger.
    auto entry = level == Weighing::addressLevel ? weighing_.neighboursWeight()
                                                 : weighing_.networkWeight(held.networks, level);
    auto newcomer = weighing_.newcomerWeight(level);
    // A network within its provider's that fills the pool up to its headroom is as full as any may
    // be, however many addresses and networks within it it spreads over: the places left are for
    // other networks. Within it, a newcomer's neighbours count with it again, so that a flood from a
    // few addresses of each /64 of one /48 (each /24 of one /16) does not take every place, each
    // newcomer weighed without its neighbours against the other /64s weighed with theirs; and it is
    // weighed against each of its neighbours by its address alone.
    if (level > fullNetworkLevel_) {
        if (level == Weighing::addressLevel) {
            entry = weighing_.addressWeight(held.networks);
        } else {
            newcomer = weighing_.networkWeight(weighing_.newcomerPath(), level);
        }
    }
    // Each side's credit added to the other's weight, so that nothing is taken below zero.
    const auto entryWeighs = entry + vouchCredit(vouch);
    const auto newcomerWeighs = newcomer + vouchCredit(held.entry.vouch);
    return entryWeighs < newcomerWeighs || (entryWeighs == newcomerWeighs && held.entry.vouch >= vouch);
}

std::size_t QUICNativeHandshakePool::placesBeyondFor(Vouch vouch) {
    switch (vouch) {
        case Vouch::none:
            return 0;
        case Vouch::network:
            return vouchedPlaces / 2;
        case Vouch::address:
            return vouchedPlaces;
    }
    return 0;
}

std::uint64_t QUICNativeHandshakePool::vouchCredit(Vouch vouch) {
    switch (vouch) {
        case Vouch::none:
            return 0;
        case Vouch::network:
            return QUICNativePoolWeighing::placeWeight / 16;
        case Vouch::address:
            return QUICNativePoolWeighing::placeWeight / 8;
    }
    return 0;
}

QUICNativeHandshakePool::GiveWayOrder QUICNativeHandshakePool::giveWayOrder(const Held& held) const {
    // A client sends its request with the end of its handshake, so a handshake done without it past
    // its grace is less likely a client's than one whose flight may have been lost on the way.
    // Weight alone first, vouched or not: a vouch here would keep in the pool whatever shares the
    // owner's address (the other machines behind its router, stalls among them), which weighs on the
    // owner's own next attempt.
    return {weighing_.sourceWeight(held.networks), held.entry.shown == Shown::handshakeDone ? 1 : 0,
            -static_cast<int>(held.entry.vouch),
            std::numeric_limits<std::uint64_t>::max() - held.entry.lastStepAt,
            std::numeric_limits<std::uint64_t>::max() - held.entry.identifier};
}

bool QUICNativeHandshakePool::qualifies(std::size_t noHeavier, std::size_t left) const {
    // The last places go to newcomers lighter than most of the pool, and the fewer are left, the
    // lighter they must be: the very last only to one lighter than everyone. Places are taken in the
    // order newcomers come, so this is how the lightest of them still find one while heavier ones
    // take the rest.
    return noHeavier * headroom < left * std::max<std::size_t>(entries_.size(), 1);
}

bool QUICNativeHandshakePool::paceAllows(std::uint64_t now) const {
    return paceMetAt_ <= after(now, paceTolerance);
}

void QUICNativeHandshakePool::keepPace(std::chrono::nanoseconds allowance, std::uint64_t now) {
    paceMetAt_ = after(std::max(paceMetAt_, now), allowance / capacity);
}

void QUICNativeHandshakePool::insert(Entry entry) {
    Held held;
    held.networks = networks_.add(entry.scopes);
    positions_[entry.identifier] = entries_.size();
    held.entry = std::move(entry);
    entries_.push_back(std::move(held));
}

std::optional<Entry> QUICNativeHandshakePool::erase(std::uint64_t identifier) {
    const auto found = positions_.find(identifier);
    if (found == positions_.end()) {
        return std::nullopt;
    }
    const auto position = found->second;
    positions_.erase(found);
    auto held = std::move(entries_[position]);
    if (position + 1 != entries_.size()) {
        entries_[position] = std::move(entries_.back());
        positions_[entries_[position].entry.identifier] = position;
    }
    entries_.pop_back();
    networks_.remove(held.networks);
    return std::move(held.entry);
}

bool QUICNativeHandshakePool::finishHandshake(std::uint64_t identifier, std::uint64_t now) {
    const auto found = positions_.find(identifier);
    if (found == positions_.end()) {
        return false;
    }
    auto& entry = entries_[found->second].entry;
    if (entry.shown == Shown::handshaking) {
        entry.shown = Shown::handshakeDone;
        entry.finishedAt = now;
        entry.lastStepAt = std::max(entry.lastStepAt, now);
    }
    return true;
}

bool QUICNativeHandshakePool::requestArrived(std::uint64_t identifier, std::uint64_t now) {
    const auto found = positions_.find(identifier);
    if (found == positions_.end()) {
        return false;
    }
    auto& entry = entries_[found->second].entry;
    if (entry.shown != Shown::requestIn) {
        if (!entry.finishedAt) {
            entry.finishedAt = now;
        }
        entry.shown = Shown::requestIn;
        entry.requestAt = now;
        entry.lastStepAt = std::max(entry.lastStepAt, now);
    }
    return true;
}

void QUICNativeHandshakePool::wasteChanged(const std::string& key) {
    networks_.wasteChanged(key);
}

std::optional<Entry> QUICNativeHandshakePool::remove(std::uint64_t identifier) {
    return erase(identifier);
}

const Entry* QUICNativeHandshakePool::find(std::uint64_t identifier) const {
    const auto found = positions_.find(identifier);
    return found == positions_.end() ? nullptr : &entries_[found->second].entry;
}

std::vector<const Entry*> QUICNativeHandshakePool::waitingForSlots() const {
    std::vector<const Entry*> waiting;
    for (const auto& held : entries_) {
        if (held.entry.shown == Shown::requestIn) {
            waiting.push_back(&held.entry);
        }
    }
    std::sort(waiting.begin(), waiting.end(), [](const Entry* a, const Entry* b) {
        return std::tie(*a->requestAt, a->identifier) < std::tie(*b->requestAt, b->identifier);
    });
    return waiting;
}

}  // namespace kestrand
