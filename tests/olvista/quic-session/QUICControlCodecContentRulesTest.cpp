/*
 * Tests that the control codec enforces features required by a message's content, not only by its
 * kind. The cases are app-switcher requests for screenshot targets, resumed drag sessions, and
 * pulled-window visibility actions. expectOutcome encodes with a codec limited to the given
 * features, and decodes bytes written by a codec with every feature. Both paths must give the same
 * error; with no expected error they must give bytes identical to the full codec's output and the
 * original message. The last test fixes the order of checks: content feature rules come before
 * direction and field validity, and the wire identifier check comes before the screenshot-target
 * rule.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QUICControlCodecTestSupport.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/quic-session/QUICControlCodec.hpp"
#include "tests/olvista/messages/FeatureFamilySamples.hpp"

namespace olvista {
namespace {

using namespace olvista::testing;
using Kind = ControlMessageKind;
using O = QUICStreamOpener;
using Action = ControlMessage::PulledWindowRequest::Action;
namespace samples = testing::samples;

// The identifier and thumbnail size are fixed, so only the purpose differs between calls.
ControlMessage switcherRequest(ControlMessage::ClientAppSwitcherRequest::Purpose purpose) {
    return ControlMessage::make<Kind::requestClientAppSwitcher>(
        {.requestIdentifier = "s1", .maximumThumbnailDimension = 256, .purpose = purpose});
}

ControlMessage dragSession(ControlMessage::DragSession::Phase phase) {
    auto session = samples::dragSession();
    session.phase = phase;
    return ControlMessage::make<Kind::dragSession>(session);
}

// Keeps every other field of the sample request and replaces only its action.
ControlMessage pulledWindowRequest(Action action) {
    auto request = samples::pulledWindowRequest();
    request.action = std::move(action);
    return ControlMessage::make<Kind::pulledWindowRequest>(request);
}

// Encodes with the codec, and decodes a body the fully featured codec wrote, as the client sends
// it; both must agree on the outcome.
void expectOutcome(const std::vector<std::string>& features, const ControlMessage& message,
                   const std::optional<QUICControlError>& expected) {
    const QUICControlCodec codec = controlCodec(features);
    // Reference bytes come from the fully featured codec, so decode reaches the feature rule on a
    // well-formed body.
    const ControlBytes bytes = everythingCodec().encode({message}, O::client);
    if (expected) {
        expectControlError(runControl([&] { return codec.encode({message}, O::client); }), *expected);
        expectControlError(runControl([&] { return codec.decode(bytes, O::client); }), *expected);
    } else {
        // Negotiated features must not change the encoding: the restricted codec writes the same
        // bytes as the full one.
        EXPECT_EQ(codec.encode({message}, O::client), bytes);
        EXPECT_EQ(codec.decode(bytes, O::client), QUICControlMessage{message});
    }
}

TEST(QUICControlCodecContentRules, ScreenshotTargetsInAnAppSwitcherRequest) {
    using Purpose = ControlMessage::ClientAppSwitcherRequest::Purpose;
    // An overview needs only the kind's own feature.
    expectOutcome({"client-app-switcher"}, switcherRequest(Purpose::overview), std::nullopt);
    expectOutcome({"client-app-switcher"}, switcherRequest(Purpose::screenshotTargets),
                  QUICControlError::featureNotNegotiated("screenshot-capture"));
    expectOutcome({"client-app-switcher", "screenshot-capture"}, switcherRequest(Purpose::screenshotTargets),
                  std::nullopt);
    // With only screenshot-capture, the kind's own feature client-app-switcher is reported, so it
    // is checked before the purpose's feature.
    expectOutcome({"screenshot-capture"}, switcherRequest(Purpose::screenshotTargets),
                  QUICControlError::featureNotNegotiated("client-app-switcher"));
}

TEST(QUICControlCodecContentRules, ResumedDragSession) {
    using Phase = ControlMessage::DragSession::Phase;
    expectOutcome({"drag-and-drop"}, dragSession(Phase::began), std::nullopt);
    expectOutcome({"drag-and-drop"}, dragSession(Phase::resumed),
                  QUICControlError::featureNotNegotiated("drag-transfer-resume"));
    // A resumed session needs the base drag feature and the resume feature together.
    expectOutcome({"drag-and-drop", "drag-transfer-resume"}, dragSession(Phase::resumed), std::nullopt);
}

TEST(QUICControlCodecContentRules, PulledWindowVisibilityRequest) {
    const ControlMessage hide =
        pulledWindowRequest(Action{Action::SetVisibility{.windowIdentifier = 9, .isVisible = false}});
    // With no features, the kind's own pulled-windows is reported before pulled-window-visibility.
    expectOutcome({}, hide, QUICControlError::featureNotNegotiated("pulled-windows"));
    expectOutcome({"pulled-windows"}, hide,
                  QUICControlError::featureNotNegotiated("pulled-window-visibility"));
    expectOutcome({"pulled-windows", "pulled-window-visibility"}, hide, std::nullopt);
    // A focus action needs only pulled-windows. The visibility feature is tied to the
    // SetVisibility action alone.
    expectOutcome({"pulled-windows"}, pulledWindowRequest(Action{Action::Focus{9}}), std::nullopt);
}

TEST(QUICControlCodecContentRules, FeatureRulesComeBeforeDirectionAndWireChecks) {
    // A visibility request from the host, and one that fails its own check, still report the
    // missing feature first.
    const QUICControlCodec codec = controlCodec({"pulled-windows"});
    // Generation 0 and window identifier 0 make the request invalid apart from any feature.
    auto invalid = samples::pulledWindowRequest();
    invalid.generation = 0;
    invalid.action = Action{Action::SetVisibility{.windowIdentifier = 0}};
    const auto message = ControlMessage::make<Kind::pulledWindowRequest>(invalid);
    // Both senders get the same feature error, so the host's wrong direction is not what is
    // reported.
    for (const O sender : {O::client, O::host}) {
        expectControlError(runControl([&] { return codec.encode({message}, sender); }),
                           QUICControlError::featureNotNegotiated("pulled-window-visibility"));
    }
    // The wire check (here the request identifier rule) runs before the screenshot-target rule.
    const auto outcome = runControl([&] {
        // Two rules are broken at once: an empty request identifier, and screenshot targets
        // without screenshot-capture. Only the wire error surfaces.
        return controlCodec({"client-app-switcher"})
            .encode({ControlMessage::make<Kind::requestClientAppSwitcher>(
                        {.requestIdentifier = "",
                         .maximumThumbnailDimension = 1,
                         .purpose = ControlMessage::ClientAppSwitcherRequest::Purpose::screenshotTargets})},
                    O::client);
    });
    // The wire validation error arrives as its message text rather than as a QUICControlError.
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome),
              ProtocolWireValidationError(ProtocolWireValidationError::Code::requestIdentifierEmpty).what());
}

}  // namespace
}  // namespace olvista
