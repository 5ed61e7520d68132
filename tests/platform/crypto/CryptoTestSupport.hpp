/*
 * Helpers shared by the crypto tests: hex text to bytes and back, string literals to byte vectors,
 * and an assertion that a call throws CryptoError with a given code. Tests compare results as
 * lowercase hex through toHex, so failing expectations print readable digits.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/CryptoError.hpp"

namespace platform::testing {

// Hex text to bytes, for the test vectors; blanks are skipped so long vectors can be split.
inline std::vector<std::uint8_t> fromHex(std::string_view text) {
    // Digits of either case are accepted; any other character throws std::invalid_argument, which
    // expectCryptoError does not catch.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::vector<std::uint8_t> bytes;
    // -1 marks that no high nibble is waiting; otherwise it holds the first digit of the current
    // pair.
    int high = -1;
    for (char c : text) {
        // Only the space is skipped; tabs or newlines count as bad digits.
        if (c == ' ')
            continue;
        if (high < 0) {
            high = nibble(c);
        } else {
            // For the pair "a0" this pushes 10 * 16 + 0 = 160.
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + nibble(c)));
            high = -1;
        }
    }
    // A nibble left over means the text had an odd number of digits.
    if (high >= 0)
        throw std::invalid_argument("odd hex length");
    return bytes;
}

inline std::string toHex(std::span<const std::uint8_t> bytes) {
    // Lowercase digits, so the output matches the lowercase expected vectors.
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
    // Copies the characters only; no terminating zero is added.
    return {text.begin(), text.end()};
}

// Runs `action` and checks that it throws a CryptoError with `code`.
template <typename Action>
void expectCryptoError(CryptoError::Code code, Action&& action, const std::string& context = {}) {
    // Exceptions of other types pass through the catch and fail the test as uncaught; returning
    // normally is reported with the context text.
    try {
        action();
        ADD_FAILURE() << "no error: " << context;
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.code, code) << context << ": " << error.what();
    }
}

}  // namespace platform::testing
