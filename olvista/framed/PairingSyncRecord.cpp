/*
 * Builds, checks and serializes the host-signed sync record. signingPayload lays out the exact
 * bytes the host signs. isValid rebuilds those bytes from the record's own fields and checks the
 * signature against the host key, but only after the size, version and time checks pass.
 * invitationIdentifier hashes only the secret. JSON reading checks the shape alone, so a decoded
 * record is judged only by a later isValid call.
 */
#include "olvista/framed/PairingSyncRecord.hpp"

#include <cmath>

#include "olvista/core/Base64.hpp"
#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/framed/PairingText.hpp"
#include "olvista/quic-session/LabeledPayload.hpp"
#include "platform/crypto/Sha256.hpp"

namespace olvista {
namespace {

// These are the limits isValid applies: the secret and host key must have exactly these sizes,
// while the name, identifier and signature may run from one byte up to their maximum.
constexpr std::size_t secretByteCount = 32;
constexpr std::size_t maximumHostNameByteCount = 256;
constexpr std::size_t maximumHostIdentifierByteCount = 128;
constexpr std::size_t hostPublicKeyByteCount = 65;
constexpr std::size_t maximumSignatureByteCount = 80;

}  // namespace

// SecureBytes is duplicated through copy(); the other six members copy as ordinary values.
PairingSyncRecord PairingSyncRecord::copy() const {
    return PairingSyncRecord{version,       hostName, hostIdentifier, hostPublicKey,
                             secret.copy(), issuedAt, signature};
}

platform::SecureBytes PairingSyncRecord::signingPayload() const {
    return signingPayload(version, hostName, hostIdentifier, hostPublicKey, secret.view(), issuedAt);
}

platform::SecureBytes PairingSyncRecord::signingPayload(std::uint8_t version, std::string_view hostName,
                                                        std::string_view hostIdentifier,
                                                        std::span<const std::uint8_t> hostPublicKey,
                                                        std::span<const std::uint8_t> secret, Date issuedAt) {
    const auto label = ProtocolIdentifiers::Pairing::syncRecordLabel;
    // Capacity traced: the label, two single bytes (0x00 and the version), four 4-byte length
    // prefixes, the four fields and 8 bytes of time. For example, a 5-byte name, 10-byte
    // identifier, 65-byte key and 32-byte secret give the label plus 2+16+112+8 bytes.
    ByteWriter writer(label.size() + 2 + 4 * 4 + hostName.size() + hostIdentifier.size() +
                      hostPublicKey.size() + secret.size() + 8);
    writer.writeText(label);
    writer.writeU8(0x00);
    // The version follows the separator bare: this is not a labelled payload.
    writer.writeU8(version);
    PairingText::writeLengthPrefixed(writer, textBytes(hostName));
    PairingText::writeLengthPrefixed(writer, textBytes(hostIdentifier));
    PairingText::writeLengthPrefixed(writer, hostPublicKey);
    PairingText::writeLengthPrefixed(writer, secret);
    writer.writeU64(issuedAt.millisecondsSince1970());
    // Reserved exactly above, so the writer never left a copy of the secret behind while growing.
    return PairingText::takeSecret(std::move(writer).take());
}

bool PairingSyncRecord::isValid() const {
    using PairingText::hasByteCountWithin;
    const double secondsSince1970 = issuedAt.secondsSince1970();
    // The && chain stops at the first failed check, so the payload is built and the signature
    // verified only for a record whose version, sizes, time and identifier already hold. A NaN or
    // infinite time fails isfinite, and exactly 1970 fails the > 0 test.
    return version == currentVersion && secret.size() == secretByteCount &&
           hasByteCountWithin(hostName, maximumHostNameByteCount) &&
           hasByteCountWithin(hostIdentifier, maximumHostIdentifierByteCount) &&
           hostPublicKey.size() == hostPublicKeyByteCount && std::isfinite(secondsSince1970) &&
           secondsSince1970 > 0 && !signature.empty() && signature.size() <= maximumSignatureByteCount &&
           HostPublicIdentity::isValid(hostIdentifier, hostPublicKey) &&
           HostPublicIdentity::verify(signature, signingPayload().view(), hostPublicKey);
}

std::string PairingSyncRecord::invitationIdentifier(std::span<const std::uint8_t> secret) {
    const auto label = ProtocolIdentifiers::Pairing::syncInvitationLabel;
    platform::Sha256 digest;
    digest.update(textBytes(label));
    const std::uint8_t separator = 0x00;
    digest.update(std::span(&separator, 1));
    digest.update(secret);
    return std::string(ProtocolIdentifiers::Pairing::syncInvitationPrefix) +
           Base64::encodeURL(digest.finish());
}

PairingSessionDescriptor PairingSyncRecord::sessionDescriptor() const {
    // The secret is copied so the record keeps its own.
    return PairingSessionDescriptor{invitationIdentifier(), hostIdentifier, hostPublicKey, secret.copy()};
}

void PairingSyncRecord::toJson(JsonObjectWriter& out) const {
    out.write("version", version);
    out.write("hostName", hostName);
    out.write("hostIdentifier", hostIdentifier);
    out.write("hostPublicKey", hostPublicKey);
    out.member("secret").writeBytes(secret.view());
    out.write("issuedAt", issuedAt);
    out.write("signature", signature);
}

// Members are read in the listed order, so the first missing or mistyped one decides the error.
// The secret passes through requiredSecret, which wipes its decoded temporary.
PairingSyncRecord PairingSyncRecord::fromJson(const JsonObjectReader& in) {
    return PairingSyncRecord{
        .version = in.required<std::uint8_t>("version"),
        .hostName = in.required<std::string>("hostName"),
        .hostIdentifier = in.required<std::string>("hostIdentifier"),
        .hostPublicKey = in.required<std::vector<std::uint8_t>>("hostPublicKey"),
        .secret = PairingText::requiredSecret(in, "secret"),
        .issuedAt = in.required<Date>("issuedAt"),
        .signature = in.required<std::vector<std::uint8_t>>("signature"),
    };
}

}  // namespace olvista
