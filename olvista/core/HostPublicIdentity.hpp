#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace olvista {

// A host is named by a digest of its P-256 identity public key ("bh1_" + base64url of SHA-256 over
// the identifier label, 0x00 and the 65-byte X9.63 key), so anyone holding the key can check the
// name, and the key signs the proofs that show a peer really is that host.
namespace HostPublicIdentity {

// The identifier of these key bytes; the key is not parsed.
std::string identifier(std::span<const std::uint8_t> publicKey);

// True when the identifier is the one derived from the key and the key is a valid P-256 point in
// uncompressed X9.63 form.
bool isValid(std::string_view identifier, std::span<const std::uint8_t> publicKey);

// True when the key parses, the signature is DER-encoded ECDSA and it signs SHA-256 of `message`
// under that key. Malformed input of any kind is false; nothing is thrown.
bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> publicKey) noexcept;

// For people comparing identifiers by eye: the text after "bh1_" (or any other text whole) in
// groups of four characters joined by single blanks.
std::string displayFingerprint(std::string_view identifier);

}  // namespace HostPublicIdentity

}  // namespace olvista
