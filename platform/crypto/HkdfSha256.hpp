#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/SecureBytes.hpp"

namespace platform {

// HKDF with SHA-256 (RFC 5869). An empty salt means "no salt" (a block of zeros, as the RFC says).
class HkdfSha256 {
public:
    static constexpr std::size_t hashSize = 32;
    static constexpr std::size_t maximumOutputSize = 255 * hashSize;

    // The pseudorandom key, 32 bytes.
    static SecureBytes extract(std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> inputKeyMaterial);

    // `length` bytes of output keying material; more than 8,160 bytes throws invalidLength, and a
    // pseudorandom key shorter than 32 bytes throws invalidKey.
    static SecureBytes expand(std::span<const std::uint8_t> pseudorandomKey,
                              std::span<const std::uint8_t> info, std::size_t length);

    // Extract, then expand.
    static SecureBytes deriveKey(std::span<const std::uint8_t> inputKeyMaterial,
                                 std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info,
                                 std::size_t length);
};

}  // namespace platform
