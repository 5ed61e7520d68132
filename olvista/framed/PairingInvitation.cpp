#include "olvista/framed/PairingInvitation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "olvista/core/Base64.hpp"
#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/framed/PairingText.hpp"
#include "olvista/quic-session/LabeledPayload.hpp"

namespace olvista {
namespace {

constexpr std::size_t bootstrapKeyByteCount = 32;
constexpr std::size_t maximumInvitationIdentifierByteCount = 128;
constexpr std::size_t maximumHostNameByteCount = 256;
constexpr std::size_t maximumHostIdentifierByteCount = 128;
constexpr std::size_t hostPublicKeyByteCount = 65;
constexpr std::size_t maximumSignatureByteCount = 80;

[[noreturn]] void fail(PairingInvitationError::Code code) {
    throw PairingInvitationError(code);
}

PairingInvitation readText(std::string_view text) {
    using Code = PairingInvitationError::Code;
    // Measured before trimming, so padding cannot smuggle in an oversized text.
    if (text.size() > PairingInvitation::maximumEncodedLength) {
        fail(Code::invalidEncoding);
    }
    const std::string_view trimmed = PairingText::trimmingWhitespaceAndNewlines(text);
    if (!trimmed.starts_with(PairingInvitation::textPrefix)) {
        fail(Code::invalidEncoding);
    }
    // Back to the standard alphabet with padding, so a body written either way reads the same. The
    // body and the JSON carry the bootstrap key: both live only in buffers that are wiped.
    const auto source = trimmed.substr(PairingInvitation::textPrefix.size());
    std::string body;
    body.reserve(source.size() + 3);
    body.append(source);
    std::replace(body.begin(), body.end(), '-', '+');
    std::replace(body.begin(), body.end(), '_', '/');
    body.append((4 - body.size() % 4) % 4, '=');
    platform::SecureBytes json;
    try {
        json = PairingText::takeSecret(Base64::decode(body));
    } catch (const Base64Error&) {
        PairingText::wipe(body);
        fail(Code::invalidEncoding);
    }
    PairingText::wipe(body);
    try {
        return decodeSecretJson<PairingInvitation>(json.view());
    } catch (const Error&) {
        fail(Code::invalidEncoding);
    }
}

}  // namespace

PairingInvitation PairingInvitation::copy() const {
    return PairingInvitation{invitationIdentifier, hostName, hostIdentifier, hostPublicKey,
                             bootstrapKey.copy(),  issuedAt, expiresAt,      signature};
}

platform::SecureBytes PairingInvitation::signingPayload() const {
    return signingPayload(invitationIdentifier, hostName, hostIdentifier, hostPublicKey, bootstrapKey.view(),
                          issuedAt, expiresAt);
}

platform::SecureBytes PairingInvitation::signingPayload(std::string_view invitationIdentifier,
                                                        std::string_view hostName,
                                                        std::string_view hostIdentifier,
                                                        std::span<const std::uint8_t> hostPublicKey,
                                                        std::span<const std::uint8_t> bootstrapKey,
                                                        Date issuedAt, Date expiresAt) {
    const auto label = ProtocolIdentifiers::Pairing::invitationRecordLabel;
    const std::span<const std::uint8_t> parts[] = {textBytes(invitationIdentifier), textBytes(hostName),
                                                   textBytes(hostIdentifier), hostPublicKey, bootstrapKey};
    std::size_t total = label.size() + 1 + 2 * 8;
    for (const auto& part : parts) {
        total += 4 + part.size();
    }
    // The labelled form of the five fields, written here rather than through a temporary, because
    // the bootstrap key is among them.
    ByteWriter writer(total);
    writer.writeText(label);
    writer.writeU8(0x00);
    for (const auto& part : parts) {
        PairingText::writeLengthPrefixed(writer, part);
    }
    // The times follow bare, without a length.
    writer.writeU64(issuedAt.millisecondsSince1970());
    writer.writeU64(expiresAt.millisecondsSince1970());
    // Reserved exactly above, so the writer never left a copy of the key behind while growing.
    return PairingText::takeSecret(std::move(writer).take());
}

bool PairingInvitation::validate(Date now, double clockSkewAllowance) const {
    using PairingText::hasByteCountWithin;
    const double issued = issuedAt.secondsSince2001;
    const double expires = expiresAt.secondsSince2001;
    const double current = now.secondsSince2001;
    // Each comparison is written so that a NaN anywhere fails it.
    return bootstrapKey.size() == bootstrapKeyByteCount &&
           hasByteCountWithin(invitationIdentifier, maximumInvitationIdentifierByteCount) &&
           hasByteCountWithin(hostName, maximumHostNameByteCount) &&
           hasByteCountWithin(hostIdentifier, maximumHostIdentifierByteCount) &&
           hostPublicKey.size() == hostPublicKeyByteCount && !signature.empty() &&
           signature.size() <= maximumSignatureByteCount && std::isfinite(issued) && std::isfinite(expires) &&
           issued <= expires && expires - issued <= maximumLifetime &&
           current >= issued - clockSkewAllowance && current < expires + clockSkewAllowance &&
           HostPublicIdentity::isValid(hostIdentifier, hostPublicKey) &&
           HostPublicIdentity::verify(signature, signingPayload().view(), hostPublicKey);
}

std::string PairingInvitation::encodedString() const {
    // The JSON and the body carry the bootstrap key: only the returned text keeps a copy.
    const auto json = encodeSecretJson(*this);
    auto body = Base64::encodeURL(json.view());
    std::string text;
    text.reserve(textPrefix.size() + body.size());
    text.append(textPrefix);
    text.append(body);
    PairingText::wipe(body);
    return text;
}

PairingInvitation PairingInvitation::decode(std::string_view text) {
    return decode(text, [] { return Date::fromSystemClock(std::chrono::system_clock::now()); });
}

PairingInvitation PairingInvitation::decode(std::string_view text, const std::function<Date()>& now) {
    PairingInvitation invitation = readText(text);
    if (invitation.validate(now(), maximumClockSkew)) {
        return invitation;
    }
    // Whatever check failed, a record past its end is reported as expired: that is the one a
    // person can fix, by creating a new invitation.
    if (now().secondsSince2001 >= invitation.expiresAt.secondsSince2001) {
        fail(PairingInvitationError::Code::expired);
    }
    fail(PairingInvitationError::Code::invalidSignature);
}

PairingSessionDescriptor PairingInvitation::sessionDescriptor() const {
    return PairingSessionDescriptor{invitationIdentifier, hostIdentifier, hostPublicKey, bootstrapKey.copy()};
}

void PairingInvitation::toJson(JsonObjectWriter& out) const {
    out.member("bootstrapKey").writeBytes(bootstrapKey.view());
    out.write("expiresAt", expiresAt);
    out.write("hostIdentifier", hostIdentifier);
    out.write("hostName", hostName);
    out.write("hostPublicKey", hostPublicKey);
    out.write("invitationIdentifier", invitationIdentifier);
    out.write("issuedAt", issuedAt);
    out.write("signature", signature);
}

PairingInvitation PairingInvitation::fromJson(const JsonObjectReader& in) {
    return PairingInvitation{
        .invitationIdentifier = in.required<std::string>("invitationIdentifier"),
        .hostName = in.required<std::string>("hostName"),
        .hostIdentifier = in.required<std::string>("hostIdentifier"),
        .hostPublicKey = in.required<std::vector<std::uint8_t>>("hostPublicKey"),
        .bootstrapKey = PairingText::requiredSecret(in, "bootstrapKey"),
        .issuedAt = in.required<Date>("issuedAt"),
        .expiresAt = in.required<Date>("expiresAt"),
        .signature = in.required<std::vector<std::uint8_t>>("signature"),
    };
}

}  // namespace olvista
