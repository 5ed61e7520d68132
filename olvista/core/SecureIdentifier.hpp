#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/RandomSource.hpp"

namespace olvista {

// Base64url as identifiers use it: the URL alphabet ("-", "_") without "=" padding. Decoding is
// forgiving about the alphabet and padding so that a text pasted in either form still reads;
// identifiers themselves insist on the one canonical form (see SecureIdentifier::isValid).
namespace Base64URL {

std::string encode(std::span<const std::uint8_t> bytes);

// Nothing for a character outside both alphabets (blanks and line breaks included) or a length
// that no encoding produces. "+", "/" and correct "=" padding are accepted, and so are stray low
// bits in the last character, which are dropped.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace Base64URL

// A printable name for a peer: a fixed prefix followed by the base64url text of exactly 32 bytes.
// With the four-character prefixes every identifier is 47 characters long.
namespace SecureIdentifier {

inline constexpr std::size_t byteCount = 32;

// The prefix followed by 32 fresh random bytes. Production callers keep the default source, the
// system's secure generator.
std::string generate(std::string_view prefix, platform::RandomSource& random);
std::string generate(std::string_view prefix);

// True only for the prefix followed by the exact text that encoding 32 bytes produces, so one
// identifier never has two spellings: "+", "/", "=", a body of another length and a last
// character with non-zero spare bits are all refused.
bool isValid(std::string_view identifier, std::string_view prefix);

}  // namespace SecureIdentifier

// A client's identifier: "bc1_" and 32 random bytes, made once when the client is set up.
namespace ClientIdentity {

bool isValid(std::string_view identifier);

}  // namespace ClientIdentity

}  // namespace olvista
