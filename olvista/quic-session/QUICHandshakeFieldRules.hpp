#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "olvista/core/UUID.hpp"

namespace olvista {

// The field rules both hellos and the binding share. Each throws its QUICHandshakeError case.
namespace QUICHandshakeFieldRules {

inline constexpr std::size_t identifierByteCount = 47;
inline constexpr std::size_t nonceByteCount = 32;
inline constexpr std::size_t hostPublicKeyByteCount = 65;
inline constexpr std::size_t transportKeyDigestByteCount = 32;

// invalidSessionIdentifier for the all-zero UUID.
void checkSessionIdentifier(const UUID& identifier);
// invalidClientIdentifier unless 47 bytes of "bc1_" and canonical base64url of 32 bytes.
void checkClientIdentifier(std::string_view identifier);
// invalidHostIdentity unless 47 bytes of "bh1_" and canonical base64url of 32 bytes.
void checkHostIdentifier(std::string_view identifier);
// invalidNonce unless exactly 32 bytes, not all zero.
void checkNonce(std::span<const std::uint8_t> nonce);

bool isAllZero(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace QUICHandshakeFieldRules

}  // namespace olvista
