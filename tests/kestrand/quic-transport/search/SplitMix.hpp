#pragma once

#include <cstdint>

namespace kestrand::search {

// A well-spread 64-bit hash (SplitMix64's finaliser): the search's addresses and datagram fates are
// drawn from it, so that the same scenario always meets the same ones.
inline std::uint64_t splitMix(std::uint64_t value) {
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

}  // namespace kestrand::search
