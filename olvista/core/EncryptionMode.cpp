/*
 * Maps modes to and from their raw texts by a linear search of the two-entry case table in
 * JsonTextEnumeration, so both directions follow that one table.
 */
#include "olvista/core/EncryptionMode.hpp"

namespace olvista {

std::string_view rawValue(EncryptionMode mode) noexcept {
    for (const auto& [candidate, text] : JsonTextEnumeration<EncryptionMode>::cases) {
        if (candidate == mode) {
            return text;
        }
    }
    // A value outside the table gives an empty view.
    return {};
}

std::optional<EncryptionMode> encryptionModeFromRawValue(std::string_view rawValue) noexcept {
    for (const auto& [mode, text] : JsonTextEnumeration<EncryptionMode>::cases) {
        if (text == rawValue) {
            return mode;
        }
    }
    return std::nullopt;
}

}  // namespace olvista
