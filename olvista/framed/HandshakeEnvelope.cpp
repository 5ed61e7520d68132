/*
 * Checks, reads and writes the sealed hello and hello-ack JSON messages, derives their 32-byte
 * HKDF-SHA256 keys from a durable secret, and builds the associated data each seal binds. A parsed
 * message is validated before fromJson returns it, and every rule it breaks becomes the single
 * invalidHandshakeEnvelope error. The hello key uses only the client nonce, while the ack key also
 * takes the host nonce. The associated data repeats the clear fields, so changing any of them
 * breaks the seal.
 */
#include "olvista/framed/HandshakeEnvelope.hpp"

#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolVersion.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/framed/FrameCodec.hpp"
#include "platform/crypto/HkdfSha256.hpp"

namespace olvista::HandshakeEnvelope {
namespace {

using Bytes = std::vector<std::uint8_t>;

// All envelope faults collapse into this one code, so callers cannot tell which field failed.
[[noreturn]] void invalid() {
    throw FrameCodec::CodecError(FrameCodec::CodecError::Code::invalidHandshakeEnvelope);
}

// Both bounds are inclusive: a sealed field of exactly sealedOverhead or maximumSealedLength bytes
// passes.
void checkSealed(const Bytes& sealed) {
    if (sealed.size() < sealedOverhead || sealed.size() > maximumSealedLength) {
        invalid();
    }
}

void checkNonce(const Bytes& nonce) {
    if (nonce.size() != nonceLength) {
        invalid();
    }
}

constexpr auto maximumVersionCount = static_cast<std::size_t>(ProtocolLimits::maximumVersionCount);

}  // namespace

// Any Error from the version offer or the identifier check is rethrown as
// invalidHandshakeEnvelope. The nonce and sealed checks throw that code directly.
void SealedHello::validate() const {
    try {
        ProtocolVersionOffer::validate(supportedVersions);
        ProtocolWireValidation::validatePeerIdentifier(clientLookupIdentifier);
    } catch (const Error&) {
        invalid();
    }
    checkNonce(clientNonce);
    checkSealed(sealed);
}

void SealedHello::toJson(JsonObjectWriter& out) const {
    out.write("supportedVersions", supportedVersions);
    out.write("clientLookupIdentifier", clientLookupIdentifier);
    out.write("clientNonce", clientNonce);
    out.write("sealed", sealed);
}

// The versions array is capped at maximumVersionCount while it is read. validate() then runs, so a
// hello is never returned unchecked.
SealedHello SealedHello::fromJson(const JsonObjectReader& in) {
    SealedHello hello{
        .supportedVersions = in.requiredArray<std::uint16_t>("supportedVersions", maximumVersionCount),
        .clientLookupIdentifier = in.required<std::string>("clientLookupIdentifier"),
        .clientNonce = in.required<Bytes>("clientNonce"),
        .sealed = in.required<Bytes>("sealed"),
    };
    hello.validate();
    return hello;
}

// chosenVersion is not checked here; only the host nonce length and the sealed size are.
void SealedHelloAck::validate() const {
    checkNonce(hostNonce);
    checkSealed(sealed);
}

void SealedHelloAck::toJson(JsonObjectWriter& out) const {
    out.write("chosenVersion", chosenVersion);
    out.write("hostNonce", hostNonce);
    out.write("sealed", sealed);
}

SealedHelloAck SealedHelloAck::fromJson(const JsonObjectReader& in) {
    SealedHelloAck helloAck{
        .chosenVersion = in.required<std::uint16_t>("chosenVersion"),
        .hostNonce = in.required<Bytes>("hostNonce"),
        .sealed = in.required<Bytes>("sealed"),
    };
    helloAck.validate();
    return helloAck;
}

// The client nonce and the hello label are the HKDF inputs besides the secret. Each new client
// nonce therefore gives a new key.
platform::SecureBytes helloKey(std::span<const std::uint8_t> durableSecret,
                               std::span<const std::uint8_t> clientNonce) {
    const auto label = ProtocolIdentifiers::TCP::handshakeHelloEnvelopeLabel;
    return platform::HkdfSha256::deriveKey(
        durableSecret, clientNonce, {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, 32);
}

platform::SecureBytes helloAckKey(std::span<const std::uint8_t> durableSecret,
                                  std::span<const std::uint8_t> clientNonce,
                                  std::span<const std::uint8_t> hostNonce) {
    // The salt is the client nonce followed by the host nonce. For example, nonces of n and m
    // bytes give an n+m byte salt, so either side's fresh nonce changes the ack key.
    Bytes salt(clientNonce.begin(), clientNonce.end());
    salt.insert(salt.end(), hostNonce.begin(), hostNonce.end());
    const auto label = ProtocolIdentifiers::TCP::handshakeHelloAckEnvelopeLabel;
    return platform::HkdfSha256::deriveKey(
        durableSecret, salt, {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, 32);
}

std::vector<std::uint8_t> helloAssociatedData(std::span<const std::uint16_t> supportedVersions,
                                              std::string_view clientLookupIdentifier,
                                              std::span<const std::uint8_t> clientNonce) {
    const auto label = ProtocolIdentifiers::TCP::handshakeHelloEnvelopeLabel;
    // The capacity is the label, a 0x00 separator, a count word, two bytes per version, and a
    // length word before both the identifier and the nonce. Three versions add 6 bytes. The length
    // prefixes keep the field boundaries unambiguous.
    ByteWriter out(label.size() + 1 + 4 + 2 * supportedVersions.size() + 4 + clientLookupIdentifier.size() +
                   4 + clientNonce.size());
    out.writeText(label);
    out.writeU8(0);
    out.writeU32(static_cast<std::uint32_t>(supportedVersions.size()));
    for (const auto version : supportedVersions) {
        out.writeU16(version);
    }
    out.writeU32(static_cast<std::uint32_t>(clientLookupIdentifier.size()));
    out.writeText(clientLookupIdentifier);
    out.writeU32(static_cast<std::uint32_t>(clientNonce.size()));
    out.writeBytes(clientNonce);
    return std::move(out).take();
}

std::vector<std::uint8_t> helloAckAssociatedData(std::uint16_t chosenVersion,
                                                 std::span<const std::uint8_t> hostNonce) {
    const auto label = ProtocolIdentifiers::TCP::handshakeHelloAckEnvelopeLabel;
    // The layout is the label, 0x00, the two-byte chosen version, the host nonce length word, then
    // the host nonce.
    ByteWriter out(label.size() + 1 + 2 + 4 + hostNonce.size());
    out.writeText(label);
    out.writeU8(0);
    out.writeU16(chosenVersion);
    out.writeU32(static_cast<std::uint32_t>(hostNonce.size()));
    out.writeBytes(hostNonce);
    return std::move(out).take();
}

}  // namespace olvista::HandshakeEnvelope
