/*
 * Wraps a hello or helloAck control payload in a sealed JSON record, keyed from the pairing's
 * durable secret, and opens such records on the other side. On the client, seal(Hello) records the
 * client nonce; seal(HelloAck) and openHelloAck then combine that nonce with the durable secret
 * through durableSecretAndClientNonce, so a hello must be sealed before its acknowledgment can be
 * opened. On the host, openHello resolves the clear lookup identifier to a credential, opens the
 * seal, checks the clear fields against the inner hello and records the secret, nonce and
 * identifiers. seal(HelloAck) and authenticatedCredential depend on that record. Failures surface
 * as FrameCodec::CodecError, mostly invalidHandshakeEnvelope.
 */
#include "olvista/framed/HandshakeEnvelopeContext.hpp"

#include <algorithm>

#include "olvista/core/ByteWriter.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/ProtocolVersion.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/framed/FrameCodec.hpp"
#include "olvista/framed/HandshakeEnvelope.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "olvista/messages/WireMessage.hpp"
#include "platform/crypto/ChaChaPoly.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/SecureRandom.hpp"

namespace olvista {
namespace {

using Bytes = std::vector<std::uint8_t>;
using CodecError = FrameCodec::CodecError;
using Code = CodecError::Code;
using platform::SecureBytes;

// Secrets of any other length are never given to the key derivation: they are refused when sealing
// and treated as no credential when opening.
constexpr std::size_t secretLength = 32;
constexpr std::string_view helloType = "hello";
constexpr std::string_view helloAckType = "helloAck";

// Every structural or authentication failure, other than the too-large and rejected cases, funnels
// here so callers see one code.
[[noreturn]] void invalid() {
    throw CodecError(Code::invalidHandshakeEnvelope);
}

// Byte 1 and the record JSON, within the envelope's limit.
template <typename Sealed>
Bytes recordPayload(std::string_view type, const Sealed& data) {
    // The record is an object with "data" and "type" members. The limit applies to the JSON text
    // alone, so the returned payload is at most maximumPlaintextLength + 1 bytes.
    JsonWriter writer;
    auto record = writer.root().writeObject();
    record.write("data", data);
    record.member("type").writeString(type);
    const std::string json = writer.text();
    if (json.size() > HandshakeEnvelope::maximumPlaintextLength) {
        throw FrameCodec::CodecError::controlPayloadTooLarge(static_cast<std::int64_t>(json.size()));
    }
    // The single control type byte precedes the text, so the buffer is exactly 1 + json.size()
    // bytes.
    ByteWriter out(1 + json.size());
    out.writeU8(rawValue(FrameCodec::PayloadType::control));
    out.writeText(json);
    return std::move(out).take();
}

// The sealed record of the expected type. A codec error from the record's own rules passes
// through; every other way of not being that record is invalidHandshakeEnvelope.
template <typename Sealed>
Sealed readRecord(std::span<const std::uint8_t> json, std::string_view expectedType) {
    try {
        const JsonDocument document = JsonDocument::parse(json);
        const JsonObjectReader record = document.root().readObject();
        // A record of the wrong type is refused before its data is decoded; for example,
        // "helloAck" where "hello" is expected.
        if (record.requiredValue("type").readStringView() != expectedType) {
            invalid();
        }
        return record.required<Sealed>("data");
    } catch (const CodecError&) {
        // A CodecError from the record's own decoding or validation keeps its specific code. Parse
        // errors and missing members of other exception types become invalidHandshakeEnvelope
        // below.
        throw;
    } catch (const std::exception&) {
        invalid();
    }
}

// Opens nonce || ciphertext || tag; nothing when it does not authenticate.
std::optional<Bytes> openSealed(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                                std::span<const std::uint8_t> associatedData) {
    // Fewer than 28 bytes cannot hold the nonce and tag. Exactly 28 bytes means an empty
    // ciphertext.
    if (sealed.size() < HandshakeEnvelope::sealedOverhead) {
        return std::nullopt;
    }
    try {
        // The first nonceSize bytes are the nonce; the remainder, ciphertext followed by tag, is
        // opened against the associated data.
        return platform::ChaChaPoly::open(key, sealed.first(platform::ChaChaPoly::nonceSize),
                                          sealed.subspan(platform::ChaChaPoly::nonceSize), associatedData);
    } catch (const platform::CryptoError&) {
        // An authentication failure becomes no value rather than an exception, so openHello can
        // answer unattributable and unauthentic hellos the same way.
        return std::nullopt;
    }
}

// The control message of an opened payload, decoded without compact payloads or an envelope.
ControlMessage innerMessage(std::span<const std::uint8_t> payload) {
    const WireMessage message = FrameCodec::decodePayload(payload, false, nullptr);
    const auto* control = message.getIf<ControlMessage>();
    // Any opened payload that is not a control message is an invalid envelope.
    if (control == nullptr) {
        invalid();
    }
    return *control;
}

}  // namespace

platform::RandomSource& HandshakeEnvelopeContext::defaultRandom() noexcept {
    return platform::SecureRandom::shared();
}

// No resolver is set, so on this context openHello always throws invalidHandshakeEnvelope and
// authenticatedCredential always gives nothing.
HandshakeEnvelopeContext::HandshakeEnvelopeContext(SecureBytes durableSecret, std::string hostIdentifier,
                                                   platform::RandomSource& random)
    : hostIdentifier_(std::move(hostIdentifier)),
      durableSecret_(std::move(durableSecret)),
      random_(&random) {}

// The durable secret and host identifier start empty. seal(Hello) therefore fails on a host
// context, and seal(HelloAck) needs a successful openHello first.
HandshakeEnvelopeContext::HandshakeEnvelopeContext(ClientLookupResolver clientLookupResolver,
                                                   platform::RandomSource& random)
    : clientLookupResolver_(std::move(clientLookupResolver)), random_(&random) {}

// The output layout is nonce || ciphertext || tag, the form openSealed splits. An n-byte plaintext
// gives n + 28 bytes, so the 262,144-byte limit yields at most 262,172 bytes.
Bytes HandshakeEnvelopeContext::sealPlaintext(std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> associatedData) {
    if (plaintext.size() > HandshakeEnvelope::maximumPlaintextLength) {
        throw CodecError::controlPayloadTooLarge(static_cast<std::int64_t>(plaintext.size()));
    }
    Bytes sealed(platform::ChaChaPoly::nonceSize);
    // Each seal draws a fresh random nonce from the injected source.
    random_->fill(sealed);
    try {
        const Bytes box = platform::ChaChaPoly::seal(key, sealed, plaintext, associatedData);
        sealed.insert(sealed.end(), box.begin(), box.end());
    } catch (const platform::CryptoError&) {
        // A cipher failure is reported as an invalid envelope, not as a crypto error.
        invalid();
    }
    return sealed;
}

Bytes HandshakeEnvelopeContext::seal(const control_message::Hello& hello,
                                     std::span<const std::uint8_t> payload) {
    // Only a 32-byte client nonce is accepted, since it salts the hello key and is recorded for
    // the acknowledgment.
    if (!hello.clientNonce || hello.clientNonce->size() != HandshakeEnvelope::nonceLength) {
        invalid();
    }
    SecureBytes secret;
    std::optional<std::string> hostIdentifier;
    {
        // Recording the nonce here is what lets the acknowledgment key be derived later. The
        // secret is copied out so no key derivation or cipher work runs under the lock.
        const std::lock_guard guard(lock_);
        clientNonce_ = hello.clientNonce;
        if (durableSecret_) {
            secret = durableSecret_->copy();
        }
        hostIdentifier = hostIdentifier_;
    }
    // A client context always passes this check. A host context fails it, because it never has a
    // host identifier.
    if (secret.size() != secretLength || !hostIdentifier) {
        invalid();
    }
    // The lookup identifier is derived from the client identifier, the expected host identifier
    // and the secret. As a result, the record carries no client identifier in the clear.
    HandshakeEnvelope::SealedHello record{
        .supportedVersions = hello.supportedVersions,
        .clientLookupIdentifier =
            ClientLookupIdentity::identifier(hello.clientIdentifier, *hostIdentifier, secret.view()),
        .clientNonce = *hello.clientNonce,
        .sealed = {},
    };
    // The rules are checked on the clear fields; the seal itself is still empty here.
    try {
        // Any Error from these checks on a broken offer or lookup identifier is turned into
        // invalidHandshakeEnvelope.
        ProtocolVersionOffer::validate(record.supportedVersions);
        ProtocolWireValidation::validatePeerIdentifier(record.clientLookupIdentifier);
    } catch (const Error&) {
        invalid();
    }
    // The associated data covers the versions, lookup identifier and nonce, so altering any clear
    // field makes the host's open fail.
    const SecureBytes key = HandshakeEnvelope::helloKey(secret.view(), record.clientNonce);
    const Bytes data = HandshakeEnvelope::helloAssociatedData(
        record.supportedVersions, record.clientLookupIdentifier, record.clientNonce);
    record.sealed = sealPlaintext(key.view(), payload, data);
    // The record JSON, not the clear payload, is what replaces the hello on the wire.
    return recordPayload(helloType, record);
}

std::pair<SecureBytes, Bytes> HandshakeEnvelopeContext::durableSecretAndClientNonce() const {
    const std::lock_guard guard(lock_);
    if (!durableSecret_ || !clientNonce_) {
        invalid();
    }
    return {durableSecret_->copy(), *clientNonce_};
}

Bytes HandshakeEnvelopeContext::seal(const control_message::HelloAck& helloAck,
                                     std::span<const std::uint8_t> payload) {
    // The host nonce must be exactly 32 bytes, like the client nonce.
    if (!helloAck.hostNonce || helloAck.hostNonce->size() != HandshakeEnvelope::nonceLength) {
        invalid();
    }
    // On the host these come from the last successful openHello; on the client, from its
    // constructor and the hello it sealed.
    auto [secret, clientNonce] = durableSecretAndClientNonce();
    HandshakeEnvelope::SealedHelloAck record{
        .chosenVersion = helloAck.chosenVersion,
        .hostNonce = *helloAck.hostNonce,
        .sealed = {},
    };
    // Salting with both nonces ties the acknowledgment key to this particular hello, so an
    // acknowledgment sealed for another client nonce does not open.
    const SecureBytes key = HandshakeEnvelope::helloAckKey(secret.view(), clientNonce, record.hostNonce);
    const Bytes data = HandshakeEnvelope::helloAckAssociatedData(record.chosenVersion, record.hostNonce);
    record.sealed = sealPlaintext(key.view(), payload, data);
    return recordPayload(helloAckType, record);
}

control_message::Hello HandshakeEnvelopeContext::openHello(std::span<const std::uint8_t> json) {
    // Only a host context has a resolver.
    if (!clientLookupResolver_) {
        invalid();
    }
    const auto record = readRecord<HandshakeEnvelope::SealedHello>(json, helloType);

    std::optional<ClientLookupCredential> credential;
    // A malformed lookup identifier never reaches the resolver; it falls through to the substitute
    // hello.
    if (ClientLookupIdentity::isValid(record.clientLookupIdentifier)) {
        credential = clientLookupResolver_(record.clientLookupIdentifier);
    }
    std::optional<Bytes> opened;
    // A resolved secret that is not exactly 32 bytes is treated as no credential.
    if (credential && credential->sharedSecret.size() == secretLength) {
        const SecureBytes key =
            HandshakeEnvelope::helloKey(credential->sharedSecret.view(), record.clientNonce);
        const Bytes data = HandshakeEnvelope::helloAssociatedData(
            record.supportedVersions, record.clientLookupIdentifier, record.clientNonce);
        opened = openSealed(key.view(), record.sealed, data);
    }
    if (!opened) {
        // Unattributable or not authentic: a hello the handshake refuses as it refuses an unpaired
        // client.
        return control_message::Hello{
            .supportedVersions = record.supportedVersions,
            .clientName = record.clientLookupIdentifier,
            .clientIdentifier = record.clientLookupIdentifier,
            .supportedDecoders = {},
            .supportedAudioDecoders = {},
            .wantsDisplayHidden = false,
            .wantsHostCursorHidden = false,
            .supportedFeatures = {},
            .clientNonce = record.clientNonce,
            .clientEphemeralPublicKey = std::nullopt,
            .purpose = SessionHandshakePurpose::session,
        };
    }
    // From here on the seal has authenticated, so any mismatch throws instead of producing a
    // substitute hello.
    const ControlMessage message = innerMessage(*opened);
    if (message.kind() != ControlMessageKind::hello) {
        invalid();
    }
    const auto& hello = message.payload<ControlMessageKind::hello>();
    // The clear fields must equal the sealed hello's. The inner client identifier must be the one
    // the resolver mapped the lookup identifier to, so a client cannot claim another client's
    // identity under its own secret.
    if (hello.supportedVersions != record.supportedVersions ||
        hello.clientIdentifier != credential->clientIdentifier || hello.clientNonce != record.clientNonce) {
        invalid();
    }
    {
        // Recording happens only after every check passes, so a failed open leaves any earlier
        // record untouched. These fields feed seal(HelloAck), authenticatedCredential and the
        // recorded accessors.
        const std::lock_guard guard(lock_);
        durableSecret_ = credential->sharedSecret.copy();
        clientNonce_ = record.clientNonce;
        clientIdentifier_ = credential->clientIdentifier;
        clientLookupIdentifier_ = record.clientLookupIdentifier;
    }
    return hello;
}

control_message::HelloAck HandshakeEnvelopeContext::openHelloAck(std::span<const std::uint8_t> json) {
    const auto record = readRecord<HandshakeEnvelope::SealedHelloAck>(json, helloAckType);
    // Throws invalidHandshakeEnvelope if no hello has been sealed on this context yet.
    auto [secret, clientNonce] = durableSecretAndClientNonce();
    // The client constructor does not check the durable secret's length, so the check happens here
    // before key derivation.
    if (secret.size() != secretLength) {
        invalid();
    }
    const SecureBytes key = HandshakeEnvelope::helloAckKey(secret.view(), clientNonce, record.hostNonce);
    const Bytes data = HandshakeEnvelope::helloAckAssociatedData(record.chosenVersion, record.hostNonce);
    const auto opened = openSealed(key.view(), record.sealed, data);
    // A seal that does not authenticate gets its own code, distinct from a malformed record.
    if (!opened) {
        throw CodecError(Code::handshakeEnvelopeRejected);
    }
    const ControlMessage message = innerMessage(*opened);
    if (message.kind() != ControlMessageKind::helloAck) {
        invalid();
    }
    const auto& helloAck = message.payload<ControlMessageKind::helloAck>();
    // The sealed helloAck must repeat the clear version and host nonce that the associated data
    // bound.
    if (helloAck.chosenVersion != record.chosenVersion || helloAck.hostNonce != record.hostNonce) {
        invalid();
    }
    return helloAck;
}

std::optional<SecureBytes> HandshakeEnvelopeContext::authenticatedCredential(
    std::string_view clientIdentifier) const {
    // A client context has no resolver and never reports a credential.
    if (!clientLookupResolver_) {
        return std::nullopt;
    }
    SecureBytes recordedSecret;
    std::string lookupIdentifier;
    {
        const std::lock_guard guard(lock_);
        // Only the client whose hello this context last opened can qualify.
        if (!clientIdentifier_ || !durableSecret_ || !clientLookupIdentifier_ ||
            *clientIdentifier_ != clientIdentifier) {
            return std::nullopt;
        }
        recordedSecret = durableSecret_->copy();
        lookupIdentifier = *clientLookupIdentifier_;
    }
    if (recordedSecret.size() != secretLength) {
        return std::nullopt;
    }
    // The resolver is asked again outside the lock, so a pairing revoked or re-keyed since the
    // hello gives nothing.
    auto credential = clientLookupResolver_(lookupIdentifier);
    if (!credential || credential->clientIdentifier != clientIdentifier ||
        credential->sharedSecret.size() != secretLength) {
        return std::nullopt;
    }
    // The current and recorded secrets are compared in constant time; a client re-paired with a
    // new secret fails here.
    if (!platform::constantTimeEqual(credential->sharedSecret.view(), recordedSecret.view())) {
        return std::nullopt;
    }
    // The resolver's copy of the secret is moved out; the recorded copy stays in the context.
    return std::move(credential->sharedSecret);
}

std::optional<std::string> HandshakeEnvelopeContext::recordedClientIdentifier() const {
    const std::lock_guard guard(lock_);
    return clientIdentifier_;
}

std::optional<std::string> HandshakeEnvelopeContext::recordedClientLookupIdentifier() const {
    const std::lock_guard guard(lock_);
    return clientLookupIdentifier_;
}

std::optional<std::vector<std::uint8_t>> HandshakeEnvelopeContext::recordedClientNonce() const {
    const std::lock_guard guard(lock_);
    return clientNonce_;
}

bool HandshakeEnvelopeContext::holdsDurableSecret() const {
    const std::lock_guard guard(lock_);
    return durableSecret_.has_value();
}

}  // namespace olvista
