/*
 * Helpers that build a deterministic host and client handshake pair and replay or forge steps of
 * their exchange. Every host identity value comes from one fixed P-256 key: its public key,
 * identifier and signer. The client configuration expects that same key, so identity checks pass
 * unless a test swaps something. Host challenges use a fixed nonce, and client proofs are
 * HMAC-SHA256 keyed by the pairing secret. The transcript, re-signing and response helpers
 * recompute what each side would derive, so a test can alter one message and still send proofs
 * that match it.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/SharedSecret.hpp"
#include "olvista/framed/ClientHandshake.hpp"
#include "olvista/framed/HostHandshake.hpp"
#include "platform/crypto/HmacSha256.hpp"
#include "platform/crypto/P256SigningKey.hpp"
#include "tests/olvista/framed/golden/FramedGoldenVectors.hpp"
#include "tests/support/Hex.hpp"

namespace olvista::framedtest {

using HandshakeBytes = std::vector<std::uint8_t>;
using control_message::VideoCodec;

// Built once on first call and kept for the process, so every signature and public key in a test
// run comes from the same scalar.
inline const platform::P256SigningKey& hostSigningKey() {
    static const auto key = platform::P256SigningKey::fromRawScalar(
        testsupport::fromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
    return key;
}

inline HandshakeBytes hostPublicKey() {
    // The X9.63 encoding is copied into a plain byte vector because the handshake APIs and the
    // identifier derivation take `HandshakeBytes`.
    const auto x963 = hostSigningKey().publicKey().x963();
    return {x963.begin(), x963.end()};
}

inline std::string hostIdentifier() {
    // Derived from the signing key's public key rather than fixed, so it always matches the key
    // `hostSigningKey` signs with.
    return HostPublicIdentity::identifier(hostPublicKey());
}

inline std::string clientIdentifier() {
    return std::string(framedgolden::clientIdentifier);
}

inline HandshakeBytes pairingSecret() {
    return testsupport::fromHex(framedgolden::pairingSecret);
}

inline HandshakeBytes challengeNonce() {
    // A constant 32-byte nonce keeps every challenge, and so every client response, reproducible
    // from run to run.
    return HandshakeBytes(32, 0x66);
}

// The host's paired clients; tests change it between steps to model a credential that changes.
using PairedSecrets = std::shared_ptr<std::map<std::string, HandshakeBytes>>;

// A fresh map holding the single golden client and its secret; each call returns a separate map,
// so tests that edit one do not affect another.
inline PairedSecrets pairedClient() {
    return std::make_shared<std::map<std::string, HandshakeBytes>>(
        std::map<std::string, HandshakeBytes>{{clientIdentifier(), pairingSecret()}});
}

// Defaults describe a host that accepts both the client's video decoders and its one audio
// decoder; tests override single fields to force a mismatch or a foreign identity.
struct HostOptions {
    std::vector<VideoCodec> codecs{VideoCodec::h264, VideoCodec::hevc};
    std::vector<SystemAudioCodec> audioCodecs{SystemAudioCodec::linearPCMInt16};
    bool supportsClientAppSwitcher = true;
    std::optional<std::vector<std::string>> supportedFeatures;
    std::vector<control_message::DisplayInfo> displays{
        {.id = "display-1", .name = "Built-in", .width = 1920, .height = 1080, .scaleFactor = 2.0}};
    // Evaluated for each `HostOptions` built, so a test can swap it for an identifier that does
    // not match `hostPublicKey()`.
    std::string identifier = hostIdentifier();
    HostHandshake::IdentitySigner signer = [](std::span<const std::uint8_t> bytes) {
        return hostSigningKey().sign(bytes);
    };
};

// `options` is taken by value so callers can pass a brace-initialised override. The resolver
// lambda copies the shared pointer, so a later edit to the map through `secrets` changes what this
// host finds.
inline HostHandshake makeHost(const PairedSecrets& secrets, HostOptions options = {}) {
    return HostHandshake(
        HandshakeIdentity{
            .name = "Host", .identifier = options.identifier, .supportedVersions = {ProtocolVersion::v1}},
        HostCapabilities{.displays = options.displays,
                         .supportedCodecs = options.codecs,
                         .supportedAudioCodecs = options.audioCodecs,
                         .supportsClientAppSwitcher = options.supportsClientAppSwitcher},
        SessionHandshakePurpose::session,
        [secrets](std::string_view client) -> std::optional<platform::SecureBytes> {
            // Looked up on every call, so a credential removed or changed after construction
            // yields `nullopt` or the new secret.
            const auto found = secrets->find(std::string(client));
            if (found == secrets->end()) {
                return std::nullopt;
            }
            // A new `SecureBytes` copy is made per call, so the handshake never holds the map's
            // own vector.
            return platform::SecureBytes(found->second);
        },
        options.signer, hostPublicKey(), HostHandshake::supportsTransientCursorInteractions,
        options.supportedFeatures, [] { return Challenge{challengeNonce()}; });
}

// Both `verify` and `sign` capture `secret` by value. Passing a secret other than
// `pairingSecret()` therefore yields a client whose HMACs disagree with the host's paired table
// while its identity expectations stay correct.
inline ClientHandshake::Configuration clientConfiguration(const HandshakeBytes& secret = pairingSecret()) {
    ClientHandshake::Configuration configuration;
    configuration.identity = {
        .name = "Client", .identifier = clientIdentifier(), .supportedVersions = {ProtocolVersion::v1}};
    configuration.capabilities = {.supportedDecoders = {VideoCodec::hevc, VideoCodec::h264},
                                  .supportedAudioDecoders = {SystemAudioCodec::linearPCMInt16},
                                  .supportedFeatures = {}};
    configuration.wantsDisplayHidden = true;
    configuration.supportsFocusContext = true;
    configuration.supportsCompactControlEncoding = true;
    // Both expectations point at the fixed signing key, and `requiresAuthenticatedHostIdentity`
    // makes the client insist on them.
    configuration.expectedHostIdentifier = hostIdentifier();
    configuration.expectedHostPublicKey = hostPublicKey();
    configuration.requiresAuthenticatedHostIdentity = true;
    configuration.verify = [secret](std::span<const std::uint8_t> code,
                                    std::span<const std::uint8_t> message) {
        // The argument order is key, message, then tag, which is the reverse of the lambda's own
        // (code, message) parameter order.
        return platform::HmacSha256::verify(secret, message, code);
    };
    configuration.durableSecret = platform::SecureBytes(secret);
    configuration.sign = [secret](std::span<const std::uint8_t> message) {
        const auto code = platform::HmacSha256::compute(secret, message);
        return HandshakeBytes(code.begin(), code.end());
    };
    return configuration;
}

// The hello, the host's two answers and the client's response of one run, for tests that replay
// or alter a step.
struct Exchange {
    ControlMessage hello;
    ControlMessage helloAck;
    ControlMessage challenge;
};

// Checks for exactly two host replies, the acknowledgment then the challenge. `EXPECT_EQ` lets the
// test continue, but `at(1)` throws `std::out_of_range` if fewer than two came back.
inline Exchange helloExchange(ClientHandshake& client, HostHandshake& host) {
    auto hello = client.start();
    auto replies = host.receive(hello);
    EXPECT_EQ(replies.size(), 2u);
    return {std::move(hello), replies.at(0), replies.at(1)};
}

// Runs both sides to the end; returns the host's result message.
inline void runToAuthenticated(ClientHandshake& client, HostHandshake& host) {
    // Each `ASSERT_` returns from this void helper on failure, so the caller must check
    // `HasFatalFailure()` if it relies on the run having finished.
    const auto exchange = helloExchange(client, host);
    // Accepting the acknowledgment produces no reply; only the challenge that follows produces the
    // response.
    ASSERT_EQ(client.receive(exchange.helloAck), std::nullopt);
    const auto response = client.receive(exchange.challenge);
    ASSERT_TRUE(response.has_value());
    const auto result = host.receive(*response);
    ASSERT_EQ(result.size(), 1u);
    // The client must take the host's single result message without replying, which ends the run
    // on both sides.
    ASSERT_EQ(client.receive(result[0]), std::nullopt);
}

inline control_message::HelloAck helloAckOf(const ControlMessage& message) {
    // Paired with `asMessage`, this lets a test pull the acknowledgment out, edit a field and wrap
    // it again.
    return message.payload<ControlMessageKind::helloAck>();
}

inline ControlMessage asMessage(control_message::HelloAck helloAck) {
    return ControlMessage::make<ControlMessageKind::helloAck>(std::move(helloAck));
}

// The transcript hash both sides compute from this hello and acknowledgment.
inline SessionHandshakeSecurity::TranscriptHash transcriptHashOf(const ControlMessage& helloMessage,
                                                                 const control_message::HelloAck& helloAck) {
    // Dereferences the client nonce, both ephemeral keys, the host public key and the host nonce.
    // All must be present in these messages, or the call is undefined.
    const auto& hello = helloMessage.payload<ControlMessageKind::hello>();
    return SessionHandshakeSecurity::transcriptHash({
        .selectedVersion = helloAck.chosenVersion,
        .clientSupportedVersions = hello.supportedVersions,
        .clientSupportedFeatures = hello.supportedFeatures,
        .selectedFeatures = helloAck.selectedFeatures,
        .clientName = hello.clientName,
        .clientIdentifier = hello.clientIdentifier,
        .clientSupportedDecoders = hello.supportedDecoders,
        .clientSupportedAudioDecoders = hello.supportedAudioDecoders,
        .clientWantsDisplayHidden = hello.wantsDisplayHidden,
        .clientWantsHostCursorHidden = hello.wantsHostCursorHidden,
        .clientNonce = *hello.clientNonce,
        .clientEphemeralPublicKey = *hello.clientEphemeralPublicKey,
        .hostName = helloAck.hostName,
        .hostIdentifier = helloAck.hostIdentifier,
        .hostPublicKey = *helloAck.hostPublicKey,
        .hostNonce = *helloAck.hostNonce,
        .hostEphemeralPublicKey = *helloAck.hostEphemeralPublicKey,
        .hostDisplays = helloAck.availableDisplays,
        .selectedCodec = helloAck.selectedCodec,
        .selectedAudioCodec = helloAck.selectedAudioCodec,
    });
}

// Signs an altered acknowledgment again as the host would, over the transcript the client will
// build from its hello and this acknowledgment.
inline control_message::HelloAck resigned(control_message::HelloAck helloAck,
                                          const ControlMessage& helloMessage,
                                          const platform::P256SigningKey& key = hostSigningKey(),
                                          const HandshakeBytes& secret = pairingSecret()) {
    // The hash covers the already altered fields, so both proofs below match what the client will
    // rebuild from its own hello and this acknowledgment.
    const auto hash = transcriptHashOf(helloMessage, helloAck);
    // Signed with `key`, so passing another key produces an acknowledgment whose identity
    // signature the client's expected public key will not verify.
    helloAck.identitySignature = key.sign(SessionHandshakeSecurity::hostIdentityProofPayload(hash));
    const auto proof =
        platform::HmacSha256::compute(secret, SessionHandshakeSecurity::hostSecretProofPayload(hash));
    helloAck.hostSecretProof = HandshakeBytes(proof.begin(), proof.end());
    return helloAck;
}

// The response a client holding `secret` gives to this exchange.
inline ControlMessage responseTo(const ControlMessage& helloMessage,
                                 const control_message::HelloAck& helloAck, const HandshakeBytes& nonce,
                                 const HandshakeBytes& secret = pairingSecret()) {
    // The code is an HMAC under `secret` over the transcript hash and the challenge `nonce`,
    // matching what `clientConfiguration().sign` would compute for that payload.
    const auto code =
        platform::HmacSha256::compute(secret, SessionHandshakeSecurity::clientAuthenticationPayload(
                                                  transcriptHashOf(helloMessage, helloAck), nonce));
    return ControlMessage::make<ControlMessageKind::authenticationResponse>(
        control_message::AuthResponse{HandshakeBytes(code.begin(), code.end())});
}

// Only `HandshakeError` is caught; any other exception leaves this helper and fails the test
// through gtest's own handling.
template <typename Action>
void expectHandshakeError(HandshakeError::Code expected, Action&& action, const std::string& note = {}) {
    try {
        action();
        // Reached only when `action` returns normally, which counts as a failure because an error
        // was required.
        ADD_FAILURE() << "expected a handshake error " << note;
    } catch (const HandshakeError& error) {
        EXPECT_EQ(error.code, expected) << error.what() << " " << note;
    }
}

}  // namespace olvista::framedtest
