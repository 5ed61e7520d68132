#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

struct evp_pkey_st;

namespace platform {

// A P-256 public key, always a valid point on the curve. Its exchange form is ANSI X9.63
// uncompressed: 0x04, then the 32-byte X and Y coordinates (65 bytes). Copies share the
// underlying key object, which is never modified.
class P256PublicKey {
public:
    static constexpr std::size_t x963Size = 65;
    using X963 = std::array<std::uint8_t, x963Size>;

    // Throws invalidKey for a wrong length, a prefix other than 0x04 (compressed and hybrid forms
    // are not accepted) or a point that is not on the curve.
    static P256PublicKey fromX963(std::span<const std::uint8_t> bytes);
    // The same check without an exception.
    static std::optional<P256PublicKey> parse(std::span<const std::uint8_t> bytes) noexcept;

    X963 x963() const { return x963_; }

    // True when `derSignature` is a strict DER ECDSA signature by this key over the SHA-256 digest
    // of `message`. Any malformed signature (empty, truncated, raw r||s, trailing bytes) is false.
    bool verify(std::span<const std::uint8_t> message,
                std::span<const std::uint8_t> derSignature) const noexcept;

    friend bool operator==(const P256PublicKey& a, const P256PublicKey& b) noexcept {
        return a.x963_ == b.x963_;
    }

private:
    friend class P256SigningKey;  // hands out its public half from the same key material

    struct KeyDeleter {
        void operator()(evp_pkey_st* key) const noexcept;
    };
    P256PublicKey(std::shared_ptr<evp_pkey_st> key, const X963& x963) : key_(std::move(key)), x963_(x963) {}

    std::shared_ptr<evp_pkey_st> key_;
    X963 x963_{};
};

}  // namespace platform
