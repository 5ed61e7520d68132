/*
 * Checks quicControlKindRule against a hand-written table that gives every ControlMessageKind one
 * rule: refused, needs no feature, or needs one named feature. It then encodes a default message
 * of every kind from both sides and checks what each codec does. Refused kinds fail first, then a
 * missing feature, then the direction. Anything that encodes must decode only where the feature is
 * negotiated. expectedRules builds its table once, and defaultMessages builds one optional message
 * per kind index through a compile-time index sequence.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "QUICControlCodecTestSupport.hpp"
#include "olvista/quic-session/QUICControlCodec.hpp"
#include "olvista/quic-session/QUICControlMessageFeatures.hpp"

namespace olvista {
namespace {

using namespace olvista::testing;
using Kind = ControlMessageKind;
using O = QUICStreamOpener;

// The rule of every kind written out independently of the implementation: "" for kinds that need
// no feature, "refused" for those that never travel on QUIC.
const std::map<Kind, std::string>& expectedRules() {
    // Initialised on the first call only; later calls return the same map.
    static const std::map<Kind, std::string> rules = [] {
        const std::vector<std::pair<std::string, std::vector<Kind>>> groups{
            {"refused",
             {Kind::hello, Kind::helloAck, Kind::authenticationChallenge, Kind::authenticationResponse,
              Kind::authenticationResult, Kind::streamConfiguration, Kind::clipboardTransfer,
              Kind::dragTransfer, Kind::quicProbeRequest, Kind::quicProbeOffer, Kind::quicProbeResult,
              Kind::screenshotTransfer, Kind::sharedClipboardTransfer}},
            {"",
             {Kind::requestKeyframe, Kind::inputEvent, Kind::ping, Kind::pong, Kind::keepWarm, Kind::close,
              Kind::closeAck, Kind::inputReset, Kind::operationRejected, Kind::lockHost,
              Kind::activateApplication, Kind::hostSessionStateChanged, Kind::cursorPosition,
              Kind::setCursorReporting, Kind::setHostCursorHidden, Kind::setCaptureScale,
              Kind::systemAudioStateChanged}},
            {"focus-context", {Kind::focusContextChanged}},
            {"host-appearance", {Kind::hostAppearanceChanged}},
            {"focused-input-context", {Kind::focusedInputContextChanged}},
            {"host-display-hiding", {Kind::setHostDisplayHidden}},
            {"appearance-sync", {Kind::setAppearanceSync}},
            {"transient-cursor-interactions",
             {Kind::beginTransientCursorInteraction, Kind::endTransientCursorInteraction,
              Kind::transientCursorInteractionEnded}},
            {"system-audio-playback-availability", {Kind::systemAudioPlaybackAvailabilityChanged}},
            {"system-audio-playback-latency", {Kind::systemAudioPlaybackLatency}},
            {"system-audio-routing", {Kind::systemAudioRoutingOffer, Kind::setSystemAudioRouting}},
            {"client-app-switcher",
             {Kind::requestClientAppSwitcher, Kind::cancelClientAppSwitcher, Kind::clientAppSwitcherManifest,
              Kind::clientAppSwitcherThumbnail, Kind::clientAppSwitcherFinished,
              Kind::clientAppSwitcherAction, Kind::clientAppSwitcherActionResult}},
            {"host-app-switcher-transition",
             {Kind::requestHostAppSwitcherTransition, Kind::cancelHostAppSwitcherTransition,
              Kind::hostAppSwitcherTransitionSnapshot, Kind::hostAppSwitcherTransitionWindowImage}},
            {"clipboard-transfer",
             {Kind::clipboardRequest, Kind::cancelClipboardRequest, Kind::clipboardResult}},
            {"focused-window-resizing", {Kind::resizeFocusedWindow}},
            {"focused-window-moving", {Kind::moveFocusedWindow}},
            {"drag-and-drop",
             {Kind::dragSession, Kind::dragSessionResult, Kind::dragTransferRequest, Kind::dragSourceChanged,
              Kind::dragTransferStatus, Kind::dragSourceRequest, Kind::dragSourceResponse}},
            {"pulled-windows",
             {Kind::pulledWindowRequest, Kind::pulledWindowResult, Kind::pulledWindowCatalog,
              Kind::pulledWindowThumbnail, Kind::pulledWindowState, Kind::pulledWindowInput,
              Kind::pulledWindowSessionState}},
            {"screenshot-capture",
             {Kind::screenshotCaptureRequest, Kind::cancelScreenshotCapture, Kind::screenshotCaptureResult}},
            {"shared-clipboard",
             {Kind::setSharedClipboard, Kind::sharedClipboardOffer, Kind::sharedClipboardFetch,
              Kind::cancelSharedClipboardFetch, Kind::sharedClipboardFetchResult,
              Kind::clearSharedClipboard}},
            {"hdr-video", {Kind::setHDRVideo}},
            {"scroll-state", {Kind::scrollStateChanged}},
        };
        // emplace returns false for a kind already present, so a kind listed in two groups is
        // reported as a failure and keeps its first rule.
        std::map<Kind, std::string> map;
        for (const auto& [rule, kinds] : groups) {
            for (const Kind kind : kinds) {
                EXPECT_TRUE(map.emplace(kind, rule).second) << "listed twice: " << rawValue(kind);
            }
        }
        return map;
    }();
    return rules;
}

TEST(QUICControlMessageFeaturesTest, TableCoversEveryKind) {
    // Matching the kind count, together with the unique insertion above, means the table lists
    // each kind exactly once; at() below would throw for an unlisted kind.
    EXPECT_EQ(expectedRules().size(), controlMessageKindCount);
    for (const Kind kind : allControlMessageKinds()) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        const std::string& expected = expectedRules().at(kind);
        // Needs-feature rules are compared whole, so the feature name must match as well as the
        // rule.
        const QUICControlKindRule rule = quicControlKindRule(kind);
        if (expected == "refused") {
            EXPECT_EQ(rule.rule, QUICControlKindRule::Rule::refused);
        } else if (expected.empty()) {
            EXPECT_EQ(rule.rule, QUICControlKindRule::Rule::noFeature);
        } else {
            EXPECT_EQ(rule, (QUICControlKindRule{QUICControlKindRule::Rule::needsFeature, expected}));
        }
    }
}

// A message of every kind with its payload at its defaults; kinds whose payload has no default
// are left out (none of them needs a feature).
template <std::size_t I>
std::optional<ControlMessage> defaultMessage() {
    // Each index from 0 to controlMessageKindCount - 1 is cast to a kind.
    constexpr Kind kind = static_cast<Kind>(I);
    using Payload = ControlMessagePayloadOf<kind>;
    // Kinds without a payload are made bare, and default-constructible payloads use their
    // defaults. Others yield nullopt because no value can be built generically.
    if constexpr (!controlMessageKindHasPayload<kind>) {
        return ControlMessage::make<kind>();
    } else if constexpr (std::is_default_constructible_v<Payload>) {
        return ControlMessage::make<kind>(Payload{});
    } else {
        return std::nullopt;
    }
}

template <std::size_t... I>
std::vector<std::optional<ControlMessage>> defaultMessages(std::index_sequence<I...>) {
    // The pack expansion gives one entry per index, in index order.
    return {defaultMessage<I>()...};
}

// Only these three codes come from the kind and direction rules. Other encode failures, such as a
// default payload failing its own checks, do not count here.
bool isRuleFailure(const ControlOutcome<ControlBytes>& outcome) {
    const auto* error = std::get_if<QUICControlError>(&outcome);
    return error && (error->code == QUICControlError::Code::unsupportedControl ||
                     error->code == QUICControlError::Code::featureNotNegotiated ||
                     error->code == QUICControlError::Code::invalidDirection);
}

// Each kind, sent by each side: without features it fails with its own rule; with its feature
// the direction rule decides, and what then encodes decodes back only where the feature is.
TEST(QUICControlMessageFeaturesTest, CodecAppliesTheRuleOfEveryKindInBothDirections) {
    // Positions in this vector are looked up below with indexOf(kind).
    const auto messages = defaultMessages(std::make_index_sequence<controlMessageKindCount>{});
    const QUICControlCodec bare = controlCodec({});
    for (const Kind kind : allControlMessageKinds()) {
        const auto& message = messages[indexOf(kind)];
        const std::string& rule = expectedRules().at(kind);
        // The kinds left out must be ones that need no feature or are always refused, as the
        // comment above promises.
        if (!message) {
            EXPECT_TRUE(rule.empty() || rule == "refused") << rawValue(kind);
            continue;
        }
        for (const O sender : {O::client, O::host}) {
            SCOPED_TRACE(std::string(rawValue(kind)) +
                         (sender == O::client ? " from the client" : " from the host"));
            // Expected permission comes from the message itself through the record direction,
            // independently of the codec.
            const bool allowed =
                message->isAllowed(sender == O::client ? FrameCodec::RecordDirection::clientToHost
                                                       : FrameCodec::RecordDirection::hostToClient);
            // A codec with no features negotiated.
            const auto withoutFeatures = runControl([&] { return bare.encode({*message}, sender); });
            if (rule == "refused") {
                // Refused kinds fail the same way whatever is negotiated, so the codec with the
                // feature is not tried.
                expectControlError(withoutFeatures, QUICControlError::unsupportedControl(rawValue(kind)));
                continue;
            }
            if (!rule.empty()) {
                // Gated kinds fail on the feature even when the sender is also wrong, so the
                // feature check comes before the direction check. The bare result of a no-feature
                // kind is not checked here.
                expectControlError(withoutFeatures, QUICControlError::featureNotNegotiated(rule));
            }
            // Only the kind's own feature, plus whatever closedSelection adds as its dependencies.
            const QUICControlCodec codec =
                controlCodec(rule.empty() ? std::vector<std::string>{} : std::vector<std::string>{rule});
            const auto withFeature = runControl([&] { return codec.encode({*message}, sender); });
            // Once the feature is present, a wrong sender must fail on direction.
            if (!allowed) {
                expectControlError(withFeature, QUICControlError(QUICControlError::Code::invalidDirection));
                continue;
            }
            EXPECT_FALSE(isRuleFailure(withFeature));
            // Encoding may still fail for reasons outside the rules, so the round trip is checked
            // only when bytes came back.
            if (const auto* bytes = std::get_if<ControlBytes>(&withFeature)) {
                EXPECT_EQ(codec.decode(*bytes, sender), QUICControlMessage{*message});
                if (!rule.empty()) {
                    // Decoding enforces the feature too: bytes made with the feature are refused
                    // by the bare codec.
                    expectControlError(runControl([&] { return bare.decode(*bytes, sender); }),
                                       QUICControlError::featureNotNegotiated(rule));
                }
            }
        }
    }
}

}  // namespace
}  // namespace olvista
