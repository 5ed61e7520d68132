#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace olvista {

namespace detail {
// A record signature: four ASCII characters read as one big-endian number, so that writing the
// number big-endian puts the first character on the wire first.
consteval std::uint32_t fourCharacterSignature(const char (&text)[5]) {
    return (std::uint32_t{static_cast<unsigned char>(text[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(text[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(text[2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(text[3])};
}
}  // namespace detail

// Every fixed name the protocol puts on the wire or mixes into its cryptography. Peers compare
// these byte for byte, so no other file may spell one of them itself.
namespace ProtocolIdentifiers {

// Labels of the framed session protocol over a byte stream.
namespace TCP {
inline constexpr std::string_view handshakeTranscriptLabel = "Brivon TCP Handshake Transcript v1";
inline constexpr std::string_view handshakeHostIdentityProofLabel =
    "Brivon TCP Handshake Host Identity Proof v1";
inline constexpr std::string_view handshakeHostSecretProofLabel = "Brivon TCP Handshake Host Secret Proof v1";
inline constexpr std::string_view handshakeClientAuthenticationLabel =
    "Brivon TCP Handshake Client Authentication v1";
inline constexpr std::string_view handshakeHostCompletionLabel = "Brivon TCP Handshake Host Completion v1";
inline constexpr std::string_view handshakeHelloEnvelopeLabel = "Brivon TCP Handshake Hello Envelope v1";
inline constexpr std::string_view handshakeHelloAckEnvelopeLabel =
    "Brivon TCP Handshake HelloAck Envelope v1";
inline constexpr std::string_view sessionEncryptionLabel = "Brivon TCP Session Encryption v1";
inline constexpr std::string_view recordFrameLabel = "Brivon TCP Record Frame v1";
inline constexpr std::string_view recordNonceLabel = "Brivon TCP Record Nonce v1";
}  // namespace TCP

// The application protocol and the records of the QUIC session, admission, probe and media protocols.
namespace QUIC {
inline constexpr std::uint16_t version = 1;
inline constexpr std::string_view applicationProtocol = "brivon";
inline constexpr std::string_view sessionExporterLabel = "EXPORTER-Brivon-QUIC-Session-1";
inline constexpr std::string_view handshakeTranscriptLabel = "Brivon QUIC Handshake Transcript v1";
inline constexpr std::string_view handshakeEndpointRoleLabel = "Brivon QUIC Handshake Endpoint Role v1";
inline constexpr std::string_view handshakeHostIdentityProofLabel =
    "Brivon QUIC Handshake Host Identity Proof v1";
inline constexpr std::string_view handshakeHostSecretProofLabel =
    "Brivon QUIC Handshake Host Secret Proof v1";
inline constexpr std::string_view handshakeClientAuthenticationLabel =
    "Brivon QUIC Handshake Client Authentication v1";
inline constexpr std::string_view handshakeHostCompletionLabel = "Brivon QUIC Handshake Host Completion v1";
inline constexpr std::uint32_t handshakeSignature = detail::fourCharacterSignature("BQH1");
inline constexpr std::uint32_t streamHeaderSignature = detail::fourCharacterSignature("BQS1");
inline constexpr std::uint32_t controlSignature = detail::fourCharacterSignature("BQC1");
inline constexpr std::uint32_t datagramSignature = detail::fourCharacterSignature("BQD1");
inline constexpr std::uint32_t audioSignature = detail::fourCharacterSignature("BQA1");
inline constexpr std::string_view probeChallengeLabel = "Brivon QUIC Probe Challenge v1";
inline constexpr std::string_view admissionExporterLabel = "EXPORTER-Brivon-QUIC-Admission-1";
inline constexpr std::string_view admissionTranscriptLabel = "Brivon QUIC Admission Transcript v1";
inline constexpr std::string_view admissionClientHandleLabel = "Brivon QUIC Admission Client Handle v1";
inline constexpr std::string_view admissionRequestLabel = "Brivon QUIC Admission Request v1";
inline constexpr std::string_view admissionGrantLabel = "Brivon QUIC Admission Grant v1";
inline constexpr std::string_view admissionRefusalLabel = "Brivon QUIC Admission Refusal v1";
inline constexpr std::string_view admissionHostIdentityProofLabel =
    "Brivon QUIC Admission Host Identity Proof v1";
inline constexpr std::uint32_t admissionSignature = detail::fourCharacterSignature("BQR1");
inline constexpr std::string_view pairingExporterLabel = "EXPORTER-Brivon-QUIC-Pairing-1";
inline constexpr std::uint32_t pairingSignature = detail::fourCharacterSignature("BQP1");
}  // namespace QUIC

// Pairing records, the nearby pairing channel, invitation proofs and invitation prefixes.
namespace Pairing {
inline constexpr std::string_view credentialRecordLabel = "Brivon Pairing Credential Record v1";
inline constexpr std::string_view invitationRecordLabel = "Brivon Pairing Invitation Record v1";
inline constexpr std::string_view syncRecordLabel = "Brivon Pairing Sync Record v1";
inline constexpr std::string_view syncInvitationLabel = "Brivon Pairing Sync Invitation v1";
inline constexpr std::string_view nearbyTranscriptLabel = "Brivon Pairing Nearby Transcript v1";
inline constexpr std::string_view nearbyHostProofLabel = "Brivon Pairing Nearby Host Proof v1";
inline constexpr std::string_view nearbyChannelLabel = "Brivon Pairing Nearby Channel v1";
inline constexpr std::string_view nearbySubkeyLabel = "Brivon Pairing Nearby Subkey v1";
inline constexpr std::string_view nearbyVerificationCodeLabel = "Brivon Pairing Nearby Verification Code v1";
inline constexpr std::string_view nearbyConfirmationLabel = "Brivon Pairing Nearby Confirmation v1";
inline constexpr std::string_view nearbyCredentialCompletionLabel =
    "Brivon Pairing Nearby Credential Completion v1";
inline constexpr std::string_view nearbyCredentialReceiptLabel =
    "Brivon Pairing Nearby Credential Receipt v1";
inline constexpr std::string_view invitationClientProofLabel = "Brivon Pairing Invitation Client Proof v1";
inline constexpr std::string_view invitationHostProofLabel = "Brivon Pairing Invitation Host Proof v1";
inline constexpr std::string_view invitationPrefix = "pi_";
inline constexpr std::string_view syncInvitationPrefix = "psi_";
}  // namespace Pairing

// Textual host, client and lookup identities.
namespace Identity {
inline constexpr std::string_view hostIdentifierLabel = "Brivon Identity Host Identifier v1";
inline constexpr std::string_view hostIdentifierPrefix = "bh1_";
inline constexpr std::string_view clientIdentifierPrefix = "bc1_";
inline constexpr std::string_view clientLookupIdentifierLabel = "Brivon Identity Client Lookup Identifier v1";
inline constexpr std::string_view clientLookupIdentifierPrefix = "bl1_";
}  // namespace Identity

// DNS-SD service types and domain, and the keys of the service TXT records.
namespace Bonjour {
inline constexpr std::string_view serviceType = "_brivon._tcp";
inline constexpr std::string_view quicServiceType = "_brivon._udp";
inline constexpr std::string_view quicPairingServiceType = "_brivon-pair._udp";
inline constexpr std::string_view domain = "local.";
inline constexpr std::string_view textRecordVersion = "1";

namespace Key {
inline constexpr std::string_view textRecordVersion = "txtvers";
inline constexpr std::string_view protocolVersions = "protovers";
inline constexpr std::string_view hostName = "host";
inline constexpr std::string_view codecs = "codecs";
inline constexpr std::string_view hostIdentifier = "host-id";
inline constexpr std::string_view publicKey = "pk";
inline constexpr std::string_view encryption = "enc";
inline constexpr std::string_view peerToPeer = "p2p";
inline constexpr std::string_view displayHiding = "curtain";
inline constexpr std::string_view endpointRole = "role";
inline constexpr std::string_view invitation = "invite";
}  // namespace Key
}  // namespace Bonjour

// One row of the printable catalogue. `area` and `name` together tell rows apart: several names
// occur in more than one area, and several values repeat.
struct Entry {
    std::string area;
    std::string name;
    std::string value;

    bool operator==(const Entry&) const = default;
};

// Every constant above, one row each, in the order of the namespaces and their members.
std::vector<Entry> entries();

// The four characters of a signature followed by " 0x" and its upper-case hexadecimal value.
// Bytes that are not valid UTF-8 print as U+FFFD, so any number yields a printable text.
std::string signatureDescription(std::uint32_t signature);

}  // namespace ProtocolIdentifiers
}  // namespace olvista
