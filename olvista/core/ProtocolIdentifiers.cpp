/*
 * Turns the protocol's fixed names into a printable catalogue. entries() builds one Entry per
 * constant through the local text and signature helpers. Signature rows go through
 * signatureDescription, which splits the number into its four big-endian bytes, decodes them with
 * decodeReplacingInvalid (driven by shapeOf) and appends the hexadecimal from upperHex. Nothing is
 * cached: each call to entries() builds a fresh vector.
 */
#include "olvista/core/ProtocolIdentifiers.hpp"

#include <array>
#include <span>

namespace olvista::ProtocolIdentifiers {
namespace {

// Written in place of each rejected run, so the output length can differ from the input: a
// rejected run of two bytes becomes these three.
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Length of the sequence a lead byte announces and the range its second byte must fall in
// (which is what rules out overlong forms, surrogates and values above U+10FFFF).
struct SequenceShape {
    // Bytes in the whole sequence, lead included; 0 marks a byte that cannot start a sequence.
    std::size_t length;
    std::uint8_t secondLow;
    std::uint8_t secondHigh;
};

// Leads of 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 are out of range,
// so they fall through to length 0 along with continuation bytes 0x80–0xBF. 0xED is tested before
// the 0xE1–0xEF range that contains it, because the first match wins and the range would otherwise
// give it the full second-byte range.
constexpr SequenceShape shapeOf(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (lead == 0xE0) {
        return {3, 0xA0, 0xBF};
    }
    if (lead == 0xED) {
        return {3, 0x80, 0x9F};
    }
    if (lead >= 0xE1 && lead <= 0xEF) {
        return {3, 0x80, 0xBF};
    }
    if (lead == 0xF0) {
        return {4, 0x90, 0xBF};
    }
    if (lead >= 0xF1 && lead <= 0xF3) {
        return {4, 0x80, 0xBF};
    }
    if (lead == 0xF4) {
        return {4, 0x80, 0x8F};
    }
    return {0, 0, 0};
}

// Decodes with the usual replacement rule: each maximal invalid subpart becomes one U+FFFD.
std::string decodeReplacingInvalid(std::span<const std::uint8_t> bytes) {
    std::string text;
    std::size_t index = 0;
    while (index < bytes.size()) {
        const std::uint8_t lead = bytes[index];
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++index;
            continue;
        }
        const SequenceShape shape = shapeOf(lead);
        // A byte that cannot lead, including a stray continuation byte, costs one replacement and
        // advances by one.
        if (shape.length == 0) {
            text.append(replacementCharacter);
            ++index;
            continue;
        }
        // Counts the lead plus each continuation byte that fits. Only the second byte uses the
        // narrowed range from shapeOf; later ones use plain 0x80–0xBF. The loop also stops at the
        // end of input, so a truncated sequence comes out short.
        std::size_t valid = 1;
        while (valid < shape.length && index + valid < bytes.size()) {
            const std::uint8_t next = bytes[index + valid];
            const bool inRange = valid == 1 ? (next >= shape.secondLow && next <= shape.secondHigh)
                                            : (next >= 0x80 && next <= 0xBF);
            if (!inRange) {
                break;
            }
            ++valid;
        }
        // A short count marks a maximal invalid subpart. It becomes one replacement, and index
        // skips only the bytes that fitted, so the breaking byte is examined again as a possible
        // lead. Example: for E0 9F 41, 9F is outside A0–BF, so valid is 1 and one replacement is
        // written. 9F then has length 0 and yields a second replacement, and 41 is copied as 'A'.
        if (valid == shape.length) {
            for (std::size_t offset = 0; offset < valid; ++offset) {
                text.push_back(static_cast<char>(bytes[index + offset]));
            }
        } else {
            text.append(replacementCharacter);
        }
        index += valid;
    }
    return text;
}

// Produces hexadecimal without leading zeros or padding, lowest digit first and then reversed. The
// do-while emits one digit even for 0, giving "0"; 0x1F builds "F1", which is reversed to "1F".
std::string upperHex(std::uint32_t value) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    std::string reversed;
    do {
        reversed.push_back(digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return {reversed.rbegin(), reversed.rend()};
}

// Copies the views into an owning Entry, so each row holds its own strings.
Entry text(std::string_view area, std::string_view name, std::string_view value) {
    return Entry{std::string(area), std::string(name), std::string(value)};
}

Entry signature(std::string_view area, std::string_view name, std::uint32_t value) {
    return Entry{std::string(area), std::string(name), signatureDescription(value)};
}

}  // namespace

// The bytes are taken most significant first, matching fourCharacterSignature, so the text reads
// in the order the characters were written. Example: the value built from "BQH1" is 0x42514831 and
// prints as "BQH1 0x42514831". Because upperHex drops leading zeros, a value whose top byte is
// zero prints fewer than eight digits, though all four bytes still go through the decoder.
std::string signatureDescription(std::uint32_t value) {
    const std::array<std::uint8_t, 4> bytes{
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return decodeReplacingInvalid(bytes) + " 0x" + upperHex(value);
}

// Area names are spelled once here and shared by their rows. QUIC::version is the only numeric
// constant that is not a signature and is turned into decimal text, so it appears as "1". The same
// name, such as "Handshake transcript", occurs under both TCP and QUIC, which is why the area is
// part of each row.
std::vector<Entry> entries() {
    constexpr std::string_view tcp = "TCP";
    constexpr std::string_view quic = "QUIC";
    constexpr std::string_view pairing = "Pairing";
    constexpr std::string_view identity = "Identity";
    constexpr std::string_view bonjour = "Bonjour";
    return {
        text(tcp, "Handshake transcript", TCP::handshakeTranscriptLabel),
        text(tcp, "Handshake host identity proof", TCP::handshakeHostIdentityProofLabel),
        text(tcp, "Handshake host secret proof", TCP::handshakeHostSecretProofLabel),
        text(tcp, "Handshake client authentication", TCP::handshakeClientAuthenticationLabel),
        text(tcp, "Handshake host completion", TCP::handshakeHostCompletionLabel),
        text(tcp, "Handshake Hello envelope", TCP::handshakeHelloEnvelopeLabel),
        text(tcp, "Handshake HelloAck envelope", TCP::handshakeHelloAckEnvelopeLabel),
        text(tcp, "Session encryption", TCP::sessionEncryptionLabel),
        text(tcp, "Record frame", TCP::recordFrameLabel),
        text(tcp, "Record nonce", TCP::recordNonceLabel),

        text(quic, "Version", std::to_string(QUIC::version)),
        text(quic, "ALPN", QUIC::applicationProtocol),
        text(quic, "Session exporter", QUIC::sessionExporterLabel),
        text(quic, "Handshake transcript", QUIC::handshakeTranscriptLabel),
        text(quic, "Handshake endpoint role", QUIC::handshakeEndpointRoleLabel),
        text(quic, "Handshake host identity proof", QUIC::handshakeHostIdentityProofLabel),
        text(quic, "Handshake host secret proof", QUIC::handshakeHostSecretProofLabel),
        text(quic, "Handshake client authentication", QUIC::handshakeClientAuthenticationLabel),
        text(quic, "Handshake host completion", QUIC::handshakeHostCompletionLabel),
        signature(quic, "Handshake signature", QUIC::handshakeSignature),
        signature(quic, "Stream header signature", QUIC::streamHeaderSignature),
        signature(quic, "Control signature", QUIC::controlSignature),
        signature(quic, "Datagram signature", QUIC::datagramSignature),
        signature(quic, "Audio signature", QUIC::audioSignature),
        text(quic, "Probe challenge", QUIC::probeChallengeLabel),
        text(quic, "Admission exporter", QUIC::admissionExporterLabel),
        text(quic, "Admission transcript", QUIC::admissionTranscriptLabel),
        text(quic, "Admission client handle", QUIC::admissionClientHandleLabel),
        text(quic, "Admission request", QUIC::admissionRequestLabel),
        text(quic, "Admission grant", QUIC::admissionGrantLabel),
        text(quic, "Admission refusal", QUIC::admissionRefusalLabel),
        text(quic, "Admission host identity proof", QUIC::admissionHostIdentityProofLabel),
        signature(quic, "Admission signature", QUIC::admissionSignature),
        text(quic, "Pairing exporter", QUIC::pairingExporterLabel),
        signature(quic, "Pairing signature", QUIC::pairingSignature),

        text(pairing, "Credential record", Pairing::credentialRecordLabel),
        text(pairing, "Invitation record", Pairing::invitationRecordLabel),
        text(pairing, "Sync record", Pairing::syncRecordLabel),
        text(pairing, "Sync invitation", Pairing::syncInvitationLabel),
        text(pairing, "Nearby transcript", Pairing::nearbyTranscriptLabel),
        text(pairing, "Nearby host proof", Pairing::nearbyHostProofLabel),
        text(pairing, "Nearby channel", Pairing::nearbyChannelLabel),
        text(pairing, "Nearby subkey", Pairing::nearbySubkeyLabel),
        text(pairing, "Nearby verification code", Pairing::nearbyVerificationCodeLabel),
        text(pairing, "Nearby confirmation", Pairing::nearbyConfirmationLabel),
        text(pairing, "Nearby credential completion", Pairing::nearbyCredentialCompletionLabel),
        text(pairing, "Nearby credential receipt", Pairing::nearbyCredentialReceiptLabel),
        text(pairing, "Invitation client proof", Pairing::invitationClientProofLabel),
        text(pairing, "Invitation host proof", Pairing::invitationHostProofLabel),
        text(pairing, "Invitation prefix", Pairing::invitationPrefix),
        text(pairing, "Sync invitation prefix", Pairing::syncInvitationPrefix),

        text(identity, "Host identifier", Identity::hostIdentifierLabel),
        text(identity, "Host identifier prefix", Identity::hostIdentifierPrefix),
        text(identity, "Client identifier prefix", Identity::clientIdentifierPrefix),
        text(identity, "Client lookup identifier", Identity::clientLookupIdentifierLabel),
        text(identity, "Client lookup identifier prefix", Identity::clientLookupIdentifierPrefix),

        text(bonjour, "Service type", Bonjour::serviceType),
        text(bonjour, "QUIC service type", Bonjour::quicServiceType),
        text(bonjour, "QUIC pairing service type", Bonjour::quicPairingServiceType),
        text(bonjour, "Domain", Bonjour::domain),
        text(bonjour, "TXT record version value", Bonjour::textRecordVersion),
        text(bonjour, "TXT record version", Bonjour::Key::textRecordVersion),
        text(bonjour, "TXT protocol versions", Bonjour::Key::protocolVersions),
        text(bonjour, "TXT host name", Bonjour::Key::hostName),
        text(bonjour, "TXT codecs", Bonjour::Key::codecs),
        text(bonjour, "TXT host identifier", Bonjour::Key::hostIdentifier),
        text(bonjour, "TXT public key", Bonjour::Key::publicKey),
        text(bonjour, "TXT encryption", Bonjour::Key::encryption),
        text(bonjour, "TXT peer-to-peer", Bonjour::Key::peerToPeer),
        text(bonjour, "TXT display hiding", Bonjour::Key::displayHiding),
        text(bonjour, "TXT endpoint role", Bonjour::Key::endpointRole),
        text(bonjour, "TXT invitation", Bonjour::Key::invitation),
    };
}

}  // namespace olvista::ProtocolIdentifiers
