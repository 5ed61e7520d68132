/*
 * Encodes and decodes the five handshake messages: client hello, host hello, host proof, client
 * proof and host completion. Each message opens with a 32-bit signature, a tag byte and three
 * reserved zero bytes, followed by that tag's fields in fixed order; strings carry a 16-bit length
 * and lists an 8-bit count. `decode` checks the total length, the header, every length and count
 * against its limit, and the absence of trailing bytes, throwing `QUICHandshakeError`. `encode`
 * checks proof signatures, code sizes and the total size on the way out.
 */
#include "olvista/quic-session/QUICHandshakeCodec.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/UTF8.hpp"
#include "olvista/quic-session/QUICHandshakeError.hpp"
#include "olvista/quic-session/QUICHandshakeFieldRules.hpp"
#include "platform/crypto/P256Signature.hpp"

namespace olvista::QUICHandshakeCodec {
namespace {

using Code = QUICHandshakeError::Code;

constexpr std::size_t identifierLimit = QUICHandshakeFieldRules::identifierByteCount;
constexpr std::size_t codecNameLimit = 32;
constexpr std::uint8_t roleTrailerMarker = 0x52;  // "R"

// Limits for a string list: the most entries, the most bytes in one entry, and the most bytes
// across all entries.
struct ListLimits {
    std::size_t entries;
    std::size_t bytesPerEntry;
    std::size_t budget;
};
// Codec lists allow 16 entries of up to 32 bytes but only 256 bytes in all, so eight full-length
// names use up the budget.
constexpr ListLimits codecListLimits{16, 32, 256};
constexpr ListLimits featureListLimits{64, 64, 2'048};
constexpr std::size_t maximumVersionCount = 16;

[[noreturn]] void fail(Code code) {
    throw QUICHandshakeError(code);
}

// Given to the decoding `ByteReader`; reports as `invalidLength`.
void truncated() {
    fail(Code::invalidLength);
}

// ---- writing

void writeString(ByteWriter& out, std::string_view text) {
    // A 16-bit length prefix followed by the raw bytes.
    out.writeU16(static_cast<std::uint16_t>(text.size()));
    out.writeText(text);
}

void writeList(ByteWriter& out, const std::vector<std::string>& entries) {
    // An 8-bit entry count, then each entry as a string.
    out.writeU8(static_cast<std::uint8_t>(entries.size()));
    for (const auto& entry : entries) {
        writeString(out, entry);
    }
}

// Codes must be exactly `codeByteCount` bytes long.
void writeCode(ByteWriter& out, const std::vector<std::uint8_t>& code) {
    if (code.size() != codeByteCount) {
        fail(Code::invalidProof);
    }
    out.writeBytes(code);
}

void writeClientHello(ByteWriter& out, const QUICClientHello& hello) {
    out.writeU8(static_cast<std::uint8_t>(hello.purpose()));
    out.writeU8(hello.policy().wireByte());
    out.writeBytes(hello.sessionIdentifier().bytes);
    writeString(out, hello.clientIdentifier());
    writeString(out, hello.expectedHostIdentifier());
    out.writeBytes(hello.clientNonce());
    // An 8-bit count, then one 16-bit value per version.
    out.writeU8(static_cast<std::uint8_t>(hello.supportedVersions().size()));
    for (const std::uint16_t version : hello.supportedVersions()) {
        out.writeU16(version);
    }
    writeList(out, hello.supportedDecoders());
    writeList(out, hello.supportedAudioDecoders());
    writeList(out, hello.supportedFeatures());
}

void writeHostHello(ByteWriter& out, const QUICHostHello& hello) {
    const QUICTransportBinding& binding = hello.binding();
    out.writeU8(static_cast<std::uint8_t>(hello.purpose()));
    out.writeU8(hello.policy().wireByte());
    out.writeBytes(hello.sessionIdentifier().bytes);
    writeString(out, hello.clientIdentifier());
    writeString(out, binding.hostIdentifier());
    out.writeBytes(binding.hostPublicKey());
    out.writeBytes(binding.transportPublicKeySHA256());
    out.writeU64(binding.transportKeyGeneration());
    out.writeU64(binding.listenerGeneration());
    out.writeBytes(hello.hostNonce());
    out.writeU16(hello.chosenVersion());
    writeString(out, rawValue(hello.selectedCodec()));
    // A presence byte, 1 or 0, then the name when present.
    if (const auto audio = hello.selectedAudioCodec()) {
        out.writeU8(1);
        writeString(out, rawValue(*audio));
    } else {
        out.writeU8(0);
    }
    writeList(out, hello.selectedFeatures());
    // Desktop hellos end at the feature list; any other role adds the two-byte trailer that
    // `readRoleTrailer` expects last.
    if (binding.endpointRole() != QUICEndpointRole::desktop) {
        out.writeU8(roleTrailerMarker);
        out.writeU8(rawValue(binding.endpointRole()));
    }
}

// ---- reading

std::string readString(ByteReader& in, std::size_t maximum) {
    // The length is checked against the limit before any bytes are read, and the text must be
    // valid UTF-8.
    const std::size_t count = in.readU16();
    if (count > maximum) {
        fail(Code::invalidLength);
    }
    const auto bytes = in.readBytes(count);
    std::string text(bytes.begin(), bytes.end());
    if (!UTF8::isValid(text)) {
        fail(Code::invalidText);
    }
    return text;
}

// Every count is checked against its limit and against the bytes that remain (each entry needs at
// least two) before anything is reserved for it.
std::size_t readCount(ByteReader& in, std::size_t maximum) {
    // With 9 bytes remaining, at most 4 entries are accepted.
    const std::size_t count = in.readU8();
    if (count > maximum || count > in.remaining() / 2) {
        fail(Code::invalidCount);
    }
    return count;
}

std::vector<std::string> readList(ByteReader& in, ListLimits limits) {
    const std::size_t count = readCount(in, limits.entries);
    std::vector<std::string> entries;
    entries.reserve(count);
    std::size_t budgetLeft = limits.budget;
    for (std::size_t index = 0; index < count; ++index) {
        // Each entry is capped by the smaller of the per-entry limit and the budget left; after
        // 240 of 256 bytes, the next codec name may have at most 16 bytes. Since each entry is at
        // most the budget left, the subtraction never wraps.
        entries.push_back(readString(in, std::min(limits.bytesPerEntry, budgetLeft)));
        budgetLeft -= entries.back().size();
    }
    return entries;
}

// Exactly N bytes, copied.
template <std::size_t N>
std::vector<std::uint8_t> readFixed(ByteReader& in) {
    const auto bytes = in.readBytes(N);
    return {bytes.begin(), bytes.end()};
}

UUID readUUID(ByteReader& in) {
    return UUID::fromBytes(in.readBytes(UUID::byteCount).first<UUID::byteCount>());
}

// A byte that names no purpose fails.
QUICHandshakePurpose readPurpose(ByteReader& in) {
    const auto purpose = quicHandshakePurpose(in.readU8());
    if (!purpose) {
        fail(Code::invalidPurpose);
    }
    return *purpose;
}

QUICSessionPolicy readPolicy(ByteReader& in) {
    const auto policy = QUICSessionPolicy::fromWireByte(in.readU8());
    if (!policy) {
        fail(Code::invalidPolicy);
    }
    return *policy;
}

QUICClientHello readClientHello(ByteReader& in) {
    const QUICHandshakePurpose purpose = readPurpose(in);
    const QUICSessionPolicy policy = readPolicy(in);
    const UUID sessionIdentifier = readUUID(in);
    std::string clientIdentifier = readString(in, identifierLimit);
    std::string expectedHostIdentifier = readString(in, identifierLimit);
    auto nonce = readFixed<QUICHandshakeFieldRules::nonceByteCount>(in);
    // Versions use the same count check, and each takes exactly the two bytes the check assumes.
    const std::size_t versionCount = readCount(in, maximumVersionCount);
    std::vector<std::uint16_t> versions;
    versions.reserve(versionCount);
    for (std::size_t index = 0; index < versionCount; ++index) {
        versions.push_back(in.readU16());
    }
    auto decoders = readList(in, codecListLimits);
    auto audioDecoders = readList(in, codecListLimits);
    auto features = readList(in, featureListLimits);
    return QUICClientHello(purpose, sessionIdentifier, std::move(clientIdentifier),
                           std::move(expectedHostIdentifier), std::move(nonce), std::move(versions),
                           std::move(decoders), std::move(audioDecoders), std::move(features), policy);
}

// The trailer must be absent or be exactly the last two bytes.
QUICEndpointRole readRoleTrailer(ByteReader& in) {
    if (in.atEnd()) {
        return QUICEndpointRole::desktop;
    }
    if (in.remaining() == 2) {
        const std::uint8_t marker = in.readU8();
        const std::uint8_t role = in.readU8();
        if (marker == roleTrailerMarker && role == rawValue(QUICEndpointRole::lockedAccess)) {
            return QUICEndpointRole::lockedAccess;
        }
    }
    // Any other ending fails, including a trailer of the wrong length or one that names the
    // desktop role explicitly.
    fail(Code::invalidTransportBinding);
}

QUICHostHello readHostHello(ByteReader& in) {
    const QUICHandshakePurpose purpose = readPurpose(in);
    const QUICSessionPolicy policy = readPolicy(in);
    const UUID sessionIdentifier = readUUID(in);
    std::string clientIdentifier = readString(in, identifierLimit);
    std::string hostIdentifier = readString(in, identifierLimit);
    auto hostPublicKey = readFixed<QUICHandshakeFieldRules::hostPublicKeyByteCount>(in);
    auto keyDigest = readFixed<QUICHandshakeFieldRules::transportKeyDigestByteCount>(in);
    const std::uint64_t keyGeneration = in.readU64();
    const std::uint64_t listenerGeneration = in.readU64();
    auto nonce = readFixed<QUICHandshakeFieldRules::nonceByteCount>(in);
    const std::uint16_t chosenVersion = in.readU16();
    // An unknown codec name fails rather than being skipped.
    const auto codec = fromRawValue<control_message::VideoCodec>(readString(in, codecNameLimit));
    if (!codec) {
        fail(Code::invalidCodec);
    }
    std::optional<SystemAudioCodec> audioCodec;
    // A presence byte other than 0 or 1 fails.
    switch (in.readU8()) {
        case 0:
            break;
        case 1:
            audioCodec = fromRawValue<SystemAudioCodec>(readString(in, codecNameLimit));
            if (!audioCodec) {
                fail(Code::invalidCodec);
            }
            break;
        default:
            fail(Code::invalidCodec);
    }
    auto features = readList(in, featureListLimits);
    // Read last, because the trailer test depends on how many bytes remain.
    const QUICEndpointRole role = readRoleTrailer(in);
    QUICTransportBinding binding(std::move(hostIdentifier), std::move(hostPublicKey), std::move(keyDigest),
                                 keyGeneration, listenerGeneration, role);
    return QUICHostHello(purpose, sessionIdentifier, std::move(clientIdentifier), std::move(nonce),
                         std::move(binding), chosenVersion, *codec, audioCodec, std::move(features), policy);
}

QUICHandshakeMessage::HostProof readHostProof(ByteReader& in) {
    // The signature length must be non-zero and within `maximumSignatureByteCount`.
    const std::size_t signatureCount = in.readU16();
    if (signatureCount == 0 || signatureCount > maximumSignatureByteCount) {
        fail(Code::invalidSignature);
    }
    const auto signature = in.readBytes(signatureCount);
    // The code is read before the signature's shape is checked, so a short input reports
    // truncation first.
    auto code = readFixed<codeByteCount>(in);
    if (!isWellFormedSignature(signature)) {
        fail(Code::invalidSignature);
    }
    return {{signature.begin(), signature.end()}, std::move(code)};
}

}  // namespace

// Well-formed means non-empty, within the size limit, and accepted by the DER-to-raw conversion;
// any exception from that conversion counts as malformed.
bool isWellFormedSignature(std::span<const std::uint8_t> signature) noexcept {
    if (signature.empty() || signature.size() > maximumSignatureByteCount) {
        return false;
    }
    try {
        (void)platform::P256Signature::derToRaw(signature);
        return true;
    } catch (...) {
        return false;
    }
}

std::vector<std::uint8_t> encode(const QUICHandshakeMessage& message) {
    ByteWriter out(256);
    out.writeU32(ProtocolIdentifiers::QUIC::handshakeSignature);
    out.writeU8(static_cast<std::uint8_t>(message.tag()));
    // Reserved fields are written as zero; `decode` refuses anything else.
    out.writeU8(0);
    out.writeU16(0);
    // A message of none of these kinds gets the header alone.
    if (const auto* hello = message.get<QUICClientHello>()) {
        writeClientHello(out, *hello);
    } else if (const auto* hostHello = message.get<QUICHostHello>()) {
        writeHostHello(out, *hostHello);
    } else if (const auto* proof = message.get<QUICHandshakeMessage::HostProof>()) {
        if (!isWellFormedSignature(proof->identitySignature)) {
            fail(Code::invalidSignature);
        }
        if (proof->secretCode.size() != codeByteCount) {
            fail(Code::invalidProof);
        }
        out.writeU16(static_cast<std::uint16_t>(proof->identitySignature.size()));
        out.writeBytes(proof->identitySignature);
        out.writeBytes(proof->secretCode);
    } else if (const auto* clientProof = message.get<QUICHandshakeMessage::ClientProof>()) {
        writeCode(out, clientProof->code);
    } else if (const auto* completion = message.get<QUICHandshakeMessage::HostCompletion>()) {
        writeCode(out, completion->code);
    }
    // The size limit is checked only after the whole message has been written.
    if (out.size() > maximumMessageByteCount) {
        fail(Code::invalidLength);
    }
    return std::move(out).take();
}

QUICHandshakeMessage decode(std::span<const std::uint8_t> bytes) {
    // Length bounds are checked before any field is read.
    if (bytes.size() < headerByteCount || bytes.size() > maximumMessageByteCount) {
        fail(Code::invalidLength);
    }
    ByteReader in(bytes, truncated);
    if (in.readU32() != ProtocolIdentifiers::QUIC::handshakeSignature) {
        fail(Code::invalidMessage);
    }
    const std::uint8_t tag = in.readU8();
    const std::uint8_t reserved0 = in.readU8();
    const std::uint16_t reserved1 = in.readU16();
    // Only tags 1 to 5 are accepted.
    if (reserved0 != 0 || reserved1 != 0 || tag < 1 || tag > 5) {
        fail(Code::invalidMessage);
    }
    QUICHandshakeMessage message = [&]() -> QUICHandshakeMessage {
        switch (static_cast<QUICHandshakeMessage::Tag>(tag)) {
            case QUICHandshakeMessage::Tag::clientHello:
                return {readClientHello(in)};
            case QUICHandshakeMessage::Tag::hostHello:
                return {readHostHello(in)};
            case QUICHandshakeMessage::Tag::hostProof:
                return {readHostProof(in)};
            case QUICHandshakeMessage::Tag::clientProof:
                return {QUICHandshakeMessage::ClientProof{readFixed<codeByteCount>(in)}};
            case QUICHandshakeMessage::Tag::hostCompletion:
                return {QUICHandshakeMessage::HostCompletion{readFixed<codeByteCount>(in)}};
        }
        // Not reached for the five accepted tags; it ends the lambda with a throw.
        fail(Code::invalidMessage);
    }();
    // Every byte must belong to the message; extra bytes fail as `invalidLength`.
    if (!in.atEnd()) {
        fail(Code::invalidLength);
    }
    return message;
}

}  // namespace olvista::QUICHandshakeCodec
