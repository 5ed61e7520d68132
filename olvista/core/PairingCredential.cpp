/*
 * Serialises, copies and checks pairing credentials. signingPayload lays the fields out as one
 * byte record, which isValid passes with the signature and host key to HostPublicIdentity::verify.
 * toJson and fromJson carry the nine fields to and from a JSON object. Every buffer that holds the
 * shared secret is either a SecureBytes or is zeroed by takeSecret before it is freed.
 */
#include "olvista/core/PairingCredential.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/quic-session/LabeledPayload.hpp"

namespace olvista {
namespace {

// Exact sizes and upper bounds that isValid enforces; text fields are measured in bytes, not
// characters.
constexpr std::size_t sharedSecretByteCount = 32;
constexpr std::size_t maximumHostNameByteCount = 256;
constexpr std::size_t maximumHostIdentifierByteCount = 128;
constexpr std::size_t hostPublicKeyByteCount = 65;
constexpr std::size_t maximumClientNameByteCount = 80;
constexpr std::size_t maximumSignatureByteCount = 80;

// The prefix is the field's byte count as a 32-bit value, so a reader can split the six variable
// fields apart. A field too large for 32 bits is refused with std::length_error before its prefix
// is written.
void writeLengthPrefixed(ByteWriter& writer, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("a pairing credential field must be shorter than 4 GiB");
    }
    writer.writeU32(static_cast<std::uint32_t>(bytes.size()));
    writer.writeBytes(bytes);
}

// The decoded secret is moved into SecureBytes; the temporary copy must not linger in freed memory.
platform::SecureBytes takeSecret(std::vector<std::uint8_t>&& bytes) {
    platform::SecureBytes secret(bytes);
    // Writing through a volatile pointer stops the compiler from dropping the zeroing as a store
    // to memory that is about to be freed.
    volatile std::uint8_t* scrub = bytes.data();
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        scrub[index] = 0;
    }
    return secret;
}

// Text fields must be non-empty and at most `maximum` bytes; with a bound of 256, a 256-byte host
// name passes and a 257-byte one fails.
bool hasByteCountWithin(std::string_view text, std::size_t maximum) {
    return !text.empty() && text.size() <= maximum;
}

}  // namespace

// The shared secret goes through its own copy(); the other fields are copied as ordinary values.
PairingCredential PairingCredential::copy() const {
    return PairingCredential{version,    hostName,         hostIdentifier,      hostPublicKey,
                             clientName, clientIdentifier, sharedSecret.copy(), issuedAt,
                             signature};
}

platform::SecureBytes PairingCredential::signingPayload() const {
    return signingPayload(version, hostName, hostIdentifier, hostPublicKey, clientName, clientIdentifier,
                          sharedSecret.view(), issuedAt);
}

platform::SecureBytes PairingCredential::signingPayload(
    std::uint8_t version, std::string_view hostName, std::string_view hostIdentifier,
    std::span<const std::uint8_t> hostPublicKey, std::string_view clientName,
    std::string_view clientIdentifier, std::span<const std::uint8_t> sharedSecret, Date issuedAt) {
    const auto label = ProtocolIdentifiers::Pairing::credentialRecordLabel;
    // The capacity is exact: the label, 2 bytes for the separator and version, 6 × 4 bytes of
    // length prefixes, the field bytes and 8 bytes of time. With a 32-byte secret, a 65-byte key,
    // and names and identifiers of 4, 20, 6 and 20 bytes, that is label + 26 + 147 + 8 bytes.
    ByteWriter writer(label.size() + 2 + 6 * 4 + hostName.size() + hostIdentifier.size() +
                      hostPublicKey.size() + clientName.size() + clientIdentifier.size() +
                      sharedSecret.size() + 8);
    writer.writeText(label);
    writer.writeU8(0x00);
    // The version follows the separator directly, without a length: this is not a labelled payload.
    writer.writeU8(version);
    writeLengthPrefixed(writer, textBytes(hostName));
    writeLengthPrefixed(writer, textBytes(hostIdentifier));
    writeLengthPrefixed(writer, hostPublicKey);
    writeLengthPrefixed(writer, textBytes(clientName));
    writeLengthPrefixed(writer, textBytes(clientIdentifier));
    writeLengthPrefixed(writer, sharedSecret);
    writer.writeU64(issuedAt.millisecondsSince1970());
    // Reserved exactly above, so the writer never left a copy behind while growing.
    return takeSecret(std::move(writer).take());
}

// The call order here does not shape the text, because the object writer sorts members by key. The
// secret is written through writeBytes on a view, not through the generic write, so its Base64 is
// built in a wiped buffer.
void PairingCredential::toJson(JsonObjectWriter& out) const {
    out.write("version", version);
    out.write("hostName", hostName);
    out.write("hostIdentifier", hostIdentifier);
    out.write("hostPublicKey", hostPublicKey);
    out.write("clientName", clientName);
    out.write("clientIdentifier", clientIdentifier);
    out.member("sharedSecret").writeBytes(sharedSecret.view());
    out.write("issuedAt", issuedAt);
    out.write("signature", signature);
}

// Each member is read through `required`. The decoded secret vector goes through takeSecret, so
// its plain copy is zeroed once it is wrapped.
PairingCredential PairingCredential::fromJson(const JsonObjectReader& in) {
    return PairingCredential{
        .version = in.required<std::uint8_t>("version"),
        .hostName = in.required<std::string>("hostName"),
        .hostIdentifier = in.required<std::string>("hostIdentifier"),
        .hostPublicKey = in.required<std::vector<std::uint8_t>>("hostPublicKey"),
        .clientName = in.required<std::string>("clientName"),
        .clientIdentifier = in.required<std::string>("clientIdentifier"),
        .sharedSecret = takeSecret(in.required<std::vector<std::uint8_t>>("sharedSecret")),
        .issuedAt = in.required<Date>("issuedAt"),
        .signature = in.required<std::vector<std::uint8_t>>("signature"),
    };
}

bool PairingCredential::isValid() const {
    // In this order, so that the cheap size checks run before any key is parsed or signature
    // checked.
    const double secondsSince1970 = issuedAt.secondsSince1970();
    // The issue time must be finite and after 1970, and the signature must be 1 to 80 bytes. The
    // host identifier is matched to the key before verify rebuilds the signing payload, so a
    // malformed record never reaches the signature check.
    return version == currentVersion && sharedSecret.size() == sharedSecretByteCount &&
           hasByteCountWithin(hostName, maximumHostNameByteCount) &&
           hasByteCountWithin(hostIdentifier, maximumHostIdentifierByteCount) &&
           hostPublicKey.size() == hostPublicKeyByteCount &&
           hasByteCountWithin(clientName, maximumClientNameByteCount) &&
           ClientIdentity::isValid(clientIdentifier) && std::isfinite(secondsSince1970) &&
           secondsSince1970 > 0 && !signature.empty() && signature.size() <= maximumSignatureByteCount &&
           HostPublicIdentity::isValid(hostIdentifier, hostPublicKey) &&
           HostPublicIdentity::verify(signature, signingPayload().view(), hostPublicKey);
}

}  // namespace olvista
