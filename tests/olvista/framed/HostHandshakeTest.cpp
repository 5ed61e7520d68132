/*
 * Drives the host side of the framed handshake against a real client handshake through hello,
 * helloAck and challenge, the authentication response and result, and close. The tests check the
 * negotiated version, video codec, audio codec and feature flags. They also check that each
 * refusal or failure leaves the host Failed, with its session keys, client identifier and secrets
 * wiped. A refused hello is answered with one close message, a negotiation fault throws a
 * HandshakeError, and a message out of turn throws without moving the state. The paired-secret map
 * is held through a shared pointer, so tests change it after the host is built to see what later
 * steps read.
 */
#include <gtest/gtest.h>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/framed/AuthenticatedSessionCapabilities.hpp"
#include "olvista/framed/NegotiatedSessionFeatures.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"
#include "tests/olvista/framed/FramedHandshakeTestSupport.hpp"
#include "tests/olvista/framed/FramedTestSupport.hpp"

namespace olvista {
namespace {

using namespace framedtest;
using Kind = ControlMessageKind;
using Code = HandshakeError::Code;

// Starts a fresh client handshake, takes its real hello and applies one edit. Each refusal case
// therefore differs from a valid hello only in the field it names.
ControlMessage helloWith(const std::function<void(control_message::Hello&)>& change) {
    ClientHandshake client(clientConfiguration());
    auto hello = client.start().payload<Kind::hello>();
    change(hello);
    return ControlMessage::make<Kind::hello>(std::move(hello));
}

// Wraps raw bytes as an authentication response with no client-side MAC computation. This lets
// tests send lengths or values that a real client would not.
ControlMessage response(HandshakeBytes mac) {
    return ControlMessage::make<Kind::authenticationResponse>(control_message::AuthResponse{std::move(mac)});
}

// The identifier defaults to 9. One test passes 41 to see it echoed back in the host's closeAck.
ControlMessage close(std::optional<std::string> diagnostic, std::uint64_t identifier = 9) {
    return ControlMessage::make<Kind::close>(control_message::Close{
        .identifier = identifier,
        .intent = CloseIntent::endSession,
        .termination =
            Termination{TerminationCode::normal, RetryDisposition::doNotRetry, std::nullopt, diagnostic}});
}

// Covers the three things a failed host must no longer hold: session keys, the authenticated
// client identifier and any secrets.
void expectWiped(const HostHandshake& host) {
    EXPECT_FALSE(host.sessionEncryptionKeys().has_value());
    EXPECT_FALSE(host.authenticatedClientIdentifier().has_value());
    EXPECT_FALSE(host.holdsSecrets());
}

// Runs the full exchange in the order the client needs. The client reads helloAck first, which
// yields no reply, then reads the challenge, which yields the response. The host answers that
// response with exactly one successful result.
TEST(HostHandshakeTest, BothSidesReachAuthenticatedWithEqualKeys) {
    const auto secrets = pairedClient();
    HostHandshake host = makeHost(secrets);
    ClientHandshake client(clientConfiguration());
    const auto exchange = helloExchange(client, host);
    EXPECT_EQ(exchange.challenge, ControlMessage::make<Kind::authenticationChallenge>(
                                      control_message::AuthChallenge{challengeNonce()}));
    const auto& ack = helloAckOf(exchange.helloAck);
    EXPECT_EQ(ack.chosenVersion, 1);
    EXPECT_EQ(ack.hostIdentifier, hostIdentifier());
    EXPECT_EQ(ack.hostEphemeralPublicKey->size(), 32u);
    EXPECT_EQ(ack.hostNonce->size(), 32u);
    // The nonce sent in the challenge is kept in AwaitingResponse, the state in which the host
    // takes the client's response.
    EXPECT_EQ(std::get<HostHandshake::AwaitingResponse>(host.state()).challenge.nonce, challengeNonce());

    ASSERT_EQ(client.receive(exchange.helloAck), std::nullopt);
    const auto answer = client.receive(exchange.challenge);
    ASSERT_TRUE(answer.has_value());
    const auto result = host.receive(*answer);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_TRUE(result[0].payload<Kind::authenticationResult>().didSucceed);
    EXPECT_EQ(client.receive(result[0]), std::nullopt);

    EXPECT_EQ(host.state(),
              (HostHandshake::State{HostHandshake::Authenticated{ProtocolVersion::v1, VideoCodec::h264}}));
    EXPECT_EQ(
        client.state(),
        (ClientHandshake::State{ClientHandshake::Authenticated{ProtocolVersion::v1, VideoCodec::h264}}));
    ASSERT_TRUE(host.sessionEncryptionKeys() && client.sessionEncryptionKeys());
    EXPECT_EQ(*host.sessionEncryptionKeys(), *client.sessionEncryptionKeys());
    // Both sides derive the same key pair, but the client-to-host key and the host-to-client key
    // must differ.
    EXPECT_FALSE(host.sessionEncryptionKeys()->clientToHost() ==
                 host.sessionEncryptionKeys()->hostToClient());
    EXPECT_EQ(host.authenticatedClientIdentifier(), clientIdentifier());
    EXPECT_TRUE(host.authenticatedCredentialIsCurrent());
    EXPECT_EQ(host.selectedFeatures(), client.selectedFeatures());
    // The selected features come back in sorted order and are identical on both sides.
    EXPECT_EQ(host.selectedFeatures(),
              (std::vector<std::string>{"compact-control-encoding", "focus-context", "video-chunks"}));
    EXPECT_TRUE(host.clientSupportsFocusContext());
    EXPECT_TRUE(host.clientSupportsCompactControlEncoding());
    EXPECT_TRUE(host.clientSupportsVideoChunks());
    EXPECT_FALSE(host.clientSupportsClipboardTransfer());
    EXPECT_TRUE(host.clientWantsDisplayHidden());
    EXPECT_EQ(host.selectedAudioCodec(), SystemAudioCodec::linearPCMInt16);
    EXPECT_EQ(client.selectedAudioCodec(), SystemAudioCodec::linearPCMInt16);
    EXPECT_TRUE(client.hostSupportsCompactControlEncoding());
    EXPECT_FALSE(client.hostSupportsDragAndDrop());
}

// Each row traces the selection rule. The first host codec the client also decodes wins, giving
// h264 in row one and hevc in row two, where the host lists hevc first. Audio is chosen only when
// both sides list PCM, so rows two and three, each missing it on one side, get nullopt.
TEST(HostHandshakeTest, NegotiationPicksTheHostsCodecOrderAndAudioOnlyWhenBothHaveIt) {
    const auto secrets = pairedClient();
    struct Case {
        std::vector<VideoCodec> hostCodecs;
        std::vector<SystemAudioCodec> hostAudio;
        std::vector<SystemAudioCodec> clientAudio;
        VideoCodec expectedCodec;
        std::optional<SystemAudioCodec> expectedAudio;
    };
    const auto pcm = SystemAudioCodec::linearPCMInt16;
    for (const auto& [hostCodecs, hostAudio, clientAudio, expectedCodec, expectedAudio] : std::vector<Case>{
             {{VideoCodec::h264, VideoCodec::hevc}, {pcm}, {pcm}, VideoCodec::h264, pcm},
             {{VideoCodec::hevc, VideoCodec::h264}, {}, {pcm}, VideoCodec::hevc, std::nullopt},
             {{VideoCodec::hevc}, {pcm}, {}, VideoCodec::hevc, std::nullopt},
         }) {
        HostOptions options;
        options.codecs = hostCodecs;
        options.audioCodecs = hostAudio;
        HostHandshake host = makeHost(secrets, options);
        auto configuration = clientConfiguration();
        configuration.capabilities.supportedAudioDecoders = clientAudio;
        ClientHandshake client(std::move(configuration));
        // Only the hello exchange runs, because the codec and audio selection are already fixed in
        // AwaitingResponse before any authentication.
        helloExchange(client, host);
        EXPECT_EQ(std::get<HostHandshake::AwaitingResponse>(host.state()).selectedCodec, expectedCodec);
        EXPECT_EQ(host.selectedAudioCodec(), expectedAudio);
    }
}

// The full default leaves out six QUIC and pulled-window names and is sorted. With both arguments
// false it also drops client-app-switcher and transient-cursor-interactions. The first argument
// follows the host option supportsClientAppSwitcher, as the makeHost check below shows.
TEST(HostHandshakeTest, DefaultFeatures) {
    const auto all = HostHandshake::defaultFeatures(true, true);
    for (const auto excluded : {"quic-video-datagrams", "quic-audio-datagrams", "quic-priority-control",
                                "quic-direct-admission", "pulled-windows", "pulled-window-visibility"}) {
        EXPECT_FALSE(std::count(all.begin(), all.end(), excluded)) << excluded;
    }
    // The count is tied to ProtocolFeature::all(). A new feature therefore joins the default
    // unless it is added to the excluded list.
    EXPECT_EQ(all.size(), ProtocolFeature::all().size() - 6);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    const auto reduced = HostHandshake::defaultFeatures(false, false);
    EXPECT_EQ(reduced.size(), all.size() - 2);
    EXPECT_FALSE(std::count(reduced.begin(), reduced.end(), "client-app-switcher"));
    EXPECT_FALSE(std::count(reduced.begin(), reduced.end(), "transient-cursor-interactions"));
    HostOptions options;
    options.supportsClientAppSwitcher = false;
    EXPECT_EQ(makeHost(pairedClient(), options).supportedFeatures(),
              HostHandshake::defaultFeatures(false, true));
    // An explicit supportedFeatures list replaces the default outright, even when it holds a name
    // that is not a known feature.
    options.supportedFeatures = std::vector<std::string>{"zeta"};
    EXPECT_EQ(makeHost(pairedClient(), options).supportedFeatures(), std::vector<std::string>{"zeta"});
}

// Refusals are replies, not exceptions. The host returns exactly one close carrying
// handshakeCloseIdentifier and a termination chosen by the cause. Pairing problems ask the client
// to re-pair and return to its host list. Version and codec problems end the session without
// retry.
TEST(HostHandshakeTest, RefusalsAnswerWithACloseAndWipe) {
    struct Case {
        const char* name;
        std::function<void(control_message::Hello&)> change;
        HostOptions options;
        std::function<void(std::map<std::string, HandshakeBytes>&)> pairing;
        TerminationCode code;
        RetryDisposition disposition;
        CloseIntent intent;
        std::string reason;
    };
    const auto noChange = [](control_message::Hello&) {};
    const auto keepPairing = [](std::map<std::string, HandshakeBytes>&) {};
    HostOptions hevcOnly;
    hevcOnly.codecs = {VideoCodec::hevc};
    // The three pairing cases all look the same to the client: no secret at all, a 31-byte secret
    // instead of 32 bytes, and an identifier the host does not take as a client identifier.
    const std::vector<Case> cases{
        {"no common version",
         [](auto& hello) { hello.supportedVersions = {2}; },
         {},
         keepPairing,
         TerminationCode::incompatibleVersion,
         RetryDisposition::doNotRetry,
         CloseIntent::endSession,
         "no compatible protocol version"},
        {"unknown client",
         noChange,
         {},
         [](auto& paired) { paired.clear(); },
         TerminationCode::pairingRequired,
         RetryDisposition::rePair,
         CloseIntent::returnToHostList,
         "pairing required"},
        {"31-byte secret",
         noChange,
         {},
         [](auto& paired) { paired.begin()->second.resize(31); },
         TerminationCode::pairingRequired,
         RetryDisposition::rePair,
         CloseIntent::returnToHostList,
         "pairing required"},
        {"not a client identifier",
         [](auto& hello) { hello.clientIdentifier = "client-7"; },
         {},
         keepPairing,
         TerminationCode::pairingRequired,
         RetryDisposition::rePair,
         CloseIntent::returnToHostList,
         "pairing required"},
        {"no common codec", [](auto& hello) { hello.supportedDecoders = {"h264"}; }, hevcOnly, keepPairing,
         TerminationCode::noCommonCodec, RetryDisposition::doNotRetry, CloseIntent::endSession,
         "no common video codec"},
    };
    for (const auto& [name, change, options, pairing, code, disposition, intent, reason] : cases) {
        SCOPED_TRACE(name);
        const auto secrets = pairedClient();
        // The pairing edit changes the shared map before the host is built.
        pairing(*secrets);
        HostHandshake host = makeHost(secrets, options);
        const auto replies = host.receive(helloWith(change));
        const Termination termination{code, disposition, std::nullopt, reason};
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], ControlMessage::make<Kind::close>(control_message::Close{
                                  .identifier = HostHandshake::handshakeCloseIdentifier,
                                  .intent = intent,
                                  .termination = termination}));
        // The Failed reason is the same text as the termination's diagnostic.
        EXPECT_EQ(host.state(), HostHandshake::State{HostHandshake::Failed{reason}});
        EXPECT_EQ(host.failureTermination(), termination);
        expectWiped(host);
        // A failed handshake takes nothing but a close.
        expectHandshakeError(Code::unexpectedMessage, [&] { host.receive(helloWith(noChange)); });
    }
}

// Unlike refusals, these faults throw and send no close, so failureTermination stays empty. Each
// one still leaves the host Failed and wiped.
TEST(HostHandshakeTest, NegotiationFailuresThrowAndWipe) {
    struct Case {
        const char* name;
        std::function<void(control_message::Hello&)> change;
        HostOptions options;
        Code thrown;
        std::string reason;
    };
    HostOptions badOffer;
    // A host offer listing video-chunks before focus-context fails with its own reason, "invalid
    // handshake offer", rather than the generic one.
    badOffer.supportedFeatures = std::vector<std::string>{"video-chunks", "focus-context"};
    HostOptions otherIdentifier;
    // An identifier of the expected prefix and length that is not derived from the host's key.
    otherIdentifier.identifier = "bh1_" + std::string(43, 'A');
    HostOptions failingSigner;
    // Any other exception from the signer is reported as securityNegotiationFailed. A signer that
    // throws a HandshakeError keeps its own code, hostIdentityRequired, though the Failed reason
    // is still the generic text.
    failingSigner.signer = [](std::span<const std::uint8_t>) -> HandshakeBytes {
        throw std::runtime_error("key unavailable");
    };
    HostOptions refusingSigner;
    refusingSigner.signer = [](std::span<const std::uint8_t>) -> HandshakeBytes {
        throw HandshakeError(Code::hostIdentityRequired);
    };
    const auto noChange = [](control_message::Hello&) {};
    const std::vector<Case> cases{
        {"own offer invalid", noChange, badOffer, Code::securityNegotiationFailed, "invalid handshake offer"},
        {"31-byte nonce",
         [](auto& hello) { hello.clientNonce->resize(31); },
         {},
         Code::securityNegotiationFailed,
         "secure handshake negotiation failed"},
        {"no ephemeral key",
         [](auto& hello) { hello.clientEphemeralPublicKey.reset(); },
         {},
         Code::securityNegotiationFailed,
         "secure handshake negotiation failed"},
        {"host identifier not of its key", noChange, otherIdentifier, Code::securityNegotiationFailed,
         "secure handshake negotiation failed"},
        {"low-order client key",
         [](auto& hello) { hello.clientEphemeralPublicKey = HandshakeBytes(32, 0); },
         {},
         Code::securityNegotiationFailed,
         "secure handshake negotiation failed"},
        {"signer fails", noChange, failingSigner, Code::securityNegotiationFailed,
         "secure handshake negotiation failed"},
        {"signer's own handshake error", noChange, refusingSigner, Code::hostIdentityRequired,
         "secure handshake negotiation failed"},
    };
    for (const auto& [name, change, options, thrown, reason] : cases) {
        SCOPED_TRACE(name);
        HostHandshake host = makeHost(pairedClient(), options);
        expectHandshakeError(thrown, [&, &change = change] { host.receive(helloWith(change)); });
        EXPECT_EQ(host.state(), HostHandshake::State{HostHandshake::Failed{reason}});
        EXPECT_EQ(host.failureTermination(), std::nullopt);
        expectWiped(host);
    }
    // The flags and the selection are set before the key material is checked, and stay.
    HostHandshake host = makeHost(pairedClient());
    expectHandshakeError(Code::securityNegotiationFailed, [&] {
        host.receive(helloWith([](auto& hello) { hello.clientNonce->resize(31); }));
    });
    // Wiping covers keys, identity and secrets, not the negotiated feature flags, so these remain
    // readable after the failure.
    EXPECT_TRUE(host.clientSupportsFocusContext());
    EXPECT_FALSE(host.selectedFeatures().empty());
}

// Before a hello, a well-formed response or a ping is unexpected and throws a HandshakeError. A
// 16-byte response fails earlier, in control-message validation, with a different exception type.
// None of the three moves the host out of AwaitingHello.
TEST(HostHandshakeTest, MessagesOutOfTurnOrOfTheWrongKindChangeNothing) {
    HostHandshake host = makeHost(pairedClient());
    expectHandshakeError(Code::unexpectedMessage, [&] { host.receive(response(HandshakeBytes(32, 1))); });
    expectHandshakeError(Code::unexpectedMessage, [&] { host.receive(ping(1)); });
    try {
        host.receive(response(HandshakeBytes(16, 1)));
        ADD_FAILURE() << "expected the wire check";
    } catch (const ControlMessageValidationError& error) {
        EXPECT_EQ(error.code, ControlMessageValidationError::Code::invalidAuthenticationValueLength);
    }
    EXPECT_EQ(host.state(), HostHandshake::State{HostHandshake::AwaitingHello{}});

    ClientHandshake client(clientConfiguration());
    const auto hello = client.start();
    host.receive(hello);
    const auto awaiting = host.state();
    // A second hello is also unexpected. The state and the session keys derived from the first
    // hello are kept unchanged.
    expectHandshakeError(Code::unexpectedMessage, [&] { host.receive(hello); });
    EXPECT_EQ(host.state(), awaiting);
    EXPECT_TRUE(host.sessionEncryptionKeys().has_value());
}

// All three faults end the same way: a result with didSucceed false, an authentication-failed
// re-pair termination, and the reason "invalid MAC". Changing or removing the secret after the
// challenge shows that the host reads the map again when the response arrives.
TEST(HostHandshakeTest, AWrongCodeOrAChangedOrGoneCredentialFailsWithInvalidMAC) {
    enum class Fault { wrongCode, credentialChanged, credentialGone };
    for (const auto fault : {Fault::wrongCode, Fault::credentialChanged, Fault::credentialGone}) {
        SCOPED_TRACE(static_cast<int>(fault));
        const auto secrets = pairedClient();
        HostHandshake host = makeHost(secrets);
        ClientHandshake client(clientConfiguration());
        const auto exchange = helloExchange(client, host);
        client.receive(exchange.helloAck);
        auto answer = *client.receive(exchange.challenge);
        if (fault == Fault::credentialChanged) {
            (*secrets)[clientIdentifier()] = HandshakeBytes(32, 0x99);
        } else if (fault == Fault::credentialGone) {
            secrets->clear();
        } else {
            auto mac = answer.payload<Kind::authenticationResponse>().mac;
            // Flipping the low bit of the first byte keeps the 32-byte length. The message passes
            // wire validation and fails only at the MAC check.
            mac[0] ^= 1;
            answer = response(mac);
        }
        const Termination termination{TerminationCode::authenticationFailed, RetryDisposition::rePair,
                                      std::nullopt, "authentication failed"};
        const auto replies = host.receive(answer);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0],
                  ControlMessage::make<Kind::authenticationResult>(control_message::AuthResult{
                      .didSucceed = false, .termination = termination, .hostProof = std::nullopt}));
        EXPECT_EQ(host.state(), HostHandshake::State{HostHandshake::Failed{"invalid MAC"}});
        EXPECT_EQ(host.failureTermination(), termination);
        expectWiped(host);
        // The client learns of the refusal from the result.
        client.receive(replies[0]);
        EXPECT_EQ(client.state(), ClientHandshake::State{ClientHandshake::Failed{"authentication failed"}});
        EXPECT_FALSE(client.holdsSecrets());
    }
}

// The check reads the shared map on each call and compares the entry with the secret used at
// authentication. A changed or removed entry makes it false while the state stays Authenticated.
TEST(HostHandshakeTest, TheCredentialIsCurrentOnlyWhileTheResolverGivesTheSameSecret) {
    const auto secrets = pairedClient();
    HostHandshake host = makeHost(secrets);
    EXPECT_FALSE(host.authenticatedCredentialIsCurrent());
    ClientHandshake client(clientConfiguration());
    runToAuthenticated(client, host);
    EXPECT_TRUE(host.authenticatedCredentialIsCurrent());
    (*secrets)[clientIdentifier()] = HandshakeBytes(32, 0x99);
    EXPECT_FALSE(host.authenticatedCredentialIsCurrent());
    secrets->clear();
    EXPECT_FALSE(host.authenticatedCredentialIsCurrent());
    EXPECT_TRUE(std::holds_alternative<HostHandshake::Authenticated>(host.state()));
}

// A close is taken in any state. Before a hello, it is answered with a closeAck echoing 41, and
// the reason is "connection closed" when no diagnostic is given. After authentication, the
// diagnostic becomes both the Failed reason and the failure termination's diagnostic.
TEST(HostHandshakeTest, ACloseEndsAnyStateAndWipes) {
    {
        HostHandshake host = makeHost(pairedClient());
        const auto replies = host.receive(close(std::nullopt, 41));
        EXPECT_EQ(replies, std::vector<ControlMessage>{
                               ControlMessage::make<Kind::closeAck>(control_message::CloseAck{41})});
        EXPECT_EQ(host.state(), HostHandshake::State{HostHandshake::Failed{"connection closed"}});
    }
    HostHandshake host = makeHost(pairedClient());
    ClientHandshake client(clientConfiguration());
    runToAuthenticated(client, host);
    host.receive(close("client went away"));
    EXPECT_EQ(host.state(), HostHandshake::State{HostHandshake::Failed{"client went away"}});
    EXPECT_EQ(host.failureTermination()->diagnostic, "client went away");
    expectWiped(host);
    EXPECT_FALSE(host.authenticatedCredentialIsCurrent());
    // A later close replaces the reason of a failed handshake.
    host.receive(close("again"));
    EXPECT_EQ(host.state(), HostHandshake::State{HostHandshake::Failed{"again"}});
}

// Both sides read the selection through one table: each feature turns on its own flag and no other.
TEST(NegotiatedSessionFeaturesTest, EachSelectedFeatureTurnsOnItsOwnFlag) {
    using N = NegotiatedSessionFeatures;
    // Pointers to members let one loop set a single expected flag per feature. A feature mapped to
    // the wrong flag, or to two flags, fails its own comparison.
    const std::vector<std::pair<std::string_view, bool N::*>> cases{
        {ProtocolFeature::focusContext, &N::focusContext},
        {ProtocolFeature::hostAppearance, &N::hostAppearance},
        {ProtocolFeature::focusedInputContext, &N::focusedInputContext},
        {ProtocolFeature::systemAudioPlaybackAvailability, &N::systemAudioPlaybackAvailability},
        {ProtocolFeature::clientAppSwitcher, &N::clientAppSwitcher},
        {ProtocolFeature::compactControlEncoding, &N::compactControlEncoding},
        {ProtocolFeature::transientCursorInteractions, &N::transientCursorInteractions},
        {ProtocolFeature::videoChunks, &N::videoChunks},
        {ProtocolFeature::hostAppSwitcherTransition, &N::hostAppSwitcherTransition},
        {ProtocolFeature::clipboardTransfer, &N::clipboardTransfer},
        {ProtocolFeature::focusedWindowResizing, &N::focusedWindowResizing},
        {ProtocolFeature::focusedWindowMoving, &N::focusedWindowMoving},
        {ProtocolFeature::dragAndDrop, &N::dragAndDrop},
    };
    EXPECT_EQ(N::of({}), N{});
    N everything;
    for (const auto& [feature, flag] : cases) {
        N expected;
        expected.*flag = true;
        everything.*flag = true;
        EXPECT_EQ(N::of({std::string(feature)}), expected) << feature;
    }
    // Features without a flag (the QUIC-only ones, unknown names) change nothing.
    EXPECT_EQ(N::of(ProtocolFeature::all()), everything);
    EXPECT_EQ(N::of({"no-such-feature", std::string(ProtocolFeature::quicVideoDatagrams)}), N{});
}

}  // namespace
}  // namespace olvista
