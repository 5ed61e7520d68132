#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/kestrand/quic-transport/search/AdmissionScenario.hpp"

namespace kestrand::search {

// Where the owner and the populations send from. The owner's home is 192.0.2.20 or
// 2001:db8:b1:2::b; its new networks, when it tries from them, are /24s of 198.51/16 or /64s of
// new /48s of its /32. The crowds of fresh networks never come from the owner's /8 or /32.
struct OwnerAddress {
    bool ipv6 = false;
    std::string address;
    // Its /64 or /24, as text without the prefix length ("2001:db8:b1:2", "192.0.2").
    std::string prefix;
};

// The owner's address on try `tryIndex`.
OwnerAddress ownerAddressFor(const OwnerPlan& owner, int tryIndex);

// The source of connection `index` of population `populationIndex`, around the owner's `home`.
std::string populationAddress(const Population& population, std::size_t populationIndex,
                              const OwnerAddress& home, std::uint64_t index);

}  // namespace kestrand::search
