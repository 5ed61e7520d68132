#include "tests/kestrand/quic-transport/search/SourceAddresses.hpp"

#include <cstdio>

#include "tests/kestrand/quic-transport/search/SplitMix.hpp"

namespace kestrand::search {

namespace {

std::string hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value & 0xffff));
    return text;
}

// Octet `value` of 1 to 254, never `skipped` (the owner's own).
std::uint64_t octetBesides(std::uint64_t value, std::uint64_t skipped) {
    const auto octet = 1 + value % 253;
    return octet >= skipped ? octet + 1 : octet;
}

}  // namespace

OwnerAddress ownerAddressFor(const OwnerPlan& owner, int tryIndex) {
    if (owner.ipv6) {
        if (owner.fromNewNetwork) {
            const std::string prefix = "2001:db8:c" + std::to_string(tryIndex) + ":1";
            return {true, prefix + "::b", prefix};
        }
        return {true, "2001:db8:b1:2::b", "2001:db8:b1:2"};
    }
    if (owner.fromNewNetwork) {
        const std::string prefix = "198.51." + std::to_string(tryIndex + 1);
        return {false, prefix + ".20", prefix};
    }
    return {false, "192.0.2.20", "192.0.2"};
}

std::string populationAddress(const Population& population, std::size_t populationIndex,
                              const OwnerAddress& home, std::uint64_t index) {
    const auto source = index % std::max<std::uint32_t>(population.networks, 1);
    switch (population.source) {
        case SourceKind::ownerAddress:
            return home.address;
        case SourceKind::ownerSlash64:
            return home.prefix + ":7:" + hex(index >> 32) + ":" + hex(index >> 16) + ":" + hex(index);
        case SourceKind::ownerSlash24:
            return home.prefix + "." + std::to_string(octetBesides(index, 20));
        case SourceKind::oneSlash48:
            return "2001:db8:a:" + hex(index) + "::1";
        case SourceKind::freshSlash24s: {
            const auto hash = splitMix(source * 131 + populationIndex);
            // Anywhere in the unicast space but 127/8 and the owner's 192/8 and 198/8.
            auto first = 1 + hash % 222;
            if (first == 127 || first == 192 || first == 198) {
                ++first;
            }
            return std::to_string(first) + "." + std::to_string((hash >> 8) & 255) + "." +
                   std::to_string((hash >> 16) & 255) + ".7";
        }
        case SourceKind::freshSlash32s: {
            const auto hash = splitMix(source * 131 + populationIndex + 7);
            const auto first = 0x2002 + hash % 0x1ff0;  // never the owner's 2001::/16
            return hex(first) + ":" + hex(hash >> 16) + ":1::7";
        }
        case SourceKind::ownerSlash16Or48:
            if (home.ipv6) {
                // /64s of 2001:db8:b1::/48 but its own :2.
                return "2001:db8:b1:" + hex(0x100 + source) + "::7";
            }
            // 192.0/16 outside 192.0.2/24: one address in each /24 in turn, then the next of each.
            return "192.0." + std::to_string(octetBesides(source, 2)) + "." +
                   std::to_string(7 + source / 253);
        case SourceKind::ownerSlash8Or32:
            if (home.ipv6) {
                // /48s of 2001:db8::/32 but its own b1, the one /48 population's a and its new
                // networks' c0 and on.
                return "2001:db8:" + hex(0x1000 + source) + ":1::7";
            }
            // 192/8 outside 192.0/16.
            return "192." + std::to_string(1 + source % 254) + "." + std::to_string((source / 254) % 256) +
                   ".7";
        case SourceKind::neverReusedSlash32s:
            // One /32 for each connection, all of them inside 2000::/3 and outside the owner's 2001::/16.
            return hex(0x2002 + index % 0x1ffe) + ":" + hex(index / 0x1ffe) + ":1::7";
    }
    return "unknown";
}

}  // namespace kestrand::search
