#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// ChaCha20-Poly1305 authenticated encryption (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag.
// A nonce must never be used twice with the same key; choosing it is the caller's job.
class ChaChaPoly {
public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;

    // Encrypts `plaintext` into `ciphertext` (same size; may be the same memory) and writes the tag.
    // Lets a caller assemble a sealed record in one buffer.
    static void seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associatedData,
                     std::span<std::uint8_t> ciphertext, std::span<std::uint8_t> tag);

    // The ciphertext followed by the 16-byte tag.
    static std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> associatedData);

    // Decrypts `ciphertext` into `plaintext` (same size; may be the same memory) after checking the tag.
    // A tag that does not match throws authenticationFailed, and `plaintext` is then zeroed.
    static void open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
                     std::span<const std::uint8_t> associatedData, std::span<std::uint8_t> plaintext);

    // Opens the ciphertext-and-tag form that seal() returns; shorter than a tag throws
    // authenticationFailed, like any other input that cannot be authentic.
    static std::vector<std::uint8_t> open(std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> sealed,
                                          std::span<const std::uint8_t> associatedData);
};

}  // namespace platform
