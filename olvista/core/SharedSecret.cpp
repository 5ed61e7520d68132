/*
 * Keys HMAC-SHA256 with the stored secret bytes: sign returns the 32-byte code, and verify leaves
 * the comparison to the platform HMAC.
 */
#include "olvista/core/SharedSecret.hpp"

#include "platform/crypto/HmacSha256.hpp"

namespace olvista {

SharedSecret SharedSecret::fromString(std::string_view text) {
    return SharedSecret(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SharedSecret::AuthenticationCode SharedSecret::sign(std::span<const std::uint8_t> message) const {
    return platform::HmacSha256::compute(key.view(), message);
}

bool SharedSecret::verify(std::span<const std::uint8_t> code,
                          std::span<const std::uint8_t> message) const noexcept {
    // The arguments are reordered here, because the platform call takes the message before the
    // code.
    return platform::HmacSha256::verify(key.view(), message, code);
}

}  // namespace olvista
