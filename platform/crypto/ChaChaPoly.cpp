/*
 * Implements ChaCha20-Poly1305 seal and open on OpenSSL's EVP cipher interface. Each call checks
 * the key, nonce and tag lengths, then creates a fresh cipher context keyed with the nonce and fed
 * the associated data. It streams the payload through that context in pieces that fit OpenSSL's
 * int lengths. Sealing finishes the cipher and then reads the tag. Opening sets the expected tag
 * before finishing, so the final call is what verifies it. The vector overloads only lay out, or
 * split, the ciphertext-then-tag form around the span versions.
 */
#include "platform/crypto/ChaChaPoly.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "platform/crypto/OpenSsl.hpp"

namespace platform {
namespace {

using Code = CryptoError::Code;

// Length errors throw before any OpenSSL call, so EVP_CipherInit_ex never reads a key or nonce of
// the wrong size.
void checkKeyAndNonce(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
    if (key.size() != ChaChaPoly::keySize) {
        openssl::fail(Code::invalidKey, "ChaCha20-Poly1305 key must be 32 bytes");
    }
    if (nonce.size() != ChaChaPoly::nonceSize) {
        openssl::fail(Code::invalidLength, "ChaCha20-Poly1305 nonce must be 12 bytes");
    }
}

void checkParameters(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> tag) {
    checkKeyAndNonce(key, nonce);
    if (tag.size() != ChaChaPoly::tagSize) {
        openssl::fail(Code::invalidLength, "ChaCha20-Poly1305 tag must be 16 bytes");
    }
}

// OpenSSL takes lengths as int; longer inputs are fed in pieces.
bool update(EVP_CIPHER_CTX* context, std::uint8_t* out, std::span<const std::uint8_t> in) {
    // Each piece is at most 2^30 bytes, below INT_MAX, so the cast to int is exact. A 3 GiB input
    // goes in as three 1 GiB pieces.
    constexpr std::size_t chunk = 1u << 30;
    while (!in.empty()) {
        const std::size_t size = in.size() < chunk ? in.size() : chunk;
        int written = 0;
        // With a null output, the call only feeds associated data to Poly1305 and writes nothing.
        // That is why the written count is checked only when there is an output buffer.
        if (EVP_CipherUpdate(context, out, &written, in.data(), static_cast<int>(size)) != 1 ||
            (out != nullptr && written != static_cast<int>(size))) {
            return false;
        }
        in = in.subspan(size);
        if (out != nullptr) {
            out += size;
        }
    }
    return true;
}

openssl::CipherCtxPtr startCipher(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> associatedData, bool encrypt) {
    // A fresh context per call carries no state from one message to the next.
    openssl::CipherCtxPtr context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(),
                          encrypt ? 1 : 0) != 1 ||
        !update(context.get(), nullptr, associatedData)) {
        openssl::fail(Code::operationFailed, "ChaCha20-Poly1305 initialisation failed");
    }
    return context;
}

}  // namespace

void ChaChaPoly::seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associatedData,
                      std::span<std::uint8_t> ciphertext, std::span<std::uint8_t> tag) {
    checkParameters(key, nonce, tag);
    if (ciphertext.size() != plaintext.size()) {
        openssl::fail(Code::invalidLength, "ChaCha20-Poly1305 output must be as long as the input");
    }
    auto context = startCipher(key, nonce, associatedData, true);
    // A stream cipher writes nothing at the end; the buffer is only there to be a valid target.
    std::uint8_t finalBlock[16];
    int finalSize = 0;
    if (!update(context.get(), ciphertext.data(), plaintext) ||
        EVP_CipherFinal_ex(context.get(), finalBlock, &finalSize) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize), tag.data()) !=
            1) {
        openssl::fail(Code::operationFailed, "ChaCha20-Poly1305 encryption failed");
    }
}

std::vector<std::uint8_t> ChaChaPoly::seal(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> plaintext,
                                           std::span<const std::uint8_t> associatedData) {
    // The layout is the ciphertext first and the tag in the last 16 bytes. A 5-byte plaintext
    // gives a 21-byte vector, split into bytes 0 to 4 and 5 to 20.
    std::vector<std::uint8_t> sealed(plaintext.size() + tagSize);
    std::span<std::uint8_t> out(sealed);
    seal(key, nonce, plaintext, associatedData, out.first(plaintext.size()), out.last(tagSize));
    return sealed;
}

void ChaChaPoly::open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
                      std::span<const std::uint8_t> associatedData, std::span<std::uint8_t> plaintext) {
    checkParameters(key, nonce, tag);
    if (plaintext.size() != ciphertext.size()) {
        openssl::fail(Code::invalidLength, "ChaCha20-Poly1305 output must be as long as the input");
    }
    auto context = startCipher(key, nonce, associatedData, false);
    // OpenSSL wants a writable tag buffer; it only reads it.
    std::uint8_t expectedTag[tagSize];
    std::copy(tag.begin(), tag.end(), expectedTag);
    if (!update(context.get(), plaintext.data(), ciphertext) ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize), expectedTag) !=
            1) {
        // A failure here wipes any bytes already decrypted, because the tag has not been checked
        // yet.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        openssl::fail(Code::operationFailed, "ChaCha20-Poly1305 decryption failed");
    }
    // A stream cipher writes nothing at the end; the buffer is only there to be a valid target.
    std::uint8_t finalBlock[16];
    int finalSize = 0;
    // With the expected tag set, this final call is where OpenSSL compares the tags; a mismatch
    // returns a value other than 1.
    if (EVP_CipherFinal_ex(context.get(), finalBlock, &finalSize) != 1) {
        // Unauthenticated plaintext must not reach the caller.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        openssl::fail(Code::authenticationFailed, "ChaCha20-Poly1305 authentication failed");
    }
}

std::vector<std::uint8_t> ChaChaPoly::open(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> sealed,
                                           std::span<const std::uint8_t> associatedData) {
    checkKeyAndNonce(key, nonce);
    // The check comes before the split, because sealed.size() - tagSize would wrap around for a
    // shorter input. An input of exactly 16 bytes opens to an empty message.
    if (sealed.size() < tagSize) {
        openssl::fail(Code::authenticationFailed, "ChaCha20-Poly1305 input shorter than its tag");
    }
    const auto ciphertext = sealed.first(sealed.size() - tagSize);
    std::vector<std::uint8_t> plaintext(ciphertext.size());
    open(key, nonce, ciphertext, sealed.last(tagSize), associatedData, plaintext);
    return plaintext;
}

}  // namespace platform
