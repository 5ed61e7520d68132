#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// The secret a host and a paired client share, and the one keyed operation the handshakes need
// from it: HMAC-SHA256 over a byte string, and its check. Paired secrets are 32 bytes, but any
// length is taken as it is.
struct SharedSecret {
    static constexpr std::size_t authenticationCodeLength = 32;
    using AuthenticationCode = std::array<std::uint8_t, authenticationCodeLength>;

    platform::SecureBytes key;

    explicit SharedSecret(std::span<const std::uint8_t> keyBytes) : key(keyBytes) {}
    explicit SharedSecret(platform::SecureBytes keyBytes) : key(std::move(keyBytes)) {}
    // The key is the text's UTF-8 bytes as they stand: nothing is decoded, so a base64 text becomes
    // its own ASCII bytes.
    static SharedSecret fromString(std::string_view text);

    SharedSecret copy() const { return SharedSecret(key.copy()); }

    AuthenticationCode sign(std::span<const std::uint8_t> message) const;
    // True when `code` is the HMAC of `message` under this key, compared in constant time; a code
    // of the wrong length is false.
    bool verify(std::span<const std::uint8_t> code, std::span<const std::uint8_t> message) const noexcept;

    bool operator==(const SharedSecret&) const = default;
};

}  // namespace olvista
