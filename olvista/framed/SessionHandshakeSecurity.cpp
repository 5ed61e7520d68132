/*
 * Turns a framed-session handshake transcript into one canonical byte string and hashes it with
 * SHA-256. From that hash it derives the two direction keys and the labelled payloads the sides
 * sign or MAC. encode always runs validate first, so transcriptHash throws on a transcript that
 * breaks a wire limit instead of hashing it. Both sides must build the same Transcript and encode
 * it in the fixed field order below, or their hashes, keys and proofs will not agree. The JSON
 * form carries the same fields, with array lengths bounded on reading.
 */
#include "olvista/framed/SessionHandshakeSecurity.hpp"

#include <bit>

#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolVersion.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/quic-session/LabeledPayload.hpp"
#include "platform/crypto/HkdfSha256.hpp"
#include "platform/crypto/Sha256.hpp"

namespace olvista {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace TCP = ProtocolIdentifiers::TCP;

// This is the only version this side accepts; validateSelection checks the selected version
// against both this list and the client's offer.
constexpr std::array<ProtocolVersion, 1> locallySupportedVersions{ProtocolVersion::v1};

// Writes a four-byte count, then the raw bytes with no terminator: "ab" becomes 00 00 00 02 61 62.
// The prefix keeps neighbouring fields apart, so "ab","c" and "a","bc" encode differently.
void writeText(ByteWriter& out, std::string_view text) {
    out.writeU32(static_cast<std::uint32_t>(text.size()));
    out.writeText(text);
}

void writeBytes(ByteWriter& out, std::span<const std::uint8_t> bytes) {
    out.writeU32(static_cast<std::uint32_t>(bytes.size()));
    out.writeBytes(bytes);
}

// Writes the item count first, then each item length-prefixed; an empty list is four zero bytes.
void writeTextList(ByteWriter& out, const std::vector<std::string>& items) {
    out.writeU32(static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items) {
        writeText(out, item);
    }
}

}  // namespace

void SessionHandshakeSecurity::Transcript::toJson(JsonObjectWriter& out) const {
    out.write("selectedVersion", selectedVersion);
    out.write("clientSupportedVersions", clientSupportedVersions);
    out.write("clientSupportedFeatures", clientSupportedFeatures);
    out.write("selectedFeatures", selectedFeatures);
    out.write("clientName", clientName);
    out.write("clientIdentifier", clientIdentifier);
    out.write("clientSupportedDecoders", clientSupportedDecoders);
    out.write("clientSupportedAudioDecoders", clientSupportedAudioDecoders);
    out.write("clientWantsDisplayHidden", clientWantsDisplayHidden);
    out.write("clientWantsHostCursorHidden", clientWantsHostCursorHidden);
    out.write("clientNonce", clientNonce);
    out.write("clientEphemeralPublicKey", clientEphemeralPublicKey);
    out.write("hostName", hostName);
    out.write("hostIdentifier", hostIdentifier);
    out.write("hostPublicKey", hostPublicKey);
    out.write("hostNonce", hostNonce);
    out.write("hostEphemeralPublicKey", hostEphemeralPublicKey);
    out.write("hostDisplays", hostDisplays);
    out.write("selectedCodec", selectedCodec);
    out.write("selectedAudioCodec", selectedAudioCodec);
}

SessionHandshakeSecurity::Transcript SessionHandshakeSecurity::Transcript::fromJson(
    const JsonObjectReader& in) {
    // Array lengths are capped while reading; string contents and sizes are left to validate.
    const auto maximumVersions = static_cast<std::size_t>(ProtocolLimits::maximumVersionCount);
    const auto maximumFeatures = static_cast<std::size_t>(ProtocolLimits::maximumFeatureCount);
    const auto maximumCodecs = static_cast<std::size_t>(ProtocolLimits::maximumCodecCount);
    const auto maximumDisplays = static_cast<std::size_t>(ProtocolLimits::maximumDisplayCount);
    // An absent selectedAudioCodec reads as no codec; every other member is required.
    return Transcript{
        .selectedVersion = in.required<std::uint16_t>("selectedVersion"),
        .clientSupportedVersions =
            in.requiredArray<std::uint16_t>("clientSupportedVersions", maximumVersions),
        .clientSupportedFeatures = in.requiredArray<std::string>("clientSupportedFeatures", maximumFeatures),
        .selectedFeatures = in.requiredArray<std::string>("selectedFeatures", maximumFeatures),
        .clientName = in.required<std::string>("clientName"),
        .clientIdentifier = in.required<std::string>("clientIdentifier"),
        .clientSupportedDecoders = in.requiredArray<std::string>("clientSupportedDecoders", maximumCodecs),
        .clientSupportedAudioDecoders =
            in.requiredArray<std::string>("clientSupportedAudioDecoders", maximumCodecs),
        .clientWantsDisplayHidden = in.required<bool>("clientWantsDisplayHidden"),
        .clientWantsHostCursorHidden = in.required<bool>("clientWantsHostCursorHidden"),
        .clientNonce = in.required<Bytes>("clientNonce"),
        .clientEphemeralPublicKey = in.required<Bytes>("clientEphemeralPublicKey"),
        .hostName = in.required<std::string>("hostName"),
        .hostIdentifier = in.required<std::string>("hostIdentifier"),
        .hostPublicKey = in.required<Bytes>("hostPublicKey"),
        .hostNonce = in.required<Bytes>("hostNonce"),
        .hostEphemeralPublicKey = in.required<Bytes>("hostEphemeralPublicKey"),
        .hostDisplays = in.requiredArray<control_message::DisplayInfo>("hostDisplays", maximumDisplays),
        .selectedCodec = in.required<control_message::VideoCodec>("selectedCodec"),
        .selectedAudioCodec = in.optional<SystemAudioCodec>("selectedAudioCodec"),
    };
}

// Throws at the first check that fails. The display count is checked again here because a
// Transcript built in code never passed the array bound that fromJson applies.
void SessionHandshakeSecurity::validate(const Transcript& transcript) {
    ProtocolVersionOffer::validate(transcript.clientSupportedVersions);
    ProtocolVersionOffer::validateSelection(transcript.selectedVersion, transcript.clientSupportedVersions,
                                            locallySupportedVersions);
    ProtocolFeature::validateSelection(transcript.selectedFeatures, transcript.clientSupportedFeatures,
                                       ProtocolFeature::all());
    ProtocolWireValidation::validatePeerName(transcript.clientName);
    ProtocolWireValidation::validatePeerIdentifier(transcript.clientIdentifier);
    ProtocolWireValidation::validatePeerName(transcript.hostName);
    ProtocolWireValidation::validatePeerIdentifier(transcript.hostIdentifier);
    ProtocolWireValidation::validateCodecIdentifiers(transcript.clientSupportedDecoders);
    ProtocolWireValidation::validateCodecIdentifiers(transcript.clientSupportedAudioDecoders);
    if (transcript.hostDisplays.size() > static_cast<std::size_t>(ProtocolLimits::maximumDisplayCount)) {
        throw ProtocolWireValidationError(ProtocolWireValidationError::Code::tooManyDisplays);
    }
    for (const auto& display : transcript.hostDisplays) {
        ProtocolWireValidation::validateDisplay(display);
    }
}

std::vector<std::uint8_t> SessionHandshakeSecurity::encode(const Transcript& transcript) {
    // Validation comes first, so an invalid transcript is never encoded or hashed.
    validate(transcript);
    ByteWriter out;
    // The label and a 0x00 separator open the encoding, tying these bytes to the handshake
    // transcript.
    out.writeText(TCP::handshakeTranscriptLabel);
    out.writeU8(0);
    out.writeU16(transcript.selectedVersion);
    // Versions are written as a 32-bit count followed by 16-bit values rather than through
    // writeText.
    out.writeU32(static_cast<std::uint32_t>(transcript.clientSupportedVersions.size()));
    for (const auto version : transcript.clientSupportedVersions) {
        out.writeU16(version);
    }
    writeTextList(out, transcript.clientSupportedFeatures);
    writeTextList(out, transcript.selectedFeatures);
    writeText(out, transcript.clientName);
    writeText(out, transcript.clientIdentifier);
    writeTextList(out, transcript.clientSupportedDecoders);
    writeTextList(out, transcript.clientSupportedAudioDecoders);
    // Each flag is a single byte, 1 or 0, with no length prefix.
    out.writeU8(transcript.clientWantsDisplayHidden ? 1 : 0);
    out.writeU8(transcript.clientWantsHostCursorHidden ? 1 : 0);
    writeBytes(out, transcript.clientNonce);
    writeBytes(out, transcript.clientEphemeralPublicKey);
    writeText(out, transcript.hostName);
    writeText(out, transcript.hostIdentifier);
    writeBytes(out, transcript.hostPublicKey);
    writeBytes(out, transcript.hostNonce);
    writeBytes(out, transcript.hostEphemeralPublicKey);
    out.writeU32(static_cast<std::uint32_t>(transcript.hostDisplays.size()));
    for (const auto& display : transcript.hostDisplays) {
        writeText(out, display.id);
        writeText(out, display.name);
        // Width and height are widened to 64 bits. The scale factor goes in as its raw 8-byte
        // pattern, so both sides hash the exact value with no text formatting.
        out.writeU64(static_cast<std::uint64_t>(display.width));
        out.writeU64(static_cast<std::uint64_t>(display.height));
        out.writeU64(std::bit_cast<std::uint64_t>(display.scaleFactor));
    }
    writeText(out, rawValue(transcript.selectedCodec));
    // A missing audio codec encodes as empty text, four zero bytes.
    writeText(out,
              transcript.selectedAudioCodec ? rawValue(*transcript.selectedAudioCodec) : std::string_view{});
    return std::move(out).take();
}

SessionHandshakeSecurity::TranscriptHash SessionHandshakeSecurity::transcriptHash(
    const Transcript& transcript) {
    // Hashes encode's output with SHA-256, so an invalid transcript throws here too.
    return platform::Sha256::hash(encode(transcript));
}

platform::SecureBytes SessionHandshakeSecurity::deriveSessionKey(std::span<const std::uint8_t> sharedSecret,
                                                                 std::span<const std::uint8_t> pairingSecret,
                                                                 std::span<const std::uint8_t> transcriptHash,
                                                                 std::string_view direction) {
    // Info is the label, 0x00, the transcript hash, 0x00 and the direction; the capacity counts
    // exactly these, with 2 for the separators. Only the direction differs between the two calls,
    // so the two keys come out different.
    ByteWriter info(TCP::sessionEncryptionLabel.size() + 2 + transcriptHash.size() + direction.size());
    info.writeText(TCP::sessionEncryptionLabel);
    info.writeU8(0);
    info.writeBytes(transcriptHash);
    info.writeU8(0);
    info.writeText(direction);
    // HKDF-SHA256 over the shared secret and pairing secret with that info gives 32 bytes; a
    // different pairing secret or transcript yields different keys.
    return platform::HkdfSha256::deriveKey(sharedSecret, pairingSecret, info.view(), 32);
}

SessionEncryptionKeys SessionHandshakeSecurity::deriveSessionKeys(
    std::span<const std::uint8_t> sharedSecret, std::span<const std::uint8_t> pairingSecret,
    std::span<const std::uint8_t> transcriptHash) {
    // Each side derives both directions. The friend access granted by SessionEncryptionKeys lets
    // this build the object.
    return SessionEncryptionKeys(
        deriveSessionKey(sharedSecret, pairingSecret, transcriptHash, clientToHostDirection),
        deriveSessionKey(sharedSecret, pairingSecret, transcriptHash, hostToClientDirection));
}

std::vector<std::uint8_t> SessionHandshakeSecurity::hostIdentityProofPayload(
    std::span<const std::uint8_t> transcriptHash) {
    // Each payload puts the transcript hash under its own label, keeping the host identity proof,
    // secret proof, client authentication and completion payloads distinct for the same hash.
    return labeledPayload(TCP::handshakeHostIdentityProofLabel, {transcriptHash});
}

std::vector<std::uint8_t> SessionHandshakeSecurity::hostSecretProofPayload(
    std::span<const std::uint8_t> transcriptHash) {
    return labeledPayload(TCP::handshakeHostSecretProofLabel, {transcriptHash});
}

std::vector<std::uint8_t> SessionHandshakeSecurity::clientAuthenticationPayload(
    std::span<const std::uint8_t> transcriptHash, std::span<const std::uint8_t> challengeNonce) {
    // The challenge nonce follows the hash, so the client's answer is tied to this challenge.
    return labeledPayload(TCP::handshakeClientAuthenticationLabel, {transcriptHash, challengeNonce});
}

std::vector<std::uint8_t> SessionHandshakeSecurity::hostCompletionPayload(
    std::span<const std::uint8_t> transcriptHash, std::span<const std::uint8_t> clientCode) {
    // The completion covers the client's code as well as the transcript.
    return labeledPayload(TCP::handshakeHostCompletionLabel, {transcriptHash, clientCode});
}

}  // namespace olvista
