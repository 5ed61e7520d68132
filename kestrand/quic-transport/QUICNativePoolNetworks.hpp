#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrand/quic-transport/SourceAddressKey.hpp"

namespace kestrand {

// The networks the handshake pool's entries come from, level by level (SourceAddressKey::scopes:
// the widest first, the address last), each with how many entries it holds and its waste as last
// read. Networks are numbered within their level; a number is reused once its network holds no
// entry. Used on the listener's executor only.
class QUICNativePoolNetworks {
public:
    static constexpr std::size_t levels = SourceAddressKey::scopeCount;
    using Scopes = std::array<std::string, levels>;
    // A source's network at each level, by number.
    using Path = std::array<std::uint32_t, levels>;

    struct Network {
        std::string key;
        // The network of the level above that holds it; none at the widest level.
        std::uint32_t parent = 0;
        std::uint32_t entries = 0;
        std::uint32_t waste = 0;
        std::optional<std::uint64_t> wasteReadAt;
    };

    // The waste held against a network or address, in place-milliseconds
    // (QUICNativeSourceStanding::heldWaste); read again when told it changed, and every second as it
    // fades.
    struct Waste {
        std::function<std::uint32_t(const std::string&)> held;
    };

    static constexpr std::uint32_t noParent = UINT32_MAX;

    // One more entry from the source of `scopes`: its networks, numbered.
    Path add(const Scopes& scopes);
    // One entry fewer along `path`.
    void remove(const Path& path);
    // The number of the network `key` at `level`, when it holds entries.
    std::optional<std::uint32_t> find(std::size_t level, const std::string& key) const;
    // Every number in use or free at `level` is below this.
    std::size_t size(std::size_t level) const { return levels_[level].networks.size(); }
    const Network& at(std::size_t level, std::uint32_t number) const {
        return levels_[level].networks[number];
    }
    // Its waste, read again when it may have changed.
    std::uint32_t wasteOf(std::size_t level, std::uint32_t number, const Waste& waste, std::uint64_t now);
    // The waste of `key` (an address or a network) changed.
    void wasteChanged(const std::string& key);

private:
    struct Level {
        std::unordered_map<std::string, std::uint32_t> numbers;
        std::vector<Network> networks;
        std::vector<std::uint32_t> unused;
    };
    std::array<Level, levels> levels_;
};

}  // namespace kestrand
