/*
 * Tests how the host picks its hello from a client hello, and how a negotiation object decodes
 * both encoded hellos, checks them against a trusted binding and local capabilities, and builds a
 * transcript from them. The helpers select, encoded and negotiate wrap the static selectHostHello,
 * the codec and the constructor with the shared test binding and fixed bytes, so each test varies
 * only a client hello, a host hello or a Local. Outcomes are compared as error text through
 * thrown, with "none" meaning nothing was thrown. Several cases set up inputs that would fail more
 * than one check, to pin down which check is reported first.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICHandshakeCodec.hpp"
#include "olvista/quic-session/QUICHandshakeNegotiation.hpp"
#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Code = QUICHandshakeNegotiationError::Code;
using VideoCodec = control_message::VideoCodec;
using NegotiationCode = ProtocolNegotiationError::Code;
using WireCode = ProtocolWireValidationError::Code;

// The local capabilities of one side.
struct Local {
    std::vector<VideoCodec> video{VideoCodec::hevc, VideoCodec::h264};
    std::vector<SystemAudioCodec> audio{SystemAudioCodec::linearPCMInt16};
    std::vector<std::string> features = goldenFeatures();
};

// The host nonce passed here is filled(0x22), the same value HostHelloFields uses, so with default
// inputs the result equals HostHelloFields{}.make().
QUICHostHello select(const QUICClientHello& hello, const Local& local = {}) {
    return QUICHandshakeNegotiation::selectHostHello(hello, binding(), filled(0x22), local.video, local.audio,
                                                     local.features);
}

// The brace-initialised argument wraps the hello in the codec's message type, so both hello kinds
// go through one encode entry point.
Bytes encoded(const QUICClientHello& hello) {
    return QUICHandshakeCodec::encode({hello});
}
Bytes encoded(const QUICHostHello& hello) {
    return QUICHandshakeCodec::encode({hello});
}

// The trusted binding defaults to the shared binding(); filled(0x33) matches the 0x33 secret that
// the handshake run hands both sides.
QUICHandshakeNegotiation negotiate(const Bytes& clientHello, const Bytes& hostHello, const Local& local = {},
                                   const QUICTransportBinding& trusted = binding()) {
    return QUICHandshakeNegotiation(clientHello, hostHello, trusted, local.video, local.audio, local.features,
                                    filled(0x33));
}

// Ties three paths to the golden vectors: decoding the golden bytes gives the default field sets,
// and selecting from the default client hello reproduces the default host hello.
TEST(QUICHandshakeNegotiationTest, GoldenHellosGiveTheGoldenTranscript) {
    const auto negotiation = negotiate(goldenBytes(golden::clientHello), goldenBytes(golden::hostHello));
    EXPECT_EQ(testsupport::toHex(negotiation.transcript().hash()), golden::transcriptHash);
    EXPECT_EQ(negotiation.clientHello(), ClientHelloFields{}.make());
    EXPECT_EQ(negotiation.hostHello(), HostHelloFields{}.make());
    EXPECT_EQ(select(ClientHelloFields{}.make()), HostHelloFields{}.make());
}

// The client lists h264 before hevc, yet the first case selects hevc, so the host's local order
// decides. A hevcWithAlpha entry in the local list is rejected as invalid capabilities, and a
// repeated local codec fails wire validation.
TEST(QUICHandshakeNegotiationTest, HostOrderDecidesTheVideoCodec) {
    struct Case {
        std::vector<std::string> decoders;
        std::vector<VideoCodec> local;
        std::string expected;
        VideoCodec codec;
    };
    const std::vector<Case> cases{
        {{"h264", "hevc"}, {VideoCodec::hevc, VideoCodec::h264}, "none", VideoCodec::hevc},
        {{"h264"}, {VideoCodec::hevc, VideoCodec::h264}, "none", VideoCodec::h264},
        {{"av1"}, {VideoCodec::hevc, VideoCodec::h264}, text(Code::unsupportedVideoCodec), VideoCodec::h264},
        {{"h264"}, {}, text(Code::invalidLocalCapabilities), VideoCodec::h264},
        {{"h264"},
         {VideoCodec::h264, VideoCodec::hevcWithAlpha},
         text(Code::invalidLocalCapabilities),
         VideoCodec::h264},
        {{"h264"},
         {VideoCodec::h264, VideoCodec::h264},
         text(WireCode::duplicateCodecIdentifier),
         VideoCodec::h264},
    };
    for (const auto& c : cases) {
        ClientHelloFields client;
        client.decoders = c.decoders;
        Local local;
        local.video = c.local;
        std::optional<QUICHostHello> chosen;
        // Every case has a non-empty decoders list, so front() is a valid label for the failure
        // message.
        EXPECT_EQ(thrown([&] { chosen = select(client.make(), local); }), c.expected) << c.decoders.front();
        // chosen stays empty when select throws, so the codec column is compared only for the two
        // rows that succeed.
        if (chosen) {
            EXPECT_EQ(chosen->selectedCodec(), c.codec);
        }
    }
}

// With empty local video and a client hello naming another host, the local-capability error wins.
// This shows that select checks local capabilities before it compares the hello with the binding.
TEST(QUICHandshakeNegotiationTest, LocalCapabilitiesAreCheckedBeforeTheClientHello) {
    ClientHelloFields client;
    client.host = otherClientIdentifier();
    // Swapping the prefix gives a well-formed host identifier whose body differs from the one
    // inside binding().
    client.host.replace(0, 4, "bh1_");
    Local local;
    local.video = {};
    EXPECT_EQ(thrown([&] { (void)select(client.make(), local); }), text(Code::invalidLocalCapabilities));
    EXPECT_EQ(thrown([&] { (void)select(client.make()); }), text(Code::hostBindingMismatch));

    const Bytes clientHello = encoded(ClientHelloFields{}.make());
    const Bytes hostHello = encoded(HostHelloFields{}.make());
    // Two well-formed hellos with an empty local video list report invalid capabilities. With two
    // client hellos, the message-kind error is reported instead.
    EXPECT_EQ(thrown([&] { (void)negotiate(clientHello, hostHello, local); }),
              text(Code::invalidLocalCapabilities));
    // Right after the two decodes: a second client hello is found first.
    EXPECT_EQ(thrown([&] { (void)negotiate(clientHello, clientHello, local); }),
              text(Code::unexpectedMessage));
}

// A missing audio codec on either side yields no selected audio rather than an error; only a
// duplicate in the local list throws.
TEST(QUICHandshakeNegotiationTest, AudioCodecIsOptional) {
    struct Case {
        const char* name;
        std::vector<SystemAudioCodec> local;
        std::vector<std::string> client;
        std::string expected;
        std::optional<SystemAudioCodec> audio;
    };
    const std::vector<Case> cases{
        {"client decodes none", {SystemAudioCodec::linearPCMInt16}, {}, "none", std::nullopt},
        {"both have pcm",
         {SystemAudioCodec::linearPCMInt16},
         {"pcm-s16le"},
         "none",
         SystemAudioCodec::linearPCMInt16},
        {"host has none", {}, {"pcm-s16le"}, "none", std::nullopt},
        {"host lists pcm twice",
         {SystemAudioCodec::linearPCMInt16, SystemAudioCodec::linearPCMInt16},
         {"pcm-s16le"},
         text(WireCode::duplicateCodecIdentifier),
         std::nullopt},
    };
    for (const auto& c : cases) {
        ClientHelloFields client;
        client.audioDecoders = c.client;
        Local local;
        local.audio = c.local;
        std::optional<QUICHostHello> chosen;
        EXPECT_EQ(thrown([&] { chosen = select(client.make(), local); }), c.expected) << c.name;
        if (chosen) {
            EXPECT_EQ(chosen->selectedAudioCodec(), c.audio) << c.name;
        }
    }
}

// Dropping quic-direct-admission from either side fails with an admission-mode error, not with an
// empty selection.
TEST(QUICHandshakeNegotiationTest, FeatureSelection) {
    ClientHelloFields client;
    Local local;
    client.features = {"quic-video-datagrams"};
    EXPECT_EQ(thrown([&] { (void)select(client.make(), local); }), text(Code::admissionModeMismatch));
    client.features = goldenFeatures();
    local.features = {"quic-video-datagrams"};
    EXPECT_EQ(thrown([&] { (void)select(client.make(), local); }), text(Code::admissionModeMismatch));

    // Both sides list the two pulled-window features, but with quic-video-datagrams absent from
    // the client only direct admission is selected. Once the client lists all four features, all
    // four come back in the listed order.
    client.features = {"pulled-window-visibility", "pulled-windows", "quic-direct-admission"};
    local.features = {"pulled-window-visibility", "pulled-windows", "quic-direct-admission",
                      "quic-video-datagrams"};
    EXPECT_EQ(select(client.make(), local).selectedFeatures(),
              (std::vector<std::string>{"quic-direct-admission"}));
    client.features = local.features;
    EXPECT_EQ(select(client.make(), local).selectedFeatures(), local.features);
}

// hostWith starts from the default host hello and applies one change, so each case differs from
// the valid one in a single respect. The expected texts show which check fires first.
TEST(QUICHandshakeNegotiationTest, InitialiserChecksInOrder) {
    const Bytes clientHello = encoded(ClientHelloFields{}.make());
    const auto hostWith = [](auto change) {
        HostHelloFields host;
        change(host);
        return encoded(host.make());
    };
    ClientHelloFields h264Only;
    h264Only.decoders = {"h264"};
    struct Case {
        const char* name;
        Bytes client;
        Bytes host;
        Local local;
        std::string expected;
    };
    Local noAudio;
    noAudio.audio = {};
    Local h264Local;
    h264Local.video = {VideoCodec::h264};
    // The listener-generation and role cases show that the binding comparison covers both values.
    // The two video cases show that the host's hevc choice is checked against both the client's
    // decoders and the local list.
    const std::vector<Case> cases{
        {"valid", clientHello, hostWith([](auto&) {}), {}, "none"},
        {"two client hellos", clientHello, clientHello, {}, text(Code::unexpectedMessage)},
        {"host hello in the client position",
         hostWith([](auto&) {}),
         hostWith([](auto&) {}),
         {},
         text(Code::unexpectedMessage)},
        {"undecodable client hello",
         Bytes(7, 0),
         hostWith([](auto&) {}),
         {},
         text(QUICHandshakeError::Code::invalidLength)},
        {"another session",
         clientHello,
         hostWith([](auto& h) { h.session = uuid("00000000-0000-0000-0000-000000000001"); }),
         {},
         text(Code::sessionMismatch)},
        {"another client",
         clientHello,
         hostWith([](auto& h) { h.client = otherClientIdentifier(); }),
         {},
         text(Code::clientMismatch)},
        {"binding with another listener generation",
         clientHello,
         hostWith([](auto& h) { h.hostBinding = binding(QUICEndpointRole::lockedAccess, 10); }),
         {},
         text(Code::hostBindingMismatch)},
        {"binding with another role",
         clientHello,
         hostWith([](auto& h) { h.hostBinding = binding(QUICEndpointRole::desktop); }),
         {},
         text(Code::hostBindingMismatch)},
        {"other purpose, other policy too",
         clientHello,
         hostWith([](auto& h) {
             // Purpose and policy both differ here, and the purpose error is the one reported, so
             // purpose is compared before policy.
             h.purpose = QUICHandshakePurpose::transportCheck;
             // The empty policy matches the pairing that ConfigurationChecks accepts for a
             // transport check.
             h.policy = {};
         }),
         {},
         text(Code::purposeMismatch)},
        {"policy differing in the cursor only",
         clientHello,
         hostWith([](auto& h) {
             // {true, true} differs from the default {true, false} only in its second field.
             h.policy = {true, true};
         }),
         {},
         text(Code::policyMismatch)},
        {"hevc for a client decoding only h264",
         encoded(h264Only.make()),
         hostWith([](auto&) {}),
         {},
         text(Code::unsupportedVideoCodec)},
        {"hevc where only h264 is local", clientHello, hostWith([](auto&) {}), h264Local,
         text(Code::unsupportedVideoCodec)},
        {"audio where none is local", clientHello, hostWith([](auto&) {}), noAudio,
         text(Code::unsupportedAudioCodec)},
        {"feature the client did not offer",
         clientHello,
         hostWith([](auto& h) {
             // quic-probe is absent from the golden client features, so the error comes from the
             // protocol feature negotiation rather than from the handshake's own codes.
             h.features = {"quic-direct-admission", "quic-probe", "quic-video-datagrams"};
         }),
         {},
         text(NegotiationCode::selectedFeatureNotOffered)},
        {"direct admission dropped by the host",
         clientHello,
         hostWith([](auto& h) { h.features = {"quic-video-datagrams"}; }),
         {},
         text(Code::admissionModeMismatch)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown([&] { (void)negotiate(c.client, c.host, c.local); }), c.expected) << c.name;
    }
}

// Generation 0 is rejected even with a 16-byte secret, so the generation is checked before the
// secret length. With generation 1, the 16-byte secret is rejected, while a 32-byte secret gives
// each side's exchange its starting state.
TEST(QUICHandshakeNegotiationTest, ExchangeCreation) {
    const auto negotiation = negotiate(goldenBytes(golden::clientHello), goldenBytes(golden::hostHello));
    EXPECT_EQ(thrown([&] { (void)negotiation.makeHostExchange(secret(1, 16), 0); }),
              text(QUICAuthenticationExchangeError::Code::invalidGeneration));
    EXPECT_EQ(thrown([&] { (void)negotiation.makeHostExchange(secret(1, 16), 1); }),
              text(QUICAuthenticationExchangeError::Code::invalidPairingSecret));
    EXPECT_EQ(negotiation.makeHostExchange(secret(1), 1).state(),
              QUICHostAuthenticationExchange::State::initial);
    EXPECT_EQ(negotiation.makeClientExchange(secret(1), 1).state(),
              QUICClientAuthenticationExchange::State::awaitingHostProof);
}

TEST(QUICHandshakeNegotiationTest, BothSidesComputeTheSameTranscript) {
    const QUICClientHello client = ClientHelloFields{}.make();
    const Bytes clientBytes = encoded(client);
    // The host bytes come from select, so the host hello is consistent with this client hello.
    const Bytes hostBytes = encoded(select(client));
    Local clientSide;
    // The client ranks h264 first, unlike the host's default Local. The two negotiations still
    // compare equal because the codec is already fixed inside the host hello.
    clientSide.video = {VideoCodec::h264, VideoCodec::hevc};
    const auto atHost = negotiate(clientBytes, hostBytes);
    const auto atClient = negotiate(clientBytes, hostBytes, clientSide);
    EXPECT_TRUE(atHost == atClient);
}

}  // namespace
}  // namespace olvista
