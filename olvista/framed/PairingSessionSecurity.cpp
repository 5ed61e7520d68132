/*
 * Derives the keys, codes and authenticators of a nearby pairing from an X25519 exchange bound to
 * a transcript of both hellos. Both sides first compute the transcript hash over the session
 * descriptor and the two hellos. From it and the ephemeral keys they derive the channel key, with
 * the bootstrap key as salt. Each later step derives its own subkey from the channel key and
 * transcript hash under a distinct purpose: the displayed verification code, the confirmations,
 * the sealed credential and sync record, and the receipt and completion MACs. The two sides agree
 * on any of these values only if they used identical transcript inputs and the same bootstrap key.
 */
#include "olvista/framed/PairingSessionSecurity.hpp"

#include <cstdio>
#include <limits>
#include <memory>

#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/UTF8.hpp"
#include "olvista/framed/PairingText.hpp"
#include "olvista/quic-session/LabeledPayload.hpp"
#include "platform/crypto/ChaChaPoly.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/HkdfSha256.hpp"
#include "platform/crypto/HmacSha256.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/crypto/X25519.hpp"

namespace olvista::PairingSessionSecurity {
namespace {

namespace Labels = ProtocolIdentifiers::Pairing;

// Device names are trimmed and then capped at this many UTF-8 bytes before they enter the
// transcript.
constexpr std::size_t maximumDeviceNameByteCount = 80;
constexpr std::size_t keyByteCount = 32;
// Sealed data is laid out as nonce, ciphertext, tag, so it is this many bytes longer than its
// plaintext.
constexpr std::size_t sealedOverheadByteCount =
    platform::ChaChaPoly::nonceSize + platform::ChaChaPoly::tagSize;

// Subkey purposes.
constexpr std::string_view verificationPurpose = "verification";
// Each purpose string yields an independent subkey, so a MAC or ciphertext made for one step
// cannot verify or open under another.
constexpr std::string_view confirmationPurpose = "confirmation";
constexpr std::string_view credentialPurpose = "credential";
constexpr std::string_view pairingSyncPurpose = "pairing-sync";
constexpr std::string_view credentialReceiptPurpose = "credential-receipt";
constexpr std::string_view credentialCompletionPurpose = "credential-completion";

// The label, 0x00 and the given bytes appended bare.
std::vector<std::uint8_t> labelThen(std::string_view label, std::span<const std::uint8_t> bytes) {
    // The buffer is sized exactly: the label, one 0x00 separator, then the bytes with no length
    // prefix.
    ByteWriter writer(label.size() + 1 + bytes.size());
    writer.writeText(label);
    writer.writeU8(0x00);
    writer.writeBytes(bytes);
    return std::move(writer).take();
}

platform::SecureBytes subkey(std::string_view purpose, std::span<const std::uint8_t> channelKey,
                             std::span<const std::uint8_t> transcriptHash) {
    // HKDF runs with the channel key as input key material and an empty salt; the info binds both
    // the purpose and the transcript hash, so changing either gives a different 32-byte key.
    const auto info = labeledPayload(Labels::nearbySubkeyLabel, {textBytes(purpose), transcriptHash});
    return platform::HkdfSha256::deriveKey(channelKey, {}, info, keyByteCount);
}

// The MAC input is the label, 0x00, the length-prefixed role text, one byte for matches, and the
// length-prefixed transcript hash; flipping either the role or matches changes the authenticator.
platform::HmacSha256::Code confirmationAuthenticator(bool matches, PairingConfirmationRole role,
                                                     std::span<const std::uint8_t> channelKey,
                                                     std::span<const std::uint8_t> transcriptHash) {
    ByteWriter message;
    message.writeText(Labels::nearbyConfirmationLabel);
    message.writeU8(0x00);
    PairingText::writeLengthPrefixed(message, textBytes(rawValue(role)));
    message.writeU8(matches ? 1 : 0);  // bare, without a length
    PairingText::writeLengthPrefixed(message, transcriptHash);
    const auto key = subkey(confirmationPurpose, channelKey, transcriptHash);
    return platform::HmacSha256::compute(key.view(), message.view());
}

// Binds a MAC to the whole credential, its signature included, and to this pairing's transcript.
std::vector<std::uint8_t> credentialBinding(std::string_view label, const PairingCredential& credential,
                                            std::span<const std::uint8_t> transcriptHash) {
    // The signing payload carries the shared secret: hash it in place rather than copy it.
    ByteWriter signature;
    // The signature is length-prefixed before hashing, so the digest also fixes where the signing
    // payload ends and the signature begins.
    PairingText::writeLengthPrefixed(signature, credential.signature);
    platform::Sha256 covered;
    covered.update(credential.signingPayload().view());
    covered.update(signature.view());
    const auto digest = covered.finish();
    // The MAC input holds only the transcript hash and a digest of the credential, never the
    // credential's secret bytes themselves.
    return labeledPayload(label, {transcriptHash, digest});
}

platform::HmacSha256::Code credentialMac(std::string_view purpose, std::string_view label,
                                         const PairingCredential& credential,
                                         std::span<const std::uint8_t> channelKey,
                                         std::span<const std::uint8_t> transcriptHash) {
    // Receipt and completion pass different purposes and labels here, so the same credential
    // yields different MACs for the two messages.
    const auto key = subkey(purpose, channelKey, transcriptHash);
    return platform::HmacSha256::compute(key.view(), credentialBinding(label, credential, transcriptHash));
}

std::vector<std::uint8_t> sealJson(std::string_view purpose, platform::SecureBytes plaintext,
                                   std::span<const std::uint8_t> channelKey,
                                   std::span<const std::uint8_t> transcriptHash,
                                   platform::RandomSource& random) {
    // The plaintext is taken by value, so each caller hands over a fresh secret buffer.
    const auto key = subkey(purpose, channelKey, transcriptHash);
    std::vector<std::uint8_t> sealed(sealedOverheadByteCount + plaintext.size());
    const auto nonce = std::span(sealed).first(platform::ChaChaPoly::nonceSize);
    // A new random nonce is drawn for each seal and stored at the front of the output for
    // openSealed to read.
    random.fill(nonce);
    const auto ciphertext = std::span(sealed).subspan(platform::ChaChaPoly::nonceSize, plaintext.size());
    const auto tag = std::span(sealed).last(platform::ChaChaPoly::tagSize);
    // The transcript hash is the associated data, so the sealed bytes open only under the same
    // transcript they were made for.
    platform::ChaChaPoly::seal(key.view(), nonce, plaintext.view(), transcriptHash, ciphertext, tag);
    return sealed;
}

platform::SecureBytes openSealed(std::string_view purpose, std::span<const std::uint8_t> sealed,
                                 std::span<const std::uint8_t> channelKey,
                                 std::span<const std::uint8_t> transcriptHash) {
    // This check comes before slicing: a shorter input would make the ciphertext length below wrap
    // around. Input of exactly the overhead opens to an empty plaintext.
    if (sealed.size() < sealedOverheadByteCount) {
        throw platform::CryptoError(platform::CryptoError::Code::invalidLength,
                                    "sealed pairing data is shorter than a nonce and a tag");
    }
    const auto key = subkey(purpose, channelKey, transcriptHash);
    const auto nonce = sealed.first(platform::ChaChaPoly::nonceSize);
    const auto ciphertext =
        sealed.subspan(platform::ChaChaPoly::nonceSize, sealed.size() - sealedOverheadByteCount);
    const auto tag = sealed.last(platform::ChaChaPoly::tagSize);
    platform::SecureBytes plaintext(ciphertext.size());
    // The tag, the associated data and the key must all match the sealing side's for this to
    // produce the plaintext.
    platform::ChaChaPoly::open(key.view(), nonce, ciphertext, tag, transcriptHash, plaintext.mutableView());
    return plaintext;
}

}  // namespace

// Both sides pass names through here inside transcriptHash, so names that differ only in leading
// or trailing whitespace hash the same.
std::string normalizedDeviceName(std::string_view name) {
    const std::string_view trimmed = PairingText::trimmingWhitespaceAndNewlines(name);
    // A trimmed name within the limit is kept unchanged; a longer one is cut to a prefix of whole
    // characters so no multi-byte character is split.
    if (trimmed.size() <= maximumDeviceNameByteCount) {
        return std::string(trimmed);
    }
    return UTF8::prefixOfWholeCharacters(trimmed, maximumDeviceNameByteCount);
}

TranscriptHash transcriptHash(const PairingSessionDescriptor& descriptor, std::string_view clientName,
                              std::string_view clientIdentifier, std::span<const std::uint8_t> clientNonce,
                              std::span<const std::uint8_t> clientEphemeralPublicKey,
                              std::span<const std::uint8_t> hostNonce,
                              std::span<const std::uint8_t> hostEphemeralPublicKey) {
    // The fields go into the labeled payload in this fixed order; host and client must supply
    // identical values for every one, or their hashes and all keys derived from them differ.
    const std::string name = normalizedDeviceName(clientName);
    return platform::Sha256::hash(
        labeledPayload(Labels::nearbyTranscriptLabel,
                       {textBytes(descriptor.invitationIdentifier), textBytes(descriptor.hostIdentifier),
                        descriptor.hostPublicKey, textBytes(name), textBytes(clientIdentifier), clientNonce,
                        clientEphemeralPublicKey, hostNonce, hostEphemeralPublicKey}));
}

// Uses the descriptor made from the invitation, so both overloads give the same hash for the same
// offer.
TranscriptHash transcriptHash(const PairingInvitation& invitation, std::string_view clientName,
                              std::string_view clientIdentifier, std::span<const std::uint8_t> clientNonce,
                              std::span<const std::uint8_t> clientEphemeralPublicKey,
                              std::span<const std::uint8_t> hostNonce,
                              std::span<const std::uint8_t> hostEphemeralPublicKey) {
    return transcriptHash(invitation.sessionDescriptor(), clientName, clientIdentifier, clientNonce,
                          clientEphemeralPublicKey, hostNonce, hostEphemeralPublicKey);
}

// The host's identity signature is made over this payload, so the signature covers both hellos
// through the transcript hash.
std::vector<std::uint8_t> hostIdentityPayload(std::span<const std::uint8_t> transcriptHash) {
    return labeledPayload(Labels::nearbyHostProofLabel, {transcriptHash});
}

platform::SecureBytes channelKey(std::span<const std::uint8_t> privateKey,
                                 std::span<const std::uint8_t> peerPublicKey,
                                 std::span<const std::uint8_t> bootstrapKey,
                                 std::span<const std::uint8_t> transcriptHash) {
    // Each side combines its own private key with the peer's public key, and both arrive at the
    // same shared secret.
    const auto shared = platform::X25519::sharedSecret(privateKey, peerPublicKey);
    const auto info = labelThen(Labels::nearbyChannelLabel, transcriptHash);
    // The bootstrap key is the HKDF salt, so a peer that lacks the invitation's secret derives a
    // different channel key even from the same exchange.
    return platform::HkdfSha256::deriveKey(shared.view(), bootstrapKey, info, keyByteCount);
}

std::string verificationCode(std::span<const std::uint8_t> channelKey,
                             std::span<const std::uint8_t> transcriptHash) {
    const auto key = subkey(verificationPurpose, channelKey, transcriptHash);
    const auto mac = platform::HmacSha256::compute(
        key.view(), labelThen(Labels::nearbyVerificationCodeLabel, transcriptHash));
    // The first four MAC bytes are read as a big-endian number.
    const std::uint32_t value = std::uint32_t{mac[0]} << 24 | std::uint32_t{mac[1]} << 16 |
                                std::uint32_t{mac[2]} << 8 | std::uint32_t{mac[3]};
    // For example, a value of 1234567890 gives 567890, which prints as "567 890"; a code of 42
    // prints as "000 042".
    const std::uint32_t code = value % 1'000'000;
    // Seven characters plus the terminating NUL fit exactly in eight bytes.
    char text[8];
    std::snprintf(text, sizeof text, "%03u %03u", static_cast<unsigned>(code / 1000),
                  static_cast<unsigned>(code % 1000));
    return text;
}

PairingConfirmation confirmation(bool matches, PairingConfirmationRole role,
                                 std::span<const std::uint8_t> channelKey,
                                 std::span<const std::uint8_t> transcriptHash) {
    const auto authenticator = confirmationAuthenticator(matches, role, channelKey, transcriptHash);
    return PairingConfirmation{matches, role, {authenticator.begin(), authenticator.end()}};
}

bool verify(const PairingConfirmation& confirmation, PairingConfirmationRole expectedRole,
            std::span<const std::uint8_t> channelKey, std::span<const std::uint8_t> transcriptHash) noexcept {
    // The caller passes the role it expects from its peer; a confirmation that claims any other
    // role is refused before any key is derived.
    if (confirmation.role != expectedRole) {
        return false;
    }
    // Any exception from derivation becomes false, as this function is noexcept.
    try {
        const auto expected =
            confirmationAuthenticator(confirmation.matches, confirmation.role, channelKey, transcriptHash);
        return platform::constantTimeEqual(expected, confirmation.authenticator);
    } catch (...) {
        return false;
    }
}

PairingEncryptedCredential seal(const PairingCredential& credential, std::span<const std::uint8_t> channelKey,
                                std::span<const std::uint8_t> transcriptHash,
                                platform::RandomSource& random) {
    // The credential is encoded as secret JSON and sealed under the credential subkey; that
    // purpose keeps it from opening as a sync record.
    return PairingEncryptedCredential{
        sealJson(credentialPurpose, encodeSecretJson(credential), channelKey, transcriptHash, random)};
}

PairingEncryptedCredential seal(const PairingCredential& credential, std::span<const std::uint8_t> channelKey,
                                std::span<const std::uint8_t> transcriptHash) {
    // Uses the shared system random source for the nonce; the other overload accepts a source the
    // caller chooses.
    return seal(credential, channelKey, transcriptHash, platform::SecureRandom::shared());
}

PairingCredential open(const PairingEncryptedCredential& credential, std::span<const std::uint8_t> channelKey,
                       std::span<const std::uint8_t> transcriptHash) {
    const auto plaintext = openSealed(credentialPurpose, credential.sealedData, channelKey, transcriptHash);
    // The credential is decoded only after opening has produced the plaintext.
    return decodeSecretJson<PairingCredential>(plaintext.view());
}

std::vector<std::uint8_t> sealPairingSync(const PairingSyncRecord& record,
                                          std::span<const std::uint8_t> channelKey,
                                          std::span<const std::uint8_t> transcriptHash,
                                          platform::RandomSource& random) {
    // Same layout as the credential, under the pairing-sync subkey.
    return sealJson(pairingSyncPurpose, encodeSecretJson(record), channelKey, transcriptHash, random);
}

std::vector<std::uint8_t> sealPairingSync(const PairingSyncRecord& record,
                                          std::span<const std::uint8_t> channelKey,
                                          std::span<const std::uint8_t> transcriptHash) {
    return sealPairingSync(record, channelKey, transcriptHash, platform::SecureRandom::shared());
}

PairingSyncRecord openPairingSync(std::span<const std::uint8_t> sealed,
                                  std::span<const std::uint8_t> channelKey,
                                  std::span<const std::uint8_t> transcriptHash) {
    // Bytes sealed for the credential purpose do not open here, because the subkey differs.
    const auto plaintext = openSealed(pairingSyncPurpose, sealed, channelKey, transcriptHash);
    return decodeSecretJson<PairingSyncRecord>(plaintext.view());
}

PairingCredentialReceipt credentialReceipt(const PairingCredential& credential,
                                           std::span<const std::uint8_t> channelKey,
                                           std::span<const std::uint8_t> transcriptHash) {
    const auto mac = credentialMac(credentialReceiptPurpose, Labels::nearbyCredentialReceiptLabel, credential,
                                   channelKey, transcriptHash);
    // The MAC bytes are copied into the receipt's vector.
    return PairingCredentialReceipt{{mac.begin(), mac.end()}};
}

bool verify(const PairingCredentialReceipt& receipt, const PairingCredential& credential,
            std::span<const std::uint8_t> channelKey, std::span<const std::uint8_t> transcriptHash) noexcept {
    // Recomputes the receipt MAC from the credential the host sent and compares it with the
    // client's; derivation errors count as a mismatch.
    try {
        const auto expected = credentialMac(credentialReceiptPurpose, Labels::nearbyCredentialReceiptLabel,
                                            credential, channelKey, transcriptHash);
        return platform::constantTimeEqual(expected, receipt.authenticator);
    } catch (...) {
        return false;
    }
}

PairingCredentialCompletion credentialCompletion(const PairingCredential& credential,
                                                 std::span<const std::uint8_t> channelKey,
                                                 std::span<const std::uint8_t> transcriptHash) {
    const auto mac = credentialMac(credentialCompletionPurpose, Labels::nearbyCredentialCompletionLabel,
                                   credential, channelKey, transcriptHash);
    // sealedPairingSync is left empty here; bytes from sealPairingSync can be placed in it when
    // the client asked for sync.
    return PairingCredentialCompletion{{mac.begin(), mac.end()}, std::nullopt};
}

// Only the authenticator is checked; sealedPairingSync is not covered by this MAC.
bool verify(const PairingCredentialCompletion& completion, const PairingCredential& credential,
            std::span<const std::uint8_t> channelKey, std::span<const std::uint8_t> transcriptHash) noexcept {
    try {
        const auto expected =
            credentialMac(credentialCompletionPurpose, Labels::nearbyCredentialCompletionLabel, credential,
                          channelKey, transcriptHash);
        return platform::constantTimeEqual(expected, completion.authenticator);
    } catch (...) {
        return false;
    }
}

}  // namespace olvista::PairingSessionSecurity
