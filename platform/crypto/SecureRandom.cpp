/*
 * Fills buffers from OpenSSL's RAND_bytes, aborting the process if it fails, and provides one
 * process-wide instance.
 */
#include "platform/crypto/SecureRandom.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

void SecureRandom::fillBytes(std::span<std::uint8_t> out) noexcept {
    // RAND_bytes takes an int count; larger requests are served in pieces.
    constexpr std::size_t chunk = 1u << 30;
    while (!out.empty()) {
        const std::size_t size = out.size() < chunk ? out.size() : chunk;
        if (RAND_bytes(out.data(), static_cast<int>(size)) != 1) {
            std::fputs(
                "fatal: the secure random generator failed; stopping rather than continue without it\n",
                stderr);
            std::abort();
        }
        out = out.subspan(size);
    }
}

SecureRandom& SecureRandom::shared() noexcept {
    // A function-local static is created on the first call, and its initialisation is thread-safe.
    static SecureRandom instance;
    return instance;
}

}  // namespace platform
