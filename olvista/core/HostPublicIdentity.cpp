/*
 * Names a host by hashing its public key, checks a name against a key, verifies signatures under
 * the key, and formats names for reading by eye. isValid recomputes the identifier and then parses
 * the key, so a name that matches unparseable bytes is still refused; verify parses the key afresh
 * on each call.
 */
#include "olvista/core/HostPublicIdentity.hpp"

#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/quic-session/LabeledPayload.hpp"
#include "platform/crypto/P256PublicKey.hpp"
#include "platform/crypto/Sha256.hpp"

namespace olvista::HostPublicIdentity {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; only ASCII and lead bytes start a character.
bool isUtf8Continuation(char character) {
    return (static_cast<unsigned char>(character) & 0xC0) == 0x80;
}

}  // namespace

std::string identifier(std::span<const std::uint8_t> publicKey) {
    // Not a labelled payload: the key follows the separator without a length field.
    platform::Sha256 digest;
    digest.update(textBytes(ProtocolIdentifiers::Identity::hostIdentifierLabel));
    const std::uint8_t separator = 0x00;
    digest.update(std::span(&separator, 1));
    digest.update(publicKey);
    return std::string(ProtocolIdentifiers::Identity::hostIdentifierPrefix) +
           Base64URL::encode(digest.finish());
}

bool isValid(std::string_view identifier, std::span<const std::uint8_t> publicKey) {
    // The string comparison comes first, so a mismatched name never reaches key parsing.
    return identifier == HostPublicIdentity::identifier(publicKey) &&
           platform::P256PublicKey::parse(publicKey);
}

bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> publicKey) noexcept {
    const auto key = platform::P256PublicKey::parse(publicKey);
    return key && key->verify(message, signature);
}

std::string displayFingerprint(std::string_view identifier) {
    const auto prefix = ProtocolIdentifiers::Identity::hostIdentifierPrefix;
    if (identifier.starts_with(prefix)) {
        identifier.remove_prefix(prefix.size());
    }
    // Groups count characters, not bytes, so a multi-byte character is never cut in two.
    std::string fingerprint;
    // There is at most one blank per four characters, so this is enough for an ASCII identifier.
    fingerprint.reserve(identifier.size() + identifier.size() / 4);
    std::size_t charactersInGroup = 0;
    for (const char byte : identifier) {
        if (!isUtf8Continuation(byte)) {
            // The blank goes before the fifth character rather than after the fourth, so none
            // trails: "abcdefgh" becomes "abcd efgh", and "abcde" becomes "abcd e".
            if (charactersInGroup == 4) {
                fingerprint.push_back(' ');
                charactersInGroup = 0;
            }
            ++charactersInGroup;
        }
        fingerprint.push_back(byte);
    }
    return fingerprint;
}

}  // namespace olvista::HostPublicIdentity
