#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// HMAC-SHA256 (RFC 2104). Any key length is accepted, the empty key included.
class HmacSha256 {
public:
    static constexpr std::size_t codeSize = 32;
    using Code = std::array<std::uint8_t, codeSize>;

    static Code compute(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

    // True when `code` is the HMAC of `message` under `key`. The comparison takes the same time
    // wherever the codes differ; a code of any other length than 32 bytes is false. Never throws.
    static bool verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> code) noexcept;
};

}  // namespace platform
