#pragma once

#include <cstdint>
#include <span>

#include "platform/crypto/RandomSource.hpp"

namespace platform {

// The system's cryptographically secure random generator (OpenSSL's DRBG, seeded by the kernel).
// If it ever fails, the program prints a message and aborts: carrying on without randomness would
// produce guessable keys and nonces.
class SecureRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override { fillBytes(out); }

    static void fillBytes(std::span<std::uint8_t> out) noexcept;

    // A process-wide instance for callers that take a RandomSource&.
    static SecureRandom& shared() noexcept;
};

}  // namespace platform
