#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "olvista/core/JsonCoding.hpp"

namespace olvista {

// How a framed session protects its records; advertised in the host's service record ("enc") and
// set in its configuration, always as the raw value.
enum class EncryptionMode {
    chaChaPoly,  // records sealed with ChaCha20-Poly1305 under keys from the handshake
    tlsPSK,      // records carried over TLS 1.2 with a pre-shared key
};

// The raw values, also the JSON form.
template <>
struct JsonTextEnumeration<EncryptionMode> {
    static constexpr std::array<std::pair<EncryptionMode, std::string_view>, 2> cases{{
        {EncryptionMode::chaChaPoly, "cc20"},
        {EncryptionMode::tlsPSK, "tls12"},
    }};
};

inline constexpr std::array<EncryptionMode, 2> allEncryptionModes = {EncryptionMode::chaChaPoly,
                                                                     EncryptionMode::tlsPSK};

std::string_view rawValue(EncryptionMode mode) noexcept;

// Exactly "cc20" or "tls12", case-sensitive; nothing for any other text.
std::optional<EncryptionMode> encryptionModeFromRawValue(std::string_view rawValue) noexcept;

}  // namespace olvista
