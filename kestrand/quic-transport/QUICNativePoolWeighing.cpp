/*
 * Builds per-level tables of each network's places, waste and weight (places times placeWeight
 * plus waste) for one contested admission, with the newcomer counted into its networks. A newcomer
 * network the pool does not hold takes the number one past the last. Each level's networks are
 * then grouped under their parent, heaviest first, with prefix sums, so heavierSiblings is a
 * binary search and a subtraction. sourceWeight walks from the address upward, taking off the
 * neighbours' share and the heavier siblings met so far; networkWeight takes off those heavier
 * than the path's own at each deeper level. weigh must run before any query.
 */
#include "kestrand/quic-transport/QUICNativePoolWeighing.hpp"

#include <algorithm>
#include <limits>

namespace kestrand {

namespace {

// Marks a network with no member position, because it weighs nothing at its level.
constexpr std::uint32_t notAMember = std::numeric_limits<std::uint32_t>::max();

std::uint64_t saturatingDifference(std::uint64_t total, std::uint64_t part) {
    return total > part ? total - part : 0;
}

}  // namespace

void QUICNativePoolWeighing::weigh(QUICNativePoolNetworks& networks, const Scopes& newcomer,
                                   std::uint64_t now, const QUICNativePoolNetworks::Waste& waste) {
    networks_ = &networks;
    for (std::size_t level = 0; level < levels; ++level) {
        const auto count = networks.size(level);
        // One extra slot, numbered count, for a newcomer network the pool holds no entry of.
        places_[level].assign(count + 1, 0);
        waste_[level].assign(count + 1, 0);
        weight_[level].assign(count + 1, 0);
        for (std::uint32_t number = 0; number < count; ++number) {
            // Free numbers hold no entries, so they keep zero places, zero waste and therefore
            // zero weight.
            if (const auto& network = networks.at(level, number); network.entries > 0) {
                places_[level][number] = network.entries;
                waste_[level][number] = networks.wasteOf(level, number, waste, now);
            }
        }
        const auto held = networks.find(level, newcomer[level]);
        newcomer_[level] = held ? *held : static_cast<std::uint32_t>(count);
        // A newcomer network the pool does not hold has no cached waste, so its waste is read
        // straight from the Waste function.
        if (!held && waste.held) {
            waste_[level][count] = waste.held(newcomer[level]);
        }
        ++places_[level][newcomer_[level]];
        for (std::size_t number = 0; number <= count; ++number) {
            weight_[level][number] = places_[level][number] * placeWeight + waste_[level][number];
        }
    }
    // Level 0 has no parent, so nothing is grouped there and heavierThanItself_[0] stays empty.
    // The queries only read siblings and heavierThanItself_ below some level, never at level 0.
    for (std::size_t level = 1; level < levels; ++level) {
        sortSiblings(level);
    }
    neighboursWeight_ = neighbourShare(newcomer_);
    newcomerWeight_ = sourceWeight(newcomer_, neighboursWeight_);
}

std::uint32_t QUICNativePoolWeighing::parentOf(std::size_t level, std::uint32_t number) const {
    // The extra number belongs to the newcomer's network, whose parent is the newcomer's network
    // one level up.
    if (number == networks_->size(level)) {
        return newcomer_[level - 1];
    }
    return networks_->at(level, number).parent;
}

void QUICNativePoolWeighing::sortSiblings(std::size_t level) {
    auto& siblings = siblings_[level];
    const auto& weight = weight_[level];
    // Grouped by the network above them (a counting sort: the groups are numbered), then each group,
    // mostly of one or a few, by weight.
    const auto parents = weight_[level - 1].size();
    auto& offsets = siblings.groupOffsets;
    offsets.assign(parents + 1, 0);
    std::size_t members = 0;
    for (std::uint32_t number = 0; number < weight.size(); ++number) {
        if (weight[number] > 0) {
            // Counted at parent + 1 so that after the running sum, offsets[p] is where group p
            // begins.
            ++offsets[parentOf(level, number) + 1];
            ++members;
        }
    }
    for (std::size_t parent = 0; parent < parents; ++parent) {
        offsets[parent + 1] += offsets[parent];
    }
    siblings.members.resize(members);
    auto& next = siblings.groupNext;
    // next[p] starts at the beginning of group p and advances as members are placed.
    next.assign(offsets.begin(), offsets.end() - 1);
    for (std::uint32_t number = 0; number < weight.size(); ++number) {
        if (weight[number] > 0) {
            const auto parent = parentOf(level, number);
            siblings.members[next[parent]++] = {parent, weight[number], number};
        }
    }
    for (std::size_t parent = 0; parent < parents; ++parent) {
        if (offsets[parent + 1] - offsets[parent] > 1) {
            std::sort(siblings.members.begin() + offsets[parent],
                      siblings.members.begin() + offsets[parent + 1],
                      [](const Member& a, const Member& b) { return a.weight > b.weight; });
        }
    }
    // before holds prefix sums over all members. groupBegin is filled forwards and groupEnd
    // backwards, so each member knows its group's range.
    const auto count = siblings.members.size();
    siblings.before.assign(count + 1, 0);
    siblings.groupBegin.assign(count, 0);
    siblings.groupEnd.assign(count, 0);
    siblings.position.assign(weight.size(), notAMember);
    for (std::size_t index = 0; index < count; ++index) {
        const auto& member = siblings.members[index];
        siblings.before[index + 1] = siblings.before[index] + member.weight;
        siblings.position[member.number] = static_cast<std::uint32_t>(index);
        const bool starts = index == 0 || siblings.members[index - 1].parent != member.parent;
        siblings.groupBegin[index] =
            starts ? static_cast<std::uint32_t>(index) : siblings.groupBegin[index - 1];
    }
    for (std::size_t index = count; index-- > 0;) {
        const bool ends =
            index + 1 == count || siblings.members[index + 1].parent != siblings.members[index].parent;
        siblings.groupEnd[index] =
            ends ? static_cast<std::uint32_t>(index + 1) : siblings.groupEnd[index + 1];
    }
    // Heaviest first within each group: a member's heavier siblings are those before the first of
    // its own weight.
    auto& heavier = heavierThanItself_[level];
    heavier.assign(weight.size(), 0);
    std::size_t sameFrom = 0;
    for (std::size_t index = 0; index < count; ++index) {
        const auto& member = siblings.members[index];
        // E.g. a group weighing 9, 5, 5, 2 has before 0, 9, 14, 19, 21 from its start. heavier is
        // 0 for the 9, 9 for both 5s (sameFrom stays at the first 5), and 19 for the 2.
        if (siblings.groupBegin[index] == index || siblings.members[index - 1].weight != member.weight) {
            sameFrom = index;
        }
        heavier[member.number] = siblings.before[sameFrom] - siblings.before[siblings.groupBegin[index]];
    }
}

std::uint64_t QUICNativePoolWeighing::heavierSiblings(std::size_t level, std::uint32_t number,
                                                      std::uint64_t threshold) const {
    const auto& siblings = siblings_[level];
    const auto position = siblings.position[number];
    // A network with no weight at this level has no group, so no siblings are counted for it.
    if (position == notAMember) {
        return 0;
    }
    const auto begin = siblings.members.begin() + siblings.groupBegin[position];
    const auto end = siblings.members.begin() + siblings.groupEnd[position];
    // Heaviest first: the first member no heavier than the threshold ends those that are.
    const auto lighter = std::partition_point(
        begin, end, [threshold](const Member& member) { return member.weight > threshold; });
    // E.g. with group 9, 5, 5, 2 and own weight 5: threshold 5 stops at the first 5, giving 9.
    // Threshold 4 stops at the 2, giving 19, less its own 5, so 14.
    auto sum = siblings.before[static_cast<std::size_t>(lighter - siblings.members.begin())] -
               siblings.before[siblings.groupBegin[position]];
    if (weight_[level][number] > threshold) {
        sum -= weight_[level][number];  // not a sibling of itself
    }
    return sum;
}

std::size_t QUICNativePoolWeighing::partingLevel(const Path& path) const {
    std::size_t level = 0;
    // Stops at the first level whose number differs from the newcomer's, or at levels when all of
    // them match.
    while (level < levels && path[level] == newcomer_[level]) {
        ++level;
    }
    return level;
}

std::uint64_t QUICNativePoolWeighing::networkWeight(const Path& path, std::size_t level) const {
    std::uint64_t discount = 0;
    for (std::size_t below = level + 1; below < levels; ++below) {
        // Each deeper level takes off the siblings heavier than the path's own network there, so
        // heavy networks nested anywhere inside are removed. The difference stops at zero.
        discount += heavierThanItself_[below][path[below]];
    }
    return saturatingDifference(weight_[level][path[level]], discount);
}

std::uint64_t QUICNativePoolWeighing::neighbourShare(const Path& path) const {
    const auto shared = path[sharedLevel];
    const auto address = path[addressLevel];
    // The /24 or /64 less the address, places and waste taken apart separately, each floored at
    // zero.
    const auto places = saturatingDifference(places_[sharedLevel][shared], places_[addressLevel][address]);
    return places * placeWeight +
           saturatingDifference(waste_[sharedLevel][shared], waste_[addressLevel][address]);
}

QUICNativePoolWeighing::Load QUICNativePoolWeighing::sourceWeight(const Path& path) const {
    return sourceWeight(path, neighbourShare(path));
}

QUICNativePoolWeighing::Load QUICNativePoolWeighing::sourceWeight(const Path& path,
                                                                  std::uint64_t share) const {
    Load weight{};
    weight[addressLevel] = weight_[addressLevel][path[addressLevel]];
    // Its /24 or /64, without its neighbours, is its address.
    weight[sharedLevel] = weight[addressLevel];
    // Each wider network without them, and without the networks within it heavier than the
    // source's own as weighed so far.
    std::uint64_t heavier = 0;
    // E.g. the address weighs 3 and the neighbours' share is 10, so its /24 weighs 13; beside it
    // are /24s of 50 and 2. heavierSiblings(sharedLevel, own, 3) finds 50 and 13 above 3 and drops
    // its own 13, giving 50. A parent of 65 then weighs 65 - (10 + 50) = 5 for this source.
    // heavier keeps growing at each wider level.
    for (std::size_t level = sharedLevel; level-- > 0;) {
        heavier += heavierSiblings(level + 1, path[level + 1], weight[level + 1]);
        weight[level] = saturatingDifference(weight_[level][path[level]], share + heavier);
    }
    return weight;
}

}  // namespace kestrand
