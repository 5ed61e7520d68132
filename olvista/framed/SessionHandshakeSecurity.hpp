#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/framed/SessionEncryptionKeys.hpp"
#include "olvista/messages/SessionHandshakePayloads.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// What both sides of the framed handshake bind together: the transcript, its hash, the session
// keys derived from it, and the inputs of the four proofs. Pure functions; nothing is kept.
struct SessionHandshakeSecurity {
    static constexpr std::string_view clientToHostDirection = "client-to-host";
    static constexpr std::string_view hostToClientDirection = "host-to-client";
    using TranscriptHash = std::array<std::uint8_t, 32>;

    // Everything negotiated, in the order it is encoded.
    struct Transcript {
        std::uint16_t selectedVersion = 0;
        std::vector<std::uint16_t> clientSupportedVersions;
        std::vector<std::string> clientSupportedFeatures;
        std::vector<std::string> selectedFeatures;
        std::string clientName;
        std::string clientIdentifier;
        std::vector<std::string> clientSupportedDecoders;
        std::vector<std::string> clientSupportedAudioDecoders;
        bool clientWantsDisplayHidden = false;
        bool clientWantsHostCursorHidden = false;
        std::vector<std::uint8_t> clientNonce;
        std::vector<std::uint8_t> clientEphemeralPublicKey;
        std::string hostName;
        std::string hostIdentifier;
        std::vector<std::uint8_t> hostPublicKey;
        std::vector<std::uint8_t> hostNonce;
        std::vector<std::uint8_t> hostEphemeralPublicKey;
        std::vector<control_message::DisplayInfo> hostDisplays;
        control_message::VideoCodec selectedCodec = control_message::VideoCodec::h264;
        std::optional<SystemAudioCodec> selectedAudioCodec;

        bool operator==(const Transcript&) const = default;
        void toJson(JsonObjectWriter& out) const;
        static Transcript fromJson(const JsonObjectReader& in);
    };

    // Throws the first broken rule (negotiation or wire validation errors) without encoding.
    static void validate(const Transcript& transcript);
    // The checked transcript's bytes, which its hash covers.
    static std::vector<std::uint8_t> encode(const Transcript& transcript);
    // SHA-256 of the encoding; throws as validate() does.
    static TranscriptHash transcriptHash(const Transcript& transcript);

    // HKDF-SHA256 of the X25519 secret, salted with the pairing secret, bound to the transcript
    // hash and the direction text; 32 bytes.
    static platform::SecureBytes deriveSessionKey(std::span<const std::uint8_t> sharedSecret,
                                                  std::span<const std::uint8_t> pairingSecret,
                                                  std::span<const std::uint8_t> transcriptHash,
                                                  std::string_view direction);
    // Both directions' keys.
    static SessionEncryptionKeys deriveSessionKeys(std::span<const std::uint8_t> sharedSecret,
                                                   std::span<const std::uint8_t> pairingSecret,
                                                   std::span<const std::uint8_t> transcriptHash);

    // The labelled inputs of the four proofs.
    static std::vector<std::uint8_t> hostIdentityProofPayload(std::span<const std::uint8_t> transcriptHash);
    static std::vector<std::uint8_t> hostSecretProofPayload(std::span<const std::uint8_t> transcriptHash);
    static std::vector<std::uint8_t> clientAuthenticationPayload(
        std::span<const std::uint8_t> transcriptHash, std::span<const std::uint8_t> challengeNonce);
    static std::vector<std::uint8_t> hostCompletionPayload(std::span<const std::uint8_t> transcriptHash,
                                                           std::span<const std::uint8_t> clientCode);
};

}  // namespace olvista
