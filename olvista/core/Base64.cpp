/*
 * Encodes bytes as Base64, either in the standard padded form or in the unpadded URL form, and
 * decodes strictly. Each decoder first checks padding, alphabet and length on the text, then hands
 * the body to decodeUnpadded. decodeUnpadded gathers six bits per character into bytes and refuses
 * any leftover set bits. The decode tables are built at compile time from the two alphabets.
 */
#include "olvista/core/Base64.hpp"

#include <string.h>

#include <array>

namespace olvista {
namespace {

constexpr std::string_view standardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t notInAlphabet = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

// Every byte value maps to notInAlphabet unless it is a character of the alphabet, which maps to
// its index from 0 to 63.
constexpr DecodeTable makeDecodeTable(std::string_view alphabet) {
    DecodeTable table{};
    table.fill(notInAlphabet);
    for (std::size_t index = 0; index < alphabet.size(); ++index) {
        table[static_cast<std::uint8_t>(alphabet[index])] = static_cast<std::uint8_t>(index);
    }
    return table;
}

constexpr DecodeTable standardTable = makeDecodeTable(standardAlphabet);
constexpr DecodeTable urlTable = makeDecodeTable(urlAlphabet);

std::string encodeWith(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
    std::string text;
    // Four characters for every started group of three bytes: 5 bytes reserve 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        const std::uint32_t group =
            (std::uint32_t{bytes[index]} << 16) | (std::uint32_t{bytes[index + 1]} << 8) | bytes[index + 2];
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += alphabet[(group >> 6) & 0x3F];
        text += alphabet[group & 0x3F];
    }
    // One or two trailing bytes are completed with zero bits, giving two or three characters; only
    // the standard form pads them to four.
    const std::size_t rest = bytes.size() - index;
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t{bytes[index]} << 16;
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        if (pad) {
            text += "==";
        }
    } else if (rest == 2) {
        const std::uint32_t group =
            (std::uint32_t{bytes[index]} << 16) | (std::uint32_t{bytes[index + 1]} << 8);
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += alphabet[(group >> 6) & 0x3F];
        if (pad) {
            text += '=';
        }
    }
    return text;
}

// Decoded bytes may be a secret: a refused text leaves none of them behind.
void wipe(std::vector<std::uint8_t>& bytes) noexcept {
    if (!bytes.empty()) {
        ::explicit_bzero(bytes.data(), bytes.size());
    }
}

// Decodes characters that are all in the alphabet; `text.size() % 4` is 0, 2 or 3.
std::vector<std::uint8_t> decodeUnpadded(std::string_view text, const DecodeTable& table) {
    std::vector<std::uint8_t> bytes;
    // E.g. 11 characters carry 66 bits, which is 8 bytes; the reserve is 11/4*3+2 = 8.
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (const char character : text) {
        const std::uint8_t value = table[static_cast<std::uint8_t>(character)];
        if (value == notInAlphabet) {
            wipe(bytes);
            throw Base64Error(Base64Error::Code::invalidCharacter);
        }
        bits = (bits << 6) | value;
        bitCount += 6;
        // Each full byte is taken from the top of the gathered bits, and the mask keeps only the
        // fewer than 8 leftover bits for the next character.
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> bitCount));
            bits &= (1u << bitCount) - 1;
        }
    }
    // The leftover bits are what the last character carries past the final byte: "QQ" decodes to
    // one byte, while "QR" is refused because 'R' leaves a 1 in the four spare bits.
    if (bits != 0) {
        wipe(bytes);
        throw Base64Error(Base64Error::Code::nonZeroSpareBits);
    }
    return bytes;
}

}  // namespace

Base64Error::Base64Error(Code code)
    : Error([code] {
          switch (code) {
              case Code::invalidCharacter:
                  return "Base64 text holds a character outside its alphabet";
              case Code::invalidLength:
                  return "Base64 text has an impossible length";
              case Code::invalidPadding:
                  return "Base64 text has wrong padding";
              case Code::nonZeroSpareBits:
                  return "Base64 text has non-zero spare bits";
          }
          // Reached only for a code outside the enumerators.
          return "invalid Base64 text";
      }()),
      code(code) {}

std::string Base64::encode(std::span<const std::uint8_t> bytes) {
    return encodeWith(bytes, standardAlphabet, true);
}

std::string Base64::encodeURL(std::span<const std::uint8_t> bytes) {
    return encodeWith(bytes, urlAlphabet, false);
}

std::vector<std::uint8_t> Base64::decode(std::string_view text) {
    std::size_t padding = 0;
    // Only trailing '=' characters count as padding; a text made only of '=' leaves an empty body,
    // and "====" then fails because the padding exceeds 2.
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    const std::string_view body = text.substr(0, text.size() - padding);
    // Characters come first, so that "=" inside the body is reported as misplaced padding.
    for (const char character : body) {
        if (character == '=') {
            throw Base64Error(Base64Error::Code::invalidPadding);
        }
        if (standardTable[static_cast<std::uint8_t>(character)] == notInAlphabet) {
            throw Base64Error(Base64Error::Code::invalidCharacter);
        }
    }
    // A single leftover character carries only 6 bits, less than a byte, so no encoding ends that
    // way.
    if (body.size() % 4 == 1) {
        throw Base64Error(Base64Error::Code::invalidLength);
    }
    // The padding must complete the last group of four exactly.
    if (padding > 2 || (body.size() + padding) % 4 != 0) {
        throw Base64Error(Base64Error::Code::invalidPadding);
    }
    return decodeUnpadded(body, standardTable);
}

std::vector<std::uint8_t> Base64::decodeURL(std::string_view text) {
    // The URL form has no padding, so an '=' anywhere is refused before any other check.
    for (const char character : text) {
        if (character == '=') {
            throw Base64Error(Base64Error::Code::invalidPadding);
        }
    }
    if (text.size() % 4 == 1) {
        // Check the alphabet first so a stray character is reported as what it is.
        for (const char character : text) {
            if (urlTable[static_cast<std::uint8_t>(character)] == notInAlphabet) {
                throw Base64Error(Base64Error::Code::invalidCharacter);
            }
        }
        throw Base64Error(Base64Error::Code::invalidLength);
    }
    // A stray character in a text of valid length is reported by decodeUnpadded, which first wipes
    // the bytes decoded so far.
    return decodeUnpadded(text, urlTable);
}

}  // namespace olvista
