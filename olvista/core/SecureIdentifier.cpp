/*
 * Generates and checks prefixed random identifiers whose body is the URL-safe Base64 of byteCount
 * random bytes. Encoding uses Base64::encodeURL. Decoding maps the URL alphabet back to the
 * standard one, restores padding, and uses the shared Base64 decoder, retrying once with the spare
 * bits cleared. isValid requires the prefix, a body that decodes to exactly byteCount bytes, and a
 * re-encoding that reproduces the body, so the tolerant decoder does not widen what is accepted.
 */
#include "olvista/core/SecureIdentifier.hpp"

#include <array>

#include "olvista/core/Base64.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "platform/crypto/SecureRandom.hpp"

namespace olvista {
namespace Base64URL {
namespace {

// The decoder's Base64Error becomes nothing, so decode can retry instead of propagating it.
std::optional<std::vector<std::uint8_t>> decodeStandard(const std::string& text) {
    try {
        return Base64::decode(text);
    } catch (const Base64Error&) {
        return std::nullopt;
    }
}

constexpr std::string_view standardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    return Base64::encodeURL(bytes);
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    std::string standard(text);
    for (char& character : standard) {
        if (character == '-') {
            character = '+';
        } else if (character == '_') {
            character = '/';
        }
    }
    // This restores padding to a multiple of 4. "QQ" becomes "QQ==", while "Q" becomes "Q===",
    // which both decode attempts refuse.
    while (standard.size() % 4 != 0) {
        standard.push_back('=');
    }
    if (auto bytes = decodeStandard(standard)) {
        return bytes;
    }

    // The shared decoder refuses spare bits in the last character; this reader only drops them.
    // Clear them and try once more; any other fault fails again.
    const auto padding = standard.find('=');
    // This refuses text that needed no padding, a string that starts with padding, and three '='
    // characters.
    if (padding == std::string::npos || padding == 0 || standard.size() - padding > 2) {
        return std::nullopt;
    }
    char& last = standard[padding - 1];
    // The index is the character's 6-bit value. A character outside the standard alphabet gives
    // npos and is refused.
    const auto value = standardAlphabet.find(last);
    if (value == std::string_view::npos) {
        return std::nullopt;
    }
    // Before "==" the last character carries 2 data bits and 4 spare ones; before "=", 4 and 2.
    const std::size_t spareMask = standard.size() - padding == 2 ? 0x0F : 0x03;
    // For example, in "QR==", R has value 17; clearing the low four bits gives 16, which is 'Q',
    // so "QQ==" is decoded.
    last = standardAlphabet[value & ~spareMask];
    return decodeStandard(standard);
}

}  // namespace Base64URL

namespace SecureIdentifier {

std::string generate(std::string_view prefix, platform::RandomSource& random) {
    std::array<std::uint8_t, byteCount> bytes{};
    // The array starts zeroed and is overwritten by the random source.
    random.fill(bytes);
    return std::string(prefix) + Base64URL::encode(bytes);
}

std::string generate(std::string_view prefix) {
    return generate(prefix, platform::SecureRandom::shared());
}

bool isValid(std::string_view identifier, std::string_view prefix) {
    // The prefix is matched byte for byte; an empty prefix matches every identifier.
    if (!identifier.starts_with(prefix)) {
        return false;
    }
    const auto body = identifier.substr(prefix.size());
    const auto bytes = Base64URL::decode(body);
    if (!bytes || bytes->size() != byteCount) {
        return false;
    }
    // The exact re-encoding refuses bodies that decode only after their spare bits are dropped,
    // such as one ending in R where the encoder writes Q.
    return Base64URL::encode(*bytes) == body;
}

}  // namespace SecureIdentifier

namespace ClientIdentity {

bool isValid(std::string_view identifier) {
    // Delegates to the shared check with the client identity prefix.
    return SecureIdentifier::isValid(identifier, ProtocolIdentifiers::Identity::clientIdentifierPrefix);
}

}  // namespace ClientIdentity
}  // namespace olvista
