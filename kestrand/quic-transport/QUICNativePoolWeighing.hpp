#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrand/quic-transport/QUICNativePoolNetworks.hpp"
#include "kestrand/quic-transport/QUICNativeSourceStanding.hpp"

namespace kestrand {

// How the handshake pool weighs sources against each other when its last places are contested.
//
// A network weighs what it holds now (a place held now weighs as much as a place held for the whole
// window of waste) and what it wasted lately (QUICNativeSourceStanding). Two sources are weighed in
// the widest networks that part them, so that sources which keep coming back without ever being
// clients weigh more however many networks they spread over.
//
// Sharing a network is not guilt, so a network's weight is taken apart where it is shared:
// - a source is never weighed with the other addresses of its own /24 or /64 (the other machines
//   behind its router, on its hotel network): against another network it weighs what its address
//   holds and wasted, and what the wider networks around it hold and wasted beyond that /24 or /64;
// - within a wider network, the networks heavier than a source's own are weighed on their own, not
//   with it: a client is not weighed down by the flood that shares its provider.
// A newcomer is weighed as such a source, and its neighbours together as another network, until one
// of its networks fills the pool up to its headroom (QUICNativeHandshakePool::weighsNoMoreThanNewcomer).
// A pool entry is weighed two ways: as its network in all when the newcomer is weighed against it
// (every place a network holds counts against it, so that a flood from many addresses of one /64
// weighs as the /64 it is), and as a source when the pool chooses which entry past its allowance
// gives way (so that no client is pushed out for what its neighbours do).
class QUICNativePoolWeighing {
public:
    static constexpr std::size_t levels = QUICNativePoolNetworks::levels;
    using Path = QUICNativePoolNetworks::Path;
    using Scopes = QUICNativePoolNetworks::Scopes;
    using Load = std::array<std::uint64_t, levels>;
    // The innermost network a source shares with its neighbours: its /24 or /64.
    static constexpr std::size_t sharedLevel = levels - 2;
    static constexpr std::size_t addressLevel = levels - 1;
    // A place held now weighs as much as a place held for the whole window of waste
    // (QUICNativeSourceStanding counts waste in place-milliseconds).
    static constexpr std::uint64_t placeWeight = QUICNativeSourceStanding::windowMilliseconds;

    // Weighs the pool's networks as they are at `now`, with a newcomer from `newcomer` counted in.
    void weigh(QUICNativePoolNetworks& networks, const Scopes& newcomer, std::uint64_t now,
               const QUICNativePoolNetworks::Waste& waste);

    // The newcomer's networks by number; one the pool holds no entry of is numbered
    // `networks.size(level)`.
    const Path& newcomerPath() const { return newcomer_; }
    // The widest level at which `path` and the newcomer's part; `levels` for the newcomer's address.
    std::size_t partingLevel(const Path& path) const;
    // The newcomer's weight as a source at `level`.
    std::uint64_t newcomerWeight(std::size_t level) const { return newcomerWeight_[level]; }
    // What the network of `path` at `level` weighs in all, less the networks within it heavier than
    // those of `path`.
    std::uint64_t networkWeight(const Path& path, std::size_t level) const;
    // What the newcomer's neighbours (the other addresses of its /24 or /64) hold and wasted
    // together: to the newcomer they are another network.
    std::uint64_t neighboursWeight() const { return neighboursWeight_; }
    // The places the newcomer's network at `level` holds already, its own address's included.
    std::uint64_t networkPlaces(std::size_t level) const { return places_[level][newcomer_[level]] - 1; }
    // What the address of `path` holds and wasted.
    std::uint64_t addressWeight(const Path& path) const { return weight_[addressLevel][path[addressLevel]]; }
    // The weight as a source of an entry along `path`, at every level.
    Load sourceWeight(const Path& path) const;

private:
    struct Member {
        std::uint32_t parent = 0;
        std::uint64_t weight = 0;
        std::uint32_t number = 0;
    };
    // The networks of one level that hold anything, grouped by the network above them, heaviest
    // first within each group, so that the weight of the siblings heavier than some weight is a
    // search and a difference of sums.
    struct Siblings {
        std::vector<Member> members;
        // Before each member: the sum of the weights of those before it.
        std::vector<std::uint64_t> before;
        // Each member's group, as positions [begin, end).
        std::vector<std::uint32_t> groupBegin;
        std::vector<std::uint32_t> groupEnd;
        // Each network's position among the members.
        std::vector<std::uint32_t> position;
        // Where each group begins, by the number of the network above, while sorting.
        std::vector<std::uint32_t> groupOffsets;
        std::vector<std::uint32_t> groupNext;
    };

    std::uint32_t parentOf(std::size_t level, std::uint32_t number) const;
    void sortSiblings(std::size_t level);
    // What the networks beside `number` (within the same network above) that weigh more than
    // `threshold` weigh together.
    std::uint64_t heavierSiblings(std::size_t level, std::uint32_t number, std::uint64_t threshold) const;
    // The weight as a source along `path`, whose neighbours hold and wasted `share`.
    Load sourceWeight(const Path& path, std::uint64_t share) const;
    std::uint64_t neighbourShare(const Path& path) const;

    const QUICNativePoolNetworks* networks_ = nullptr;
    Path newcomer_{};
    std::array<std::vector<std::uint64_t>, levels> places_;
    std::array<std::vector<std::uint64_t>, levels> waste_;
    std::array<std::vector<std::uint64_t>, levels> weight_;
    // For each network, the weight of its siblings heavier than itself.
    std::array<std::vector<std::uint64_t>, levels> heavierThanItself_;
    std::array<Siblings, levels> siblings_;
    Load newcomerWeight_{};
    std::uint64_t neighboursWeight_ = 0;
};

}  // namespace kestrand
