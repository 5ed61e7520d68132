/*
 * Out-of-line parts of SecureBytes: move assignment, wiping with OPENSSL_cleanse, and
 * constant-time equality through CRYPTO_memcmp.
 */
#include "platform/crypto/SecureBytes.hpp"

#include <openssl/crypto.h>

namespace platform {

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
        // The old secret is wiped first, so assigning over a key leaves no copy of it behind in
        // freed memory.
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecureBytes::wipe() noexcept {
    if (!bytes_.empty()) {
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    bytes_.shrink_to_fit();
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    // Empty spans may have null data, so two empty strings count as equal without calling
    // CRYPTO_memcmp.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool operator==(const SecureBytes& a, const SecureBytes& b) noexcept {
    return constantTimeEqual(a.view(), b.view());
}

}  // namespace platform
