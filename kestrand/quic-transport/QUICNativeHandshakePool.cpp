#include "kestrand/quic-transport/QUICNativeHandshakePool.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "olvista/core/TimeArithmetic.hpp"

namespace kestrand {

namespace {

using Entry = QUICNativeHandshakePool::Entry;

constexpr std::uint32_t noNetwork = std::numeric_limits<std::uint32_t>::max();
// A place held now weighs as much as a place held for the whole window of waste
// (QUICNativeSourceStanding counts waste in place-milliseconds).
constexpr std::uint64_t placeWeight = QUICNativeSourceStanding::windowMilliseconds;
// How long a network's waste as read serves, unless it changed: waste fades over a minute.
constexpr std::uint64_t wasteReadLifetime = 1'000'000'000;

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
    const auto place = placeFor(entry.scopes, vouch, now, waste);
    if (!place.admitted) {
        return admission;
    }
    if (place.replaces) {
        admission.pushedOut = erase(*place.replaces);
    }
    admission.admitted = entry;
    insert(std::move(entry));
    return admission;
}

std::uint64_t QUICNativeHandshakePool::wasteOf(Network& network, const Waste& waste, std::uint64_t now) {
    if (!waste.held) {
        return 0;
    }
    if (!network.wasteReadAt || now >= *network.wasteReadAt + wasteReadLifetime ||
        now < *network.wasteReadAt) {
        network.waste = waste.held(network.key);
        network.wasteReadAt = now;
    }
    return network.waste;
}

QUICNativeHandshakePool::Place QUICNativeHandshakePool::placeFor(const Scopes& scopes, Vouch vouch,
                                                                 std::uint64_t now, const Waste& waste) {
    Place place;
    if (entries_.size() + headroom < capacity) {
        place.admitted = true;
        return place;
    }
    // Each network's weight: what it holds, the newcomer counted in, and what it held on average
    // lately without a session to show for it. The newcomer's networks the pool does not hold yet
    // come last in each level.
    auto& weight = scratch_.weight;
    std::array<std::uint32_t, levels> own{};
    for (std::size_t level = 0; level < levels; ++level) {
        auto& table = levels_[level];
        const auto count = table.networks.size();
        weight[level].assign(count + 1, 0);
        for (std::size_t index = 0; index < count; ++index) {
            auto& network = table.networks[index];
            if (network.entries > 0) {
                weight[level][index] = network.entries * placeWeight + wasteOf(network, waste, now);
            }
        }
        const auto found = table.numbers.find(scopes[level]);
        own[level] = found != table.numbers.end() ? found->second : static_cast<std::uint32_t>(count);
        if (found == table.numbers.end()) {
            weight[level][own[level]] = waste.held ? waste.held(scopes[level]) : 0;
        }
        weight[level][own[level]] += placeWeight;
    }
    // Within each network, the weight of its networks heavier than each one: a source is not weighed
    // down by the heavier sources it shares a network with, which are weighed on their own.
    auto& heavierNeighbours = scratch_.heavierNeighbours;
    auto& members = scratch_.members;
    for (std::size_t level = 1; level < levels; ++level) {
        heavierNeighbours[level].assign(weight[level].size(), 0);
        members.clear();
        for (std::uint32_t index = 0; index < weight[level].size(); ++index) {
            if (weight[level][index] > 0) {
                const auto above =
                    index == own[level] ? own[level - 1] : levels_[level].networks[index].parent;
                members.push_back({above, weight[level][index], index});
            }
        }
        // By the network above them, heaviest first.
        std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
            return a.above != b.above ? a.above < b.above : a.weight > b.weight;
        });
        std::uint64_t heavier = 0;
        std::size_t tiedFrom = 0;
        for (std::size_t index = 0; index < members.size(); ++index) {
            if (index == 0 || members[index].above != members[index - 1].above) {
                heavier = 0;
                tiedFrom = index;
            } else if (members[index].weight != members[tiedFrom].weight) {
                for (; tiedFrom < index; ++tiedFrom) {
                    heavier += members[tiedFrom].weight;
                }
            }
            heavierNeighbours[level][members[index].index] = heavier;
        }
    }
    // The weight of a source's network at `level` less its heavier neighbours at every level below.
    const auto weighed = [&](const std::array<std::uint32_t, levels>& path, std::size_t level) {
        std::uint64_t discount = 0;
        for (std::size_t below = level + 1; below < levels; ++below) {
            discount += heavierNeighbours[below][path[below]];
        }
        const auto total = weight[level][path[level]];
        return total > discount ? total - discount : 0;
    };
    // How many entries weigh no more than the newcomer (those of its own address weigh the same), and
    // how many are past their allowance.
    std::size_t noHeavier = 0;
    std::size_t pastAllowance = 0;
    const Held* chosen = nullptr;
    Load chosenWeight{};
    const auto order = [](const Load& weight, const Entry& entry) {
        return std::make_tuple(weight, -static_cast<int>(entry.shown), -static_cast<int>(entry.vouch),
                               std::numeric_limits<std::uint64_t>::max() - entry.lastStepAt,
                               std::numeric_limits<std::uint64_t>::max() - entry.identifier);
    };
    for (const auto& held : entries_) {
        // It and the newcomer are weighed against each other in the widest networks that part them.
        std::size_t level = 0;
        while (level < levels && held.networks[level] == own[level]) {
            ++level;
        }
        // Between equals, a source a paired client was admitted from lately weighs less than a
        // stranger; the same address weighs the same.
        if (level == levels) {
            ++noHeavier;
        } else {
            const auto heaviness = weighed(held.networks, level);
            const auto newcomer = weighed(own, level);
            if (heaviness < newcomer || (heaviness == newcomer && held.entry.vouch >= vouch)) {
                ++noHeavier;
            }
        }
        if (held.entry.isProtected(now)) {
            continue;
        }
        ++pastAllowance;
        // Past its allowance, its place may go to a newcomer: the heaviest goes first.
        Load weight{};
        for (std::size_t each = 0; each < levels; ++each) {
            weight[each] = weighed(held.networks, each);
        }
        if (chosen == nullptr || order(weight, held.entry) > order(chosenWeight, chosen->entry)) {
            chosen = &held;
            chosenWeight = weight;
        }
    }
    // The last places (free ones, and those whose entries are past their allowance) go to newcomers
    // lighter than most of the pool, and the fewer are left, the lighter they must be: the very last
    // only to one lighter than everyone. Places are taken in the order newcomers come, so this is how
    // the lightest of them still find one while heavier ones take the rest.
    const auto free = capacity - std::min(capacity, entries_.size());
    const auto left = free + pastAllowance;
    if (noHeavier * headroom < left * std::max<std::size_t>(entries_.size(), 1)) {
        place.admitted = free > 0 || chosen != nullptr;
        if (free == 0 && chosen != nullptr) {
            place.replaces = chosen->entry.identifier;
        }
    }
    return place;
}

void QUICNativeHandshakePool::insert(Entry entry) {
    Held held;
    for (std::size_t level = 0; level < levels; ++level) {
        auto& table = levels_[level];
        auto [found, added] = table.numbers.try_emplace(entry.scopes[level], 0);
        if (added) {
            if (table.unused.empty()) {
                found->second = static_cast<std::uint32_t>(table.networks.size());
                table.networks.emplace_back();
            } else {
                found->second = table.unused.back();
                table.unused.pop_back();
            }
            table.networks[found->second] = Network{
                entry.scopes[level], level == 0 ? noNetwork : held.networks[level - 1], 0, 0, std::nullopt};
        }
        ++table.networks[found->second].entries;
        held.networks[level] = found->second;
    }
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
    for (std::size_t level = 0; level < levels; ++level) {
        auto& table = levels_[level];
        auto& network = table.networks[held.networks[level]];
        if (--network.entries == 0) {
            table.numbers.erase(network.key);
            table.unused.push_back(held.networks[level]);
        }
    }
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
    for (auto& table : levels_) {
        if (const auto found = table.numbers.find(key); found != table.numbers.end()) {
            table.networks[found->second].wasteReadAt.reset();
        }
    }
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
