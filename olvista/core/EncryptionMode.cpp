#include "olvista/core/EncryptionMode.hpp"

namespace olvista {
namespace {

constexpr std::string_view chaChaPolyRawValue = "cc20";
constexpr std::string_view tlsPSKRawValue = "tls12";

}  // namespace

std::string_view rawValue(EncryptionMode mode) noexcept {
    switch (mode) {
        case EncryptionMode::chaChaPoly:
            return chaChaPolyRawValue;
        case EncryptionMode::tlsPSK:
            return tlsPSKRawValue;
    }
    return {};
}

std::optional<EncryptionMode> encryptionModeFromRawValue(std::string_view rawValue) noexcept {
    for (const auto mode : allEncryptionModes) {
        if (olvista::rawValue(mode) == rawValue) {
            return mode;
        }
    }
    return std::nullopt;
}

}  // namespace olvista
