#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/crypto/SecureBytes.hpp"

namespace platform {

// Where randomness comes from, so that code which needs it (nonces, identifiers, keys) can be given
// a deterministic source in tests. Production code uses SecureRandom.
class RandomSource {
public:
    virtual ~RandomSource() = default;

    // Fills every byte of `out`. Never fails: a source that cannot deliver stops the program.
    virtual void fill(std::span<std::uint8_t> out) = 0;

    std::vector<std::uint8_t> bytes(std::size_t count) {
        std::vector<std::uint8_t> out(count);
        fill(out);
        return out;
    }

    // For random bytes that become a key.
    SecureBytes secretBytes(std::size_t count) {
        SecureBytes out(count);
        fill(out.mutableView());
        return out;
    }
};

}  // namespace platform
