/*
 * Numbers each network of a pool entry's source, level by level, and counts the entries under it.
 * add walks the scopes widest first: a new key gets a reused or fresh number and is linked to the
 * number just given one level up. remove undoes this along the returned path. A network's waste is
 * read through the caller's Waste function and cached with its read time until it ages out, the
 * clock runs back, or wasteChanged clears it.
 */
#include "kestrand/quic-transport/QUICNativePoolNetworks.hpp"

namespace kestrand {

namespace {

// How long a network's waste as read serves, unless it changed: waste fades over a minute.
constexpr std::uint64_t wasteReadLifetime = 1'000'000'000;

}  // namespace

QUICNativePoolNetworks::Path QUICNativePoolNetworks::add(const Scopes& scopes) {
    Path path{};
    for (std::size_t level = 0; level < levels; ++level) {
        auto& table = levels_[level];
        // try_emplace gives the existing number, or a placeholder 0 that is replaced just below.
        auto [found, added] = table.numbers.try_emplace(scopes[level], 0);
        if (added) {
            if (table.unused.empty()) {
                found->second = static_cast<std::uint32_t>(table.networks.size());
                table.networks.emplace_back();
            } else {
                found->second = table.unused.back();
                table.unused.pop_back();
            }
            table.networks[found->second] =
                Network{scopes[level], level == 0 ? noParent : path[level - 1], 0, 0, std::nullopt};
        }
        ++table.networks[found->second].entries;
        path[level] = found->second;
    }
    return path;
}

void QUICNativePoolNetworks::remove(const Path& path) {
    for (std::size_t level = 0; level < levels; ++level) {
        auto& table = levels_[level];
        auto& network = table.networks[path[level]];
        // At zero its key leaves the map, so find no longer sees it. Its slot stays in networks
        // with zero entries and its number waits in unused.
        if (--network.entries == 0) {
            table.numbers.erase(network.key);
            table.unused.push_back(path[level]);
        }
    }
}

std::optional<std::uint32_t> QUICNativePoolNetworks::find(std::size_t level, const std::string& key) const {
    const auto& numbers = levels_[level].numbers;
    const auto found = numbers.find(key);
    if (found == numbers.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::uint32_t QUICNativePoolNetworks::wasteOf(std::size_t level, std::uint32_t number, const Waste& waste,
                                              std::uint64_t now) {
    auto& network = levels_[level].networks[number];
    if (!waste.held) {
        return 0;
    }
    // Re-read when never read, aged past wasteReadLifetime, or read at a time later than now. E.g.
    // a value read at 5 serves until now reaches 5 + wasteReadLifetime.
    if (!network.wasteReadAt || now >= *network.wasteReadAt + wasteReadLifetime ||
        now < *network.wasteReadAt) {
        network.waste = waste.held(network.key);
        network.wasteReadAt = now;
    }
    return network.waste;
}

void QUICNativePoolNetworks::wasteChanged(const std::string& key) {
    for (auto& table : levels_) {
        if (const auto found = table.numbers.find(key); found != table.numbers.end()) {
            table.networks[found->second].wasteReadAt.reset();
        }
    }
}

}  // namespace kestrand
