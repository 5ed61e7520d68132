/*
 * Tests the client side of the handshake against a real host handshake built by the shared test
 * support. The tests drive start, the hello and hello-ack exchange, the challenge and the result,
 * and the close. After each failure they check the Failed reason, the termination reported for the
 * host, and that keys and secrets are gone. Table-driven cases start from clientConfiguration(),
 * change one field or one message, and expect one error code. Out-of-turn messages and messages
 * refused by the wire check leave the state as it was.
 */
#include <gtest/gtest.h>

#include "olvista/messages/ControlMessageValidationError.hpp"
#include "tests/olvista/framed/FramedHandshakeTestSupport.hpp"
#include "tests/olvista/framed/FramedTestSupport.hpp"

namespace olvista {
namespace {

using namespace framedtest;
using Kind = ControlMessageKind;
using Code = HandshakeError::Code;
using Configuration = ClientHandshake::Configuration;

// Run after every failure: a failed client must report no session encryption keys and must no
// longer hold secrets.
void expectWiped(const ClientHandshake& client) {
    EXPECT_FALSE(client.sessionEncryptionKeys().has_value());
    EXPECT_FALSE(client.holdsSecrets());
}

// The first start moves Initial to AwaitingHelloAck and emits a hello with a 32-byte nonce and a
// 32-byte ephemeral public key. A second start throws startCalledTwice and leaves the state
// unchanged.
TEST(ClientHandshakeTest, StartOffersFreshKeyMaterialOnce) {
    ClientHandshake client(clientConfiguration());
    EXPECT_EQ(client.state(), ClientHandshake::State{ClientHandshake::Initial{}});
    const auto hello = client.start().payload<Kind::hello>();
    EXPECT_EQ(hello.clientNonce->size(), 32u);
    EXPECT_EQ(hello.clientEphemeralPublicKey->size(), 32u);
    EXPECT_EQ(hello.supportedVersions, std::vector<std::uint16_t>{1});
    EXPECT_EQ(hello.supportedDecoders, (std::vector<std::string>{"hevc", "h264"}));
    EXPECT_EQ(hello.supportedAudioDecoders, std::vector<std::string>{"pcm-s16le"});
    EXPECT_TRUE(hello.wantsDisplayHidden);
    // Features arrive sorted, combining the configured list with the names that the
    // configuration's flags add.
    EXPECT_EQ(hello.supportedFeatures,
              (std::vector<std::string>{"compact-control-encoding", "focus-context", "video-chunks"}));
    EXPECT_EQ(client.state(), ClientHandshake::State{ClientHandshake::AwaitingHelloAck{}});
    // Secrets exist from the moment the hello is built, so expectWiped is only meaningful after a
    // failure.
    EXPECT_TRUE(client.holdsSecrets());
    expectHandshakeError(Code::startCalledTwice, [&] { client.start(); });
    EXPECT_EQ(client.state(), ClientHandshake::State{ClientHandshake::AwaitingHelloAck{}});
}

// defaultFeatures adds "video-chunks" whatever the configuration holds, adds one name for each
// true flag, and returns the set sorted without duplicates. In the focus case, "video-chunks" is
// both given and added but appears once.
TEST(ClientHandshakeTest, DefaultFeatures) {
    Configuration plain;
    EXPECT_EQ(ClientHandshake::defaultFeatures(plain), std::vector<std::string>{"video-chunks"});
    Configuration focus;
    focus.capabilities.supportedFeatures = {"video-chunks"};
    focus.supportsFocusContext = true;
    EXPECT_EQ(ClientHandshake::defaultFeatures(focus),
              (std::vector<std::string>{"focus-context", "video-chunks"}));
    Configuration all;
    // Names outside the flags, such as "zeta", pass through and are sorted among the rest.
    all.capabilities.supportedFeatures = {"zeta", "clipboard-transfer"};
    all.supportsFocusContext = all.supportsHostAppearance = all.supportsFocusedInputContext = true;
    all.supportsSystemAudioPlaybackAvailability = all.supportsClientAppSwitcher = true;
    all.supportsCompactControlEncoding = all.supportsTransientCursorInteractions = true;
    EXPECT_EQ(ClientHandshake::defaultFeatures(all),
              (std::vector<std::string>{"client-app-switcher", "clipboard-transfer",
                                        "compact-control-encoding", "focus-context", "focused-input-context",
                                        "host-appearance", "system-audio-playback-availability",
                                        "transient-cursor-interactions", "video-chunks", "zeta"}));
}

// Each case breaks one configuration field. Whatever the fault, start throws
// securityNegotiationFailed with the same reason text. A start that fails still counts as a start,
// so a retry throws startCalledTwice.
TEST(ClientHandshakeTest, ABadConfigurationFailsAtStart) {
    const std::vector<std::pair<const char*, std::function<void(Configuration&)>>> cases{
        {"host identity not required", [](auto& c) { c.requiresAuthenticatedHostIdentity = false; }},
        {"no verify", [](auto& c) { c.verify = nullptr; }},
        {"expected identifier of a client", [](auto& c) { c.expectedHostIdentifier = clientIdentifier(); }},
        {"no expected identifier", [](auto& c) { c.expectedHostIdentifier.reset(); }},
        {"no expected key", [](auto& c) { c.expectedHostPublicKey.reset(); }},
        {"16-byte secret", [](auto& c) { c.durableSecret = platform::SecureBytes(HandshakeBytes(16, 1)); }},
        {"no secret", [](auto& c) { c.durableSecret.reset(); }},
        {"version 1 twice",
         [](auto& c) {
             c.identity.supportedVersions = {ProtocolVersion::v1, ProtocolVersion::v1};
         }},
        {"no versions", [](auto& c) { c.identity.supportedVersions.clear(); }},
        {"not a client identifier", [](auto& c) { c.identity.identifier = "client"; }},
        {"features out of order",
         [](auto& c) {
             // The explicit feature list must be sorted; here "video-chunks" comes before
             // "focus-context", so the list is out of order.
             c.supportedFeatures = std::vector<std::string>{"video-chunks", "focus-context"};
         }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        auto configuration = clientConfiguration();
        change(configuration);
        ClientHandshake client(std::move(configuration));
        expectHandshakeError(Code::securityNegotiationFailed, [&] { client.start(); });
        EXPECT_EQ(client.state(), ClientHandshake::State{
                                      ClientHandshake::Failed{"secure handshake configuration unavailable"}});
        expectHandshakeError(Code::startCalledTwice, [&] { client.start(); });
    }
}

// Each case takes the host's genuine HelloAck, changes it, and feeds it to the client. Version,
// feature and codec faults give the host a doNotRetry termination. Faults in identity, signature
// or key agreement leave failureTermination empty.
TEST(ClientHandshakeTest, AcknowledgmentFailures) {
    // A second P-256 key built from a fixed scalar. Its x963 public key bytes are used as a
    // different host's key.
    const auto otherKey = platform::P256SigningKey::fromRawScalar(HandshakeBytes(32, 0x07));
    const auto otherPublicKey = [&] {
        const auto x963 = otherKey.publicKey().x963();
        return HandshakeBytes(x963.begin(), x963.end());
    }();
    using Ack = control_message::HelloAck;
    struct Case {
        const char* name;
        std::function<void(Configuration&)> configure;
        // alter also receives the client's hello, so cases that change signed fields can re-sign
        // the ack over that hello.
        std::function<Ack(Ack, const ControlMessage& hello)> alter;
        Code thrown;
        std::string reason;
        std::optional<Termination> termination;
    };
    const auto keep = [](Configuration&) {};
    // Builds the doNotRetry termination expected for negotiation faults, with the same text as the
    // Failed reason.
    const auto failed = [](TerminationCode code, const char* text) {
        return Termination{code, RetryDisposition::doNotRetry, std::nullopt, std::string(text)};
    };
    const std::vector<Case> cases{
        {"version 2", keep,
         [](Ack ack, const ControlMessage&) {
             ack.chosenVersion = 2;
             return ack;
         },
         Code::noCommonVersion, "version not supported by client",
         failed(TerminationCode::incompatibleVersion, "version not supported by client")},
        {"feature not offered", keep,
         [](Ack ack, const ControlMessage&) {
             ack.selectedFeatures = {"drag-and-drop"};
             return ack;
         },
         Code::securityNegotiationFailed, "invalid feature selection",
         failed(TerminationCode::protocolViolation, "invalid feature selection")},
        {"codec not decodable",
         [](Configuration& c) { c.capabilities.supportedDecoders = {VideoCodec::h264}; },
         [](Ack ack, const ControlMessage&) {
             ack.selectedCodec = VideoCodec::hevc;
             return ack;
         },
         Code::noCommonCodec, "codec not supported by client",
         failed(TerminationCode::noCommonCodec, "codec not supported by client")},
        {"audio without an audio decoder",
         [](Configuration& c) { c.capabilities.supportedAudioDecoders.clear(); },
         [](Ack ack, const ControlMessage&) {
             ack.selectedAudioCodec = SystemAudioCodec::linearPCMInt16;
             return ack;
         },
         Code::noCommonCodec, "audio codec not supported by client",
         failed(TerminationCode::noCommonCodec, "audio codec not supported by client")},
        {"no identity signature", keep,
         [](Ack ack, const ControlMessage&) {
             ack.identitySignature.reset();
             return ack;
         },
         Code::securityNegotiationFailed, "host identity verification failed", std::nullopt},
        {"31-byte host nonce", keep,
         [](Ack ack, const ControlMessage&) {
             ack.hostNonce->resize(31);
             return ack;
         },
         Code::securityNegotiationFailed, "host identity verification failed", std::nullopt},
        {"identifier not of the key", keep,
         [](Ack ack, const ControlMessage&) {
             // The identifier has a valid shape but is not derived from the ack's public key.
             ack.hostIdentifier = "bh1_" + std::string(43, 'A');
             return ack;
         },
         Code::securityNegotiationFailed, "host identity verification failed", std::nullopt},
        {"another host, valid for its own key", keep,
         [&](Ack ack, const ControlMessage& hello) {
             ack.hostPublicKey = otherPublicKey;
             ack.hostIdentifier = HostPublicIdentity::identifier(otherPublicKey);
             return resigned(ack, hello, otherKey);
         },
         Code::hostIdentityMismatch, "host identity verification failed", std::nullopt},
        {"identity signature by another key", keep,
         [&](Ack ack, const ControlMessage& hello) { return resigned(ack, hello, otherKey); },
         Code::hostIdentityMismatch, "host identity verification failed", std::nullopt},
        {"secret proof under another secret", keep,
         [](Ack ack, const ControlMessage& hello) {
             // The identity signature uses the right host key, but the secret proof is made under
             // a different 32-byte secret, so only the MAC check fails.
             return resigned(ack, hello, hostSigningKey(), HandshakeBytes(32, 0x99));
         },
         Code::invalidMAC, "host identity verification failed", std::nullopt},
        {"transcript check", [](Configuration& c) { c.identity.name.clear(); },
         [](Ack ack, const ControlMessage&) { return ack; }, Code::securityNegotiationFailed,
         "secure handshake negotiation failed", std::nullopt},
        {"low-order host key", keep,
         [](Ack ack, const ControlMessage& hello) {
             // The ack is re-signed after the change, so the identity checks pass and the failure
             // comes from the key agreement step.
             ack.hostEphemeralPublicKey = HandshakeBytes(32, 0);
             return resigned(ack, hello);
         },
         Code::securityNegotiationFailed, "secure handshake negotiation failed", std::nullopt},
    };
    for (const auto& [name, configure, alter, thrown, reason, termination] : cases) {
        SCOPED_TRACE(name);
        auto configuration = clientConfiguration();
        configure(configuration);
        ClientHandshake client(std::move(configuration));
        HostHandshake host = makeHost(pairedClient());
        const auto hello = client.start();
        // The host answers a hello with the client's name even where this client has none.
        auto hostHello = hello.payload<Kind::hello>();
        // The host is given a name when the client sent none, which lets the empty-name case reach
        // the client's transcript check.
        if (hostHello.clientName.empty()) {
            hostHello.clientName = "Client";
        }
        const auto replies = host.receive(ControlMessage::make<Kind::hello>(hostHello));
        // The host's first reply to the hello is its HelloAck.
        const auto ack = alter(helloAckOf(replies.at(0)), hello);
        expectHandshakeError(thrown, [&] { client.receive(asMessage(ack)); });
        EXPECT_EQ(client.state(), ClientHandshake::State{ClientHandshake::Failed{reason}});
        EXPECT_EQ(client.failureTermination(), termination);
        expectWiped(client);
    }
}

// Messages out of turn throw unexpectedMessage. A challenge with a 16-byte value is refused by the
// wire check before the handshake sees it. None of these move the state out of AwaitingHelloAck.
TEST(ClientHandshakeTest, MessagesOutOfTurnOrOfTheWrongKindChangeNothing) {
    ClientHandshake client(clientConfiguration());
    HostHandshake host = makeHost(pairedClient());
    const auto exchange = helloExchange(client, host);
    expectHandshakeError(Code::unexpectedMessage, [&] { client.receive(exchange.challenge); });
    expectHandshakeError(Code::unexpectedMessage, [&] { client.receive(ping(1)); });
    try {
        client.receive(ControlMessage::make<Kind::authenticationChallenge>(
            control_message::AuthChallenge{HandshakeBytes(16, 1)}));
        ADD_FAILURE() << "expected the wire check";
    } catch (const ControlMessageValidationError& error) {
        EXPECT_EQ(error.code, ControlMessageValidationError::Code::invalidAuthenticationValueLength);
    }
    EXPECT_EQ(client.state(), ClientHandshake::State{ClientHandshake::AwaitingHelloAck{}});
    // The genuine ack moves the client to AwaitingChallenge and derives session keys. The same ack
    // sent again is then out of turn.
    client.receive(exchange.helloAck);
    expectHandshakeError(Code::unexpectedMessage, [&] { client.receive(exchange.helloAck); });
    EXPECT_TRUE(std::holds_alternative<ClientHandshake::AwaitingChallenge>(client.state()));
    EXPECT_TRUE(client.sessionEncryptionKeys().has_value());
}

// A host refusal: didSucceed is false, and the termination asks for re-pairing and carries an
// optional diagnostic.
ControlMessage refusal(std::optional<std::string> diagnostic) {
    return ControlMessage::make<Kind::authenticationResult>(control_message::AuthResult{
        .didSucceed = false,
        .termination =
            Termination{TerminationCode::pairingRequired, RetryDisposition::rePair, std::nullopt, diagnostic},
        .hostProof = std::nullopt});
}

// Each case runs the real exchange up to the host's result and then swaps that result. A refusal
// makes receive return no reply without throwing. The Failed reason is the diagnostic, or
// "unspecified" when there is none, and the host's termination is kept as given. A proof that
// fails to verify throws invalidMAC, and the client reports authenticationFailed with rePair.
TEST(ClientHandshakeTest, ResultsTheClientRefusesOrIsRefused) {
    struct Case {
        const char* name;
        std::function<ControlMessage(const ControlMessage& result)> result;
        std::optional<Code> thrown;
        std::string reason;
        Termination termination;
    };
    const std::vector<Case> cases{
        {"refused with a diagnostic", [](const ControlMessage&) { return refusal("pairing required"); },
         std::nullopt, "pairing required",
         Termination{TerminationCode::pairingRequired, RetryDisposition::rePair, std::nullopt,
                     "pairing required"}},
        {"refused without a diagnostic", [](const ControlMessage&) { return refusal(std::nullopt); },
         std::nullopt, "unspecified",
         Termination{TerminationCode::pairingRequired, RetryDisposition::rePair, std::nullopt, std::nullopt}},
        {"completion proof that does not verify",
         [](const ControlMessage& result) {
             auto proof = *result.payload<Kind::authenticationResult>().hostProof;
             // Flipping the lowest bit of byte 31 keeps the proof's length, so the message still
             // passes the wire check and reaches the MAC check.
             proof[31] ^= 1;
             return ControlMessage::make<Kind::authenticationResult>(control_message::AuthResult{
                 .didSucceed = true, .termination = std::nullopt, .hostProof = proof});
         },
         Code::invalidMAC, "host completion proof was invalid",
         Termination{TerminationCode::authenticationFailed, RetryDisposition::rePair, std::nullopt,
                     "host authentication failed"}},
    };
    for (const auto& [name, makeResult, thrown, reason, termination] : cases) {
        SCOPED_TRACE(name);
        ClientHandshake client(clientConfiguration());
        HostHandshake host = makeHost(pairedClient());
        const auto exchange = helloExchange(client, host);
        client.receive(exchange.helloAck);
        // The client's answer to the challenge is its response; the host's first reply to that
        // response is the result.
        const auto result = host.receive(*client.receive(exchange.challenge)).at(0);
        const auto altered = makeResult(result);
        if (thrown) {
            expectHandshakeError(*thrown, [&] { client.receive(altered); });
        } else {
            EXPECT_EQ(client.receive(altered), std::nullopt);
        }
        EXPECT_EQ(client.state(), ClientHandshake::State{ClientHandshake::Failed{reason}});
        EXPECT_EQ(client.failureTermination(), termination);
        expectWiped(client);
    }
    // A refusal without a termination, or a success without a proof, fails the wire check first.
    ClientHandshake client(clientConfiguration());
    HostHandshake host = makeHost(pairedClient());
    const auto exchange = helloExchange(client, host);
    client.receive(exchange.helloAck);
    client.receive(exchange.challenge);
    // The state is saved so the test can show that a message rejected by the wire check does not
    // reach the handshake.
    const auto before = client.state();
    EXPECT_THROW(client.receive(ControlMessage::make<Kind::authenticationResult>(control_message::AuthResult{
                     .didSucceed = false, .termination = std::nullopt, .hostProof = std::nullopt})),
                 ControlMessageValidationError);
    EXPECT_EQ(client.state(), before);
}

// From the authenticated state, a close is answered with a closeAck carrying the close's
// identifier, 5 here. The client moves to Failed, and its termination takes the close's code.
TEST(ClientHandshakeTest, ACloseEndsAnyStateWithAnAcknowledgment) {
    ClientHandshake client(clientConfiguration());
    HostHandshake host = makeHost(pairedClient());
    runToAuthenticated(client, host);
    const auto reply = client.receive(ControlMessage::make<Kind::close>(control_message::Close{
        .identifier = 5,
        .intent = CloseIntent::suspend,
        .termination =
            Termination{TerminationCode::suspended, RetryDisposition::retry, std::nullopt, std::nullopt}}));
    EXPECT_EQ(reply, ControlMessage::make<Kind::closeAck>(control_message::CloseAck{5}));
    EXPECT_EQ(client.state(), ClientHandshake::State{ClientHandshake::Failed{"connection closed"}});
    EXPECT_EQ(client.failureTermination()->code, TerminationCode::suspended);
    expectWiped(client);
}

// The selection is the intersection of both sides' features. The host's list {clipboard-transfer,
// drag-and-drop, focused-window-moving, video-chunks} meets the client's {clipboard-transfer,
// drag-and-drop, focus-context, video-chunks} in three names. Each hostSupports flag follows that
// selection, so focused-window-moving is false even though the host offers it.
TEST(ClientHandshakeTest, HostFlagsFollowTheSelection) {
    HostOptions options;
    options.supportedFeatures = std::vector<std::string>{"clipboard-transfer", "drag-and-drop",
                                                         "focused-window-moving", "video-chunks"};
    HostHandshake host = makeHost(pairedClient(), options);
    auto configuration = clientConfiguration();
    configuration.supportedFeatures =
        std::vector<std::string>{"clipboard-transfer", "drag-and-drop", "focus-context", "video-chunks"};
    ClientHandshake client(std::move(configuration));
    runToAuthenticated(client, host);
    EXPECT_EQ(client.selectedFeatures(),
              (std::vector<std::string>{"clipboard-transfer", "drag-and-drop", "video-chunks"}));
    EXPECT_TRUE(client.hostSupportsClipboardTransfer());
    EXPECT_TRUE(client.hostSupportsDragAndDrop());
    EXPECT_FALSE(client.hostSupportsFocusedWindowMoving());
    EXPECT_FALSE(client.hostSupportsCompactControlEncoding());
}

}  // namespace
}  // namespace olvista
