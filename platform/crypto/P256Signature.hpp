#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// Conversions between the two encodings of a P-256 ECDSA signature: DER (SEQUENCE of two INTEGERs)
// and raw r||s (two 32-byte big-endian numbers). Only the encoding is converted; neither checks that
// the signature is valid for any key.
class P256Signature {
public:
    static constexpr std::size_t rawSize = 64;
    static constexpr std::size_t maximumDerSize = 72;
    using Raw = std::array<std::uint8_t, rawSize>;

    // Throws invalidSignatureEncoding unless `der` is strict DER with nothing after it and both
    // numbers fit in 32 bytes.
    static Raw derToRaw(std::span<const std::uint8_t> der);

    // Throws invalidSignatureEncoding unless `raw` is exactly 64 bytes.
    static std::vector<std::uint8_t> rawToDer(std::span<const std::uint8_t> raw);
};

}  // namespace platform
