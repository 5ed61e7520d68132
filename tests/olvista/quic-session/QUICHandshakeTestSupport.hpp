/*
 * Deterministic building blocks: byte patterns, a signing key from a fixed scalar, identifiers and
 * a transport binding derived from that key, and field sets whose defaults form the golden client
 * and host hellos. Because every value is fixed, encoded hellos and transcripts are reproducible
 * byte for byte. Tests copy a field set, change one member and call make() to get a hello that
 * differs in exactly that respect.
 */
#pragma once

// Fixed inputs shared by the session handshake and admission tests. They mirror the inputs of
// golden/make_golden_vectors.py, so values built here can be compared with its vectors.

#include <cstdint>
#include <string>
#include <vector>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICClientHello.hpp"
#include "olvista/quic-session/QUICHostHello.hpp"
#include "olvista/quic-session/QUICTransportBinding.hpp"
#include "platform/crypto/P256SigningKey.hpp"
#include "platform/crypto/SecureBytes.hpp"
#include "platform/crypto/Sha256.hpp"
#include "tests/olvista/quic-session/golden/QUICGoldenVectors.hpp"
#include "tests/support/Hex.hpp"

namespace quictest {

using Bytes = std::vector<std::uint8_t>;

// The default length of 32 bytes is the size used for nonces and secrets throughout.
inline Bytes filled(std::uint8_t byte, std::size_t count = 32) {
    return Bytes(count, byte);
}

inline Bytes range(std::uint8_t first, std::size_t count) {
    Bytes bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        // The cast wraps modulo 256; range(0x40, 32), for example, yields bytes 0x40 through 0x5F.
        bytes[index] = static_cast<std::uint8_t>(first + index);
    }
    return bytes;
}

inline platform::SecureBytes secret(std::uint8_t byte, std::size_t count = 32) {
    return platform::SecureBytes(filled(byte, count));
}

inline const platform::P256SigningKey& hostKey() {
    // Built once on first use from the scalar bytes 1..32, so every caller shares one key.
    static const platform::P256SigningKey key = platform::P256SigningKey::fromRawScalar(range(1, 32));
    return key;
}

inline Bytes hostPublicKey() {
    const auto x963 = hostKey().publicKey().x963();
    return {x963.begin(), x963.end()};
}

inline std::string hostIdentifier() {
    // The identifier is derived from the same public key that binding() carries, so the two stay
    // consistent.
    return olvista::HostPublicIdentity::identifier(hostPublicKey());
}

inline std::string clientIdentifier() {
    // The body is the base64url encoding of bytes 0x40..0x5F.
    return "bc1_" + olvista::Base64URL::encode(range(0x40, 32));
}

// Another valid client identifier, for mismatches.
inline std::string otherClientIdentifier() {
    // The body comes from bytes 0x80..0x9F, so it always differs from clientIdentifier().
    return "bc1_" + olvista::Base64URL::encode(range(0x80, 32));
}

inline olvista::UUID uuid(std::string_view text) {
    // The parse result is dereferenced unchecked, so callers pass only well-formed UUID literals.
    return *olvista::UUID::parse(text);
}

inline olvista::UUID sessionIdentifier() {
    return uuid("00112233-4455-6677-8899-AABBCCDDEEFF");
}

inline Bytes transportKeyDigest() {
    // The SHA-256 of the fixed text "transport key", copied into Bytes.
    const auto digest = platform::Sha256::hash(testsupport::bytesOf("transport key"));
    return {digest.begin(), digest.end()};
}

inline constexpr std::uint64_t transportKeyGeneration = 7;
inline constexpr std::uint64_t listenerGeneration = 9;

// Tests pass another role or listener generation to build a binding that fails the host-binding
// comparison.
inline olvista::QUICTransportBinding binding(
    olvista::QUICEndpointRole role = olvista::QUICEndpointRole::lockedAccess,
    std::uint64_t listener = listenerGeneration) {
    return olvista::QUICTransportBinding(hostIdentifier(), hostPublicKey(), transportKeyDigest(),
                                         transportKeyGeneration, listener, role);
}

inline const std::vector<std::string>& goldenFeatures() {
    static const std::vector<std::string> features{"quic-direct-admission", "quic-video-datagrams"};
    return features;
}

// The client hello of the golden vectors; each argument can be varied.
struct ClientHelloFields {
    olvista::QUICHandshakePurpose purpose = olvista::QUICHandshakePurpose::normalSession;
    olvista::UUID session = sessionIdentifier();
    std::string client = clientIdentifier();
    std::string host = hostIdentifier();
    // The client nonce 0x11 differs from the host nonce 0x22.
    Bytes nonce = filled(0x11);
    std::vector<std::uint16_t> versions{1};
    // h264 is listed before hevc, so tests can show that the host's order, not the client's, picks
    // the codec.
    std::vector<std::string> decoders{"h264", "hevc"};
    std::vector<std::string> audioDecoders{"pcm-s16le"};
    std::vector<std::string> features = goldenFeatures();
    // QUICSessionPolicy is brace-initialised as {true, false} here and in HostHelloFields; the
    // handshake tests change only the second member to cause a policy mismatch.
    olvista::QUICSessionPolicy policy{true, false};

    olvista::QUICClientHello make() const {
        return olvista::QUICClientHello(purpose, session, client, host, nonce, versions, decoders,
                                        audioDecoders, features, policy);
    }
};

// The defaults equal what selection produces from the default client hello and the default Local:
// hevc, PCM, the golden features and nonce 0x22.
struct HostHelloFields {
    olvista::QUICHandshakePurpose purpose = olvista::QUICHandshakePurpose::normalSession;
    olvista::UUID session = sessionIdentifier();
    std::string client = clientIdentifier();
    Bytes nonce = filled(0x22);
    olvista::QUICTransportBinding hostBinding = binding();
    std::uint16_t version = 1;
    olvista::control_message::VideoCodec codec = olvista::control_message::VideoCodec::hevc;
    std::optional<olvista::SystemAudioCodec> audio = olvista::SystemAudioCodec::linearPCMInt16;
    std::vector<std::string> features = goldenFeatures();
    olvista::QUICSessionPolicy policy{true, false};

    olvista::QUICHostHello make() const {
        return olvista::QUICHostHello(purpose, session, client, nonce, hostBinding, version, codec, audio,
                                      features, policy);
    }
};

inline Bytes goldenBytes(std::string_view hex) {
    return testsupport::fromHex(hex);
}

}  // namespace quictest
