/*
 * SHA-256 through OpenSSL's EVP digest interface, either in one call with hash() or incrementally
 * through an owned context. The constructor initialises the context, update() feeds it bytes, and
 * finish() produces the digest. finish() then reinitialises the context, so the same object can
 * start a new hash at once. A moved-from object has no context and throws on use.
 */
#include "platform/crypto/Sha256.hpp"

#include "platform/crypto/OpenSsl.hpp"

namespace platform {

using Code = CryptoError::Code;

Sha256::Digest Sha256::hash(std::span<const std::uint8_t> bytes) {
    Digest digest{};
    unsigned int size = 0;
    // nonNull gives EVP_Digest a real pointer even for an empty span, whose data may be null.
    if (EVP_Digest(openssl::nonNull(bytes.data()), bytes.size(), digest.data(), &size, EVP_sha256(),
                   nullptr) != 1 ||
        size != digestSize) {
        openssl::fail(Code::operationFailed, "SHA-256 failed");
    }
    return digest;
}

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const noexcept {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        openssl::fail(Code::operationFailed, "SHA-256 initialisation failed");
    }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!context_) {
        openssl::fail(Code::operationFailed, "SHA-256 used after move");
    }
    // Empty updates are skipped, which also avoids passing a possibly null data pointer.
    if (!bytes.empty() && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
        openssl::fail(Code::operationFailed, "SHA-256 update failed");
    }
}

Sha256::Digest Sha256::finish() {
    if (!context_) {
        openssl::fail(Code::operationFailed, "SHA-256 used after move");
    }
    Digest digest{};
    unsigned int size = 0;
    // Reinitialising after the final step resets the context to an empty input, so the next
    // update() starts a fresh digest.
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1 || size != digestSize ||
        EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        openssl::fail(Code::operationFailed, "SHA-256 finish failed");
    }
    return digest;
}

}  // namespace platform
