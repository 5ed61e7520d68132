#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "olvista/quic-session/QUICHandshakeMessage.hpp"

namespace olvista {

// The BQH1 form of a handshake message: "BQH1", the tag, three zero bytes, then the body.
// Integers are big-endian; strings carry a 16-bit length; lists an 8-bit count.
namespace QUICHandshakeCodec {

inline constexpr std::size_t maximumMessageByteCount = 65'536;
inline constexpr std::size_t headerByteCount = 8;
inline constexpr std::size_t maximumSignatureByteCount = 80;
inline constexpr std::size_t codeByteCount = 32;

// Throws QUICHandshakeError: invalidSignature for a host proof signature that is not 1...80 bytes
// of DER P-256 ECDSA, invalidProof for a code that is not 32 bytes, invalidLength for a result
// above the maximum.
std::vector<std::uint8_t> encode(const QUICHandshakeMessage& message);

// Throws the first broken rule: QUICHandshakeError for the framing and field rules, the version,
// feature and codec-list errors of the shared validators unchanged.
QUICHandshakeMessage decode(std::span<const std::uint8_t> bytes);

// True when the bytes are strict DER of a P-256 ECDSA signature of 1...80 bytes.
bool isWellFormedSignature(std::span<const std::uint8_t> signature) noexcept;

}  // namespace QUICHandshakeCodec

}  // namespace olvista
