/*
 * Checks AuthenticatedSessionCapabilities over the framed TCP handshake. Both sides of one
 * authenticated handshake must give equal summaries, and construction is refused before
 * authentication and after a close. Each feature question must answer true only when its features,
 * including declared dependencies, were selected. authenticatedWith drives a host to
 * authentication with a chosen feature list, and withFeatures is its variant that throws when the
 * host refuses. The pulled-window tests ask which control messages the selected features allow.
 */
#include <gtest/gtest.h>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/framed/AuthenticatedSessionCapabilities.hpp"
#include "tests/olvista/framed/FramedHandshakeTestSupport.hpp"
#include "tests/olvista/framed/FramedTestSupport.hpp"

namespace olvista {
namespace {

using namespace framedtest;
using Kind = ControlMessageKind;
using Capabilities = AuthenticatedSessionCapabilities;
using ErrorCode = AuthenticatedSessionCapabilitiesError::Code;

// Runs action and expects AuthenticatedSessionCapabilitiesError with the given code. Returning
// normally records a failure, and an exception of another type escapes and fails the test.
template <typename Action>
void expectCapabilitiesError(ErrorCode expected, Action&& action) {
    try {
        action();
        ADD_FAILURE() << "expected a capabilities error";
    } catch (const AuthenticatedSessionCapabilitiesError& error) {
        EXPECT_EQ(error.code, expected);
    }
}

// The client's wantsHostCursorHidden setting reaches the host through the handshake, so the
// host-side summary reports it too and the two summaries can compare equal.
TEST(AuthenticatedSessionCapabilitiesTest, BothFramedSidesSummariseTheSameSession) {
    HostHandshake host = makeHost(pairedClient());
    auto configuration = clientConfiguration();
    configuration.wantsHostCursorHidden = true;
    ClientHandshake client(std::move(configuration));
    runToAuthenticated(client, host);
    const Capabilities fromHost(host);
    const Capabilities fromClient(client);
    EXPECT_EQ(fromHost, fromClient);
    EXPECT_EQ(fromHost.transport(), Capabilities::Transport::tcp);
    EXPECT_EQ(fromHost.protocolVersion(), 1);
    EXPECT_EQ(fromHost.clientIdentifier(), clientIdentifier());
    EXPECT_EQ(fromHost.hostIdentifier(), hostIdentifier());
    EXPECT_EQ(fromHost.selectedVideoCodec(), VideoCodec::h264);
    EXPECT_EQ(fromHost.selectedAudioCodec(), SystemAudioCodec::linearPCMInt16);
    EXPECT_EQ(fromHost.selectedFeatures(), host.selectedFeatures());
    EXPECT_TRUE(fromHost.wantsDisplayHidden());
    EXPECT_TRUE(fromHost.wantsHostCursorHidden());
}

// Summaries are refused before any hello and while the hello exchange is half done on each side.
// They are also refused on the host after it receives a close, even though it had authenticated by
// then.
TEST(AuthenticatedSessionCapabilitiesTest, OnlyAnAuthenticatedHandshakeIsSummarised) {
    HostHandshake host = makeHost(pairedClient());
    ClientHandshake client(clientConfiguration());
    expectCapabilitiesError(ErrorCode::authenticationRequired, [&] { Capabilities{host}; });
    expectCapabilitiesError(ErrorCode::authenticationRequired, [&] { Capabilities{client}; });
    const auto exchange = helloExchange(client, host);
    // The host waits for the response; the client has not seen the acknowledgment yet.
    expectCapabilitiesError(ErrorCode::authenticationRequired, [&] { Capabilities{host}; });
    expectCapabilitiesError(ErrorCode::authenticationRequired, [&] { Capabilities{client}; });
    // The exchange completes here: the client takes the acknowledgment and answers the challenge,
    // and the host receives that answer.
    client.receive(exchange.helloAck);
    host.receive(*client.receive(exchange.challenge));
    // After the peer's close the host no longer counts as authenticated, so the same error code is
    // expected as before the handshake.
    host.receive(ControlMessage::make<Kind::close>(control_message::Close{
        .identifier = 1,
        .intent = CloseIntent::endSession,
        .termination =
            Termination{TerminationCode::normal, RetryDisposition::doNotRetry, std::nullopt, std::nullopt}}));
    expectCapabilitiesError(ErrorCode::authenticationRequired, [&] { Capabilities{host}; });
}

// A host authenticated with exactly these features selected; none when the host refuses the
// selection (a feature without its dependency fails its transcript check).
std::optional<Capabilities> authenticatedWith(std::vector<std::string> features) {
    // Canonicalizing first lets the list be compared with the acknowledgment's selectedFeatures,
    // which must equal it exactly. Host and client both offer this same list.
    features = ProtocolFeature::canonicalized(features);
    HostOptions options;
    options.supportedFeatures = features;
    HostHandshake host = makeHost(pairedClient(), options);
    auto configuration = clientConfiguration();
    configuration.supportedFeatures = features;
    ClientHandshake client(std::move(configuration));
    const auto hello = client.start();
    // The steps are driven by hand so that a HandshakeError from the host becomes nullopt. Only
    // the host is taken through authentication, and the summary is built from it.
    try {
        const auto replies = host.receive(hello);
        const auto ack = helloAckOf(replies.at(0));
        EXPECT_EQ(ack.selectedFeatures, features);
        host.receive(responseTo(hello, ack, challengeNonce()));
    } catch (const HandshakeError&) {
        return std::nullopt;
    }
    return Capabilities(host);
}

// Throws std::logic_error instead of returning empty, so a test that expects the selection to
// succeed stops with an error.
Capabilities withFeatures(std::vector<std::string> features) {
    auto capabilities = authenticatedWith(std::move(features));
    if (!capabilities) {
        throw std::logic_error("the host refused the selection");
    }
    return std::move(*capabilities);
}

// Each question pairs a pointer to a const member function with the feature list that should make
// it true. Every question must be true with its list and false with none. For lists of two or
// more, it must also be false with any single feature removed, when the host still accepts that
// partial list. The list's names need not match the question: scroll stall feedback rests on
// scroll-state.
TEST(AuthenticatedSessionCapabilitiesTest, FeatureQuestionsOneByOne) {
    struct Question {
        const char* name;
        bool (Capabilities::*ask)() const;
        std::vector<std::string> required;
    };
    const std::vector<Question> questions{
        {"focus context", &Capabilities::supportsFocusContext, {"focus-context"}},
        {"host appearance", &Capabilities::supportsHostAppearance, {"host-appearance"}},
        {"host display hiding", &Capabilities::supportsHostDisplayHiding, {"host-display-hiding"}},
        {"appearance sync", &Capabilities::supportsAppearanceSync, {"appearance-sync"}},
        {"appearance change failures",
         &Capabilities::supportsAppearanceChangeFailures,
         {"host-appearance", "appearance-change-failures"}},
        {"system audio routing", &Capabilities::supportsSystemAudioRouting, {"system-audio-routing"}},
        {"focused input context", &Capabilities::supportsFocusedInputContext, {"focused-input-context"}},
        {"playback availability",
         &Capabilities::supportsSystemAudioPlaybackAvailability,
         {"system-audio-playback-availability"}},
        {"playback latency",
         &Capabilities::supportsSystemAudioPlaybackLatency,
         {"system-audio-playback-latency"}},
        {"client app switcher", &Capabilities::supportsClientAppSwitcher, {"client-app-switcher"}},
        {"transient cursor",
         &Capabilities::supportsTransientCursorInteractions,
         {"transient-cursor-interactions"}},
        {"host app switcher transition",
         &Capabilities::supportsHostAppSwitcherTransition,
         {"host-app-switcher-transition"}},
        {"clipboard transfer", &Capabilities::supportsClipboardTransfer, {"clipboard-transfer"}},
        {"window resizing", &Capabilities::supportsFocusedWindowResizing, {"focused-window-resizing"}},
        {"window moving", &Capabilities::supportsFocusedWindowMoving, {"focused-window-moving"}},
        {"drag and drop", &Capabilities::supportsDragAndDrop, {"drag-and-drop"}},
        {"pulled windows", &Capabilities::supportsPulledWindows, {"pulled-windows"}},
        {"pulled window visibility",
         &Capabilities::supportsPulledWindowVisibility,
         {"pulled-windows", "pulled-window-visibility"}},
        {"screenshots", &Capabilities::supportsScreenshotCapture, {"screenshot-capture"}},
        {"shared clipboard", &Capabilities::supportsSharedClipboard, {"shared-clipboard"}},
        {"HDR video", &Capabilities::supportsHDRVideo, {"hdr-video"}},
        {"scroll stall feedback", &Capabilities::supportsScrollStallFeedback, {"scroll-state"}},
        {"drag transfer resume",
         &Capabilities::supportsDragTransferResume,
         {"drag-and-drop", "drag-transfer-resume"}},
        {"compact control over TCP",
         &Capabilities::usesTCPCompactControlEncoding,
         {"compact-control-encoding"}},
        {"video chunks over TCP", &Capabilities::usesTCPVideoChunks, {"video-chunks"}},
        {"QUIC probe over TCP", &Capabilities::supportsQUICProbe, {"quic-probe"}},
    };
    // Built once and reused for every false check in the loop.
    const Capabilities none = withFeatures({});
    for (const auto& [name, ask, required] : questions) {
        SCOPED_TRACE(name);
        // withFeatures runs a fresh handshake for each question, so no question shares state with
        // another.
        EXPECT_TRUE((withFeatures(required).*ask)());
        EXPECT_FALSE((none.*ask)());
        // The loop body runs only for multi-feature lists; for a two-item list each pass leaves
        // exactly one feature.
        for (std::size_t missing = 0; required.size() > 1 && missing < required.size(); ++missing) {
            auto partial = required;
            partial.erase(partial.begin() + static_cast<std::ptrdiff_t>(missing));
            // A partial list the host refuses yields nullopt and is skipped, since there is no
            // summary to ask.
            if (const auto capabilities = authenticatedWith(partial)) {
                EXPECT_FALSE(((*capabilities).*ask)()) << "without " << required[missing];
            }
        }
    }
    // A feature without its dependency never reaches a summary; one without a declared
    // dependency does, and still answers false.
    EXPECT_EQ(authenticatedWith({"appearance-change-failures"}), std::nullopt);
    EXPECT_EQ(authenticatedWith({"pulled-window-visibility"}), std::nullopt);
    EXPECT_FALSE(withFeatures({"drag-transfer-resume"}).supportsDragTransferResume());
    // The framed handshake cannot select the QUIC priority lanes.
    EXPECT_FALSE(withFeatures(HostHandshake::defaultFeatures(true, true)).usesQUICPriorityControl());
}

// supportsPulledWindowControl takes a whole message and decides by its kind. Every pulled-window
// kind tested is allowed with pulled-windows and refused without it. A message of another kind,
// here a ping, is refused even with both pulled-window features.
TEST(AuthenticatedSessionCapabilitiesTest, PulledWindowControlFollowsTheFeatures) {
    const auto result = ControlMessage::make<Kind::pulledWindowResult>({});
    const auto request = ControlMessage::make<Kind::pulledWindowRequest>({});
    const Capabilities pulled = withFeatures({"pulled-windows"});
    // With only focus-context selected, the session has a feature but none for pulled windows.
    const Capabilities none = withFeatures({"focus-context"});
    EXPECT_TRUE(pulled.supportsPulledWindowControl(result));
    EXPECT_TRUE(pulled.supportsPulledWindowControl(request));
    EXPECT_FALSE(none.supportsPulledWindowControl(result));
    EXPECT_FALSE(none.supportsPulledWindowControl(request));
    EXPECT_FALSE(
        withFeatures({"pulled-window-visibility", "pulled-windows"}).supportsPulledWindowControl(ping(1)));
    for (const auto& message : {ControlMessage::make<Kind::pulledWindowCatalog>({}),
                                ControlMessage::make<Kind::pulledWindowThumbnail>({}),
                                ControlMessage::make<Kind::pulledWindowState>({}),
                                ControlMessage::make<Kind::pulledWindowInput>({}),
                                ControlMessage::make<Kind::pulledWindowSessionState>({})}) {
        EXPECT_TRUE(pulled.supportsPulledWindowControl(message)) << rawValue(message.kind());
        EXPECT_FALSE(none.supportsPulledWindowControl(message)) << rawValue(message.kind());
    }
}

// For a request the action matters as well as the kind. A set-visibility action needs
// pulled-window-visibility in addition to pulled-windows, while a focus action needs only
// pulled-windows.
TEST(AuthenticatedSessionCapabilitiesTest, AVisibilityRequestAlsoNeedsTheVisibilityFeature) {
    using Action = control_message::PulledWindowRequest::Action;
    // Wraps an action in a pulledWindowRequest with a fixed request identifier and generation, so
    // the two requests differ only in their action.
    const auto requesting = [](auto value) {
        return ControlMessage::make<Kind::pulledWindowRequest>(
            {.requestIdentifier = "request-1", .generation = 1, .action = {std::move(value)}});
    };
    const auto hide = requesting(Action::SetVisibility{.windowIdentifier = 7, .isVisible = false});
    const auto focus = requesting(Action::Focus{.windowIdentifier = 7});
    const Capabilities pulled = withFeatures({"pulled-windows"});
    const Capabilities visible = withFeatures({"pulled-window-visibility", "pulled-windows"});
    const Capabilities none = withFeatures({"focus-context"});
    EXPECT_FALSE(pulled.supportsPulledWindowControl(hide));
    EXPECT_TRUE(visible.supportsPulledWindowControl(hide));
    EXPECT_FALSE(none.supportsPulledWindowControl(hide));
    EXPECT_TRUE(pulled.supportsPulledWindowControl(focus));
    EXPECT_TRUE(visible.supportsPulledWindowControl(focus));
    EXPECT_FALSE(none.supportsPulledWindowControl(focus));
}

}  // namespace
}  // namespace olvista
