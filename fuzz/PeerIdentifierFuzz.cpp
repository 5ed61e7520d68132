// Feeds arbitrary text to the identifier readers and arbitrary bytes to the host key checks. No
// input may throw, and an identifier accepted as valid must be exactly the encoding of its 32 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "olvista/core/ClientLookupIdentity.hpp"
#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/SecureIdentifier.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void checkText(std::string_view text) {
    if (const auto bytes = olvista::Base64URL::decode(text)) {
        // Whatever decodes, however it was spelled, re-encodes to a text that decodes the same.
        require(olvista::Base64URL::decode(olvista::Base64URL::encode(*bytes)) == bytes);
    }
    for (const std::string_view prefix : {"bc1_", "bh1_", "bl1_"}) {
        if (olvista::SecureIdentifier::isValid(text, prefix)) {
            const auto body = text.substr(prefix.size());
            const auto bytes = olvista::Base64URL::decode(body);
            require(bytes && bytes->size() == 32 && olvista::Base64URL::encode(*bytes) == body);
            require(text.size() == 47);
        }
    }
    require(olvista::ClientIdentity::isValid(text) == olvista::SecureIdentifier::isValid(text, "bc1_"));
    require(olvista::ClientLookupIdentity::isValid(text) == olvista::SecureIdentifier::isValid(text, "bl1_"));
    (void)olvista::HostPublicIdentity::displayFingerprint(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    checkText(std::string_view(reinterpret_cast<const char*>(data), size));

    // As key material: the first 65 bytes a public key, then one byte giving the signature's
    // length, the signature, and the rest the message. The checks answer false for malformed
    // input and never throw.
    const auto key = input.first(std::min<std::size_t>(size, 65));
    auto rest = input.subspan(key.size());
    const std::size_t signatureLength = rest.empty() ? 0 : rest[0];
    rest = rest.subspan(rest.empty() ? 0 : 1);
    const auto signature = rest.first(std::min(rest.size(), signatureLength));
    const auto message = rest.subspan(signature.size());
    const auto identifier = olvista::HostPublicIdentity::identifier(key);
    require(olvista::SecureIdentifier::isValid(identifier, "bh1_"));
    (void)olvista::HostPublicIdentity::isValid(identifier, key);
    (void)olvista::HostPublicIdentity::verify(signature, message, key);
    return 0;
}
