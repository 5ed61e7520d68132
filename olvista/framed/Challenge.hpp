#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace olvista {

// The host's authentication challenge. Built as given: the handshakes, not the record, enforce
// the length.
struct Challenge {
    static constexpr std::size_t nonceLength = 32;

    std::vector<std::uint8_t> nonce;

    // 32 bytes from the system's secure random source.
    static Challenge generate();

    bool operator==(const Challenge&) const = default;
};

}  // namespace olvista
