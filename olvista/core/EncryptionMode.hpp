#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace olvista {

// How a framed session protects its records; advertised in the host's service record ("enc") and
// set in its configuration, always as the raw value.
enum class EncryptionMode {
    chaChaPoly,  // "cc20": records sealed with ChaCha20-Poly1305 under keys from the handshake
    tlsPSK,      // "tls12": records carried over TLS 1.2 with a pre-shared key
};

inline constexpr std::array<EncryptionMode, 2> allEncryptionModes = {EncryptionMode::chaChaPoly,
                                                                     EncryptionMode::tlsPSK};

std::string_view rawValue(EncryptionMode mode) noexcept;

// Exactly "cc20" or "tls12", case-sensitive; nothing for any other text.
std::optional<EncryptionMode> encryptionModeFromRawValue(std::string_view rawValue) noexcept;

}  // namespace olvista
