// What the locked host grants a paired client at the login window, with the real programs: the
// compact control coding and the focused-input context (the client hears that the focused login
// field is a password field), and no transfers: a transfer stream the client opens is refused
// while its session carries on.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "tests/integration/remote-login/RemoteLoginFixture.hpp"

namespace integration {
namespace {

using remotelogin::StandInState;
using Kind = olvista::ControlMessageKind;

class LockedHostFeaturesTest : public RemoteLoginFixture {};

TEST_F(LockedHostFeaturesTest,
       AClientOfferingTheLockedHostsFeaturesGetsThemAndHearsThePasswordFieldIsSecure) {
    namespace Feature = olvista::ProtocolFeature;
    TestClientOptions options;
    options.extraFeatures = {std::string(Feature::compactControlEncoding),
                             std::string(Feature::focusedInputContext)};
    auto client = connect(options);
    const auto& selected = client->negotiatedHello().selectedFeatures();
    for (const auto feature : {Feature::compactControlEncoding, Feature::focusedInputContext}) {
        EXPECT_EQ(std::count(selected.begin(), selected.end(), std::string(feature)), 1) << feature;
    }
    ASSERT_TRUE(rig->waitForStandIn([](const StandInState& state) {
        return state.focus == "password-field";
    })) << "the login screen's password field never had the focus";

    const auto context = controlMessage(*client, Kind::focusedInputContextChanged);
    ASSERT_TRUE(context.has_value()) << client->endReason();
    const auto& focused = context->payload<Kind::focusedInputContextChanged>();
    EXPECT_TRUE(focused.isSecure);
    EXPECT_EQ(focused.isEditable, std::optional<bool>(true));

    // Input keeps arriving over the compact coding: a typed character reaches the field.
    await(client->typeText("k"));
    EXPECT_TRUE(runUntil([&] { return rig->standIn().fieldText == "k"; }))
        << "field: \"" << rig->standIn().fieldText << "\"";
}

// The host refuses a transfer stream at once (it reads no further than the header, so writes past
// its stream window end with the refusal instead of waiting) and the session carries on.
TEST_F(LockedHostFeaturesTest, ATransferStreamIsRefusedAndTheSessionCarriesOn) {
    auto client = connect();
    ASSERT_TRUE(rig->waitForStatus([](const auto& status) { return status.hasAuthenticatedClient; }));
    olvista::UUID operation;
    operation.bytes[0] = 0x42;
    operation.bytes[6] = 0x40;
    operation.bytes[8] = 0x80;
    constexpr std::size_t beyondTheStreamWindow = 256 * 1024;
    const auto refusal = await(client->sendOnTransferStream(operation, beyondTheStreamWindow));
    ASSERT_TRUE(refusal.has_value()) << "the host took every byte of a transfer stream";
    RecordProperty("refusal", *refusal);

    await(client->ping(7));
    const auto pong = controlMessage(*client, Kind::pong);
    ASSERT_TRUE(pong.has_value()) << client->endReason();
    EXPECT_EQ(pong->payload<Kind::pong>().identifier, 7u);
    EXPECT_FALSE(client->hasEnded()) << client->endReason();
    EXPECT_TRUE(rig->status().hasAuthenticatedClient);
}

}  // namespace
}  // namespace integration
