// A paired client reaches the machine at its login window over loopback QUIC, sees the login
// screen and logs in; the host's and the agent's real programs run in their own processes.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <map>
#include <optional>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/messages/ClientAppSwitcherPayloads.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "tests/integration/remote-login/RemoteLoginFixture.hpp"
#include "tests/support/LeakCheckPause.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"
#include "tools/test-client/TestClient.hpp"
#include "tools/test-client/UdpLossRelay.hpp"

namespace integration {
namespace {

using remotelogin::RemoteLoginRig;
using remotelogin::StandInState;
using testclient::DecodedFrame;
using Kind = olvista::ControlMessageKind;
using olvista::InputEvent;

// The X core state bit of the Control modifier.
constexpr unsigned xControlMask = 4;
constexpr double minimumPsnr = 30.0;

class RemoteLoginTest : public RemoteLoginFixture {
protected:
    // How close a decoded picture is to what the display shows now.
    double psnrAgainstScreen(const DecodedFrame& frame) {
        const auto screen = rig->screenshot();
        if (screen.width != frame.width || screen.height != frame.height) {
            ADD_FAILURE() << "decoded " << frame.width << "x" << frame.height << ", screen " << screen.width
                          << "x" << screen.height;
            return 0;
        }
        return remotelogin::peakSignalToNoiseRatio(screen.luma(), frame.luma);
    }
};

// ---- 1. Admission, capture with the negotiated codec, the configuration epoch, the picture ----

struct VideoRoad {
    const char* name;
    bool datagrams;
    bool ipv6;
    olvista::control_message::VideoCodec codec;
};
void PrintTo(const VideoRoad& road, std::ostream* out) {
    *out << road.name;
}

class VideoRoadTest : public RemoteLoginTest, public ::testing::WithParamInterface<VideoRoad> {};

TEST_P(VideoRoadTest, APairedClientIsAdmittedAndSeesTheLoginScreen) {
    const auto road = GetParam();
    TestClientOptions options;
    options.offersVideoDatagrams = road.datagrams;
    options.videoCodecs = {road.codec};
    options.acknowledgesConfigurations = false;  // acknowledged below, by hand
    auto client = connectTo(rig->endpoint(road.ipv6), rig->credential(0), options);

    EXPECT_EQ(client->selectedCodec(), road.codec);
    EXPECT_EQ(client->usesVideoDatagrams(), road.datagrams);
    ASSERT_TRUE(statusReaches([](const auto& status) { return status.hasAuthenticatedClient; }));

    // The agent captures in the negotiated codec; its configuration reaches the client as a new
    // epoch, and no frame of it comes before the client acknowledges.
    const auto configuration = await(client->nextVideoConfiguration());
    ASSERT_TRUE(configuration.has_value())
        << client->endReason() << describe(client->observedTermination())
        << "; host's last error: " << rig->status().lastError.value_or("none");
    EXPECT_GE(configuration->epoch(), 1u);
    EXPECT_EQ(configuration->configuration().codec, road.codec);
    EXPECT_EQ(configuration->configuration().width, rig->standIn().width);
    EXPECT_FALSE(client->activeVideoConfiguration().has_value());
    EXPECT_EQ(client->statistics().framesReceived, 0u);
    await(client->acknowledgeConfiguration(configuration->epoch()));
    ASSERT_TRUE(client->activeVideoConfiguration().has_value());
    EXPECT_EQ(client->activeVideoConfiguration()->epoch(), configuration->epoch());

    auto first = nextFrame(*client);
    ASSERT_TRUE(first.has_value()) << client->endReason();
    EXPECT_TRUE(first->isKeyframe);
    EXPECT_EQ(first->configurationEpoch, configuration->epoch());
    const auto state = rig->standIn();
    EXPECT_EQ(first->width, state.width);
    EXPECT_EQ(first->height, state.height);
    const double psnr = psnrAgainstScreen(*first);
    EXPECT_GT(psnr, minimumPsnr);
    RecordProperty("psnr", std::to_string(psnr));
    EXPECT_EQ(client->statistics().framesRefused, 0u);
    if (road.datagrams) {
        EXPECT_GT(client->statistics().datagramsReceived, 0u);
    } else {
        EXPECT_EQ(client->statistics().datagramsReceived, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, VideoRoadTest,
                         ::testing::Values(VideoRoad{"DatagramsH264OverIPv4", true, false,
                                                     olvista::control_message::VideoCodec::h264},
                                           VideoRoad{"ReliableStreamH264OverIPv6", false, true,
                                                     olvista::control_message::VideoCodec::h264},
                                           VideoRoad{"DatagramsHevcOverIPv6", true, true,
                                                     olvista::control_message::VideoCodec::hevc}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- 2. Input: the password and the click arrive, refused input never does, no key stays held ----

InputEvent key(std::uint16_t keyCode, bool pressed, std::uint32_t modifiers,
               std::optional<std::string> characters) {
    return InputEvent::Key{
        .keyCode = keyCode, .pressed = pressed, .modifiers = {modifiers}, .characters = characters};
}

TEST_F(RemoteLoginTest, ThePasswordTypedAtTheClientReachesTheLoginScreenAndRefusedInputNeverDoes) {
    auto client = connect();
    ASSERT_TRUE(nextFrame(*client).has_value()) << client->endReason();
    const auto screen = rig->standIn();
    const double fieldX = screen.field.centreX();
    const double fieldY = screen.field.centreY();
    const std::string password = "Tr0ub4dor&3";

    // Into the field, as a person does before typing.
    await(client->click(fieldX, fieldY));
    await(client->typeText(password.substr(0, 6)));
    // Refused on the way: a right click, a magnification and Control shortcuts (by key and by text).
    await(client->click(fieldX, fieldY, InputEvent::MouseButtonType::right));
    await(
        client->sendInput(InputEvent::Magnify{0.25, fieldX, fieldY, {}, InputEvent::Magnify::Phase::began}));
    await(
        client->sendInput(InputEvent::Magnify{0.25, fieldX, fieldY, {}, InputEvent::Magnify::Phase::ended}));
    constexpr std::uint16_t usageA = 4;
    const auto control = InputEvent::ModifierFlags::control;
    await(client->sendInput(key(usageA, true, control, std::nullopt)));
    await(client->sendInput(key(usageA, false, control, std::nullopt)));
    await(client->sendInput(key(0, true, control, std::string("c"))));
    await(client->sendInput(key(0, false, control, std::string("c"))));
    await(client->typeText(password.substr(6)));
    // Everything sent before the click on the button has been applied once the button lights.
    await(client->click(screen.button.centreX(), screen.button.centreY()));
    ASSERT_TRUE(standInReaches([](const StandInState& state) { return state.loginClicks >= 1; }, 20s))
        << "field: \"" << rig->standIn().fieldText << "\"";

    const auto state = rig->standIn();
    EXPECT_EQ(state.fieldText, password);
    EXPECT_EQ(state.loginClicks, 1u);
    std::vector<std::tuple<int, int, int>> presses;
    for (const auto& button : state.buttons) {
        if (button.pressed) {
            presses.emplace_back(button.button, button.x, button.y);
        }
    }
    EXPECT_EQ(presses, (std::vector<std::tuple<int, int, int>>{
                           {1, screen.field.centreX(), screen.field.centreY()},
                           {1, screen.button.centreX(), screen.button.centreY()}}));
    for (const auto& event : state.keys) {
        EXPECT_EQ(event.state & xControlMask, 0u)
            << "a key with Control reached the window: " << event.keycode;
    }

    // A key still held when the session ends is released by the host.
    constexpr std::uint16_t usageLeftShift = 225;
    await(client->keyDown(usageLeftShift));
    ASSERT_TRUE(standInReaches([](const StandInState& s) { return !s.keysDown.empty(); }, 20s));
    await(client->close(normalClose()));
    EXPECT_TRUE(standInReaches(
        [](const StandInState& s) { return s.keysDown.empty() && s.buttonsDown.empty(); }, 20s))
        << rig->standIn().keysDown.size() << " keys held";
    EXPECT_TRUE(rig->keysDown().empty());
    EXPECT_TRUE(rig->buttonsDown().empty());
}

// ---- 3. Keyframe requests and feature requests ----

TEST_F(RemoteLoginTest, AKeyframeRequestYieldsAKeyframe) {
    auto client = connect();
    ASSERT_TRUE(nextFrame(*client).has_value()) << client->endReason();
    const auto keyframes = client->statistics().keyframesReceived;
    // The login screen stands still, so nothing but the request makes the host send a frame.
    await(client->requestKeyframe());
    const auto keyframe = frameWhere(*client, [](const DecodedFrame& frame) { return frame.isKeyframe; });
    ASSERT_TRUE(keyframe.has_value()) << client->endReason();
    EXPECT_GT(client->statistics().keyframesReceived, keyframes);
    EXPECT_GT(psnrAgainstScreen(*keyframe), minimumPsnr);
}

// Feature families are refused at the login window: the host never selects them, so a client that
// offers one cannot ask for it, and its session carries on.
TEST_F(RemoteLoginTest, AFeatureFamilyIsNotGrantedAndTheSessionStays) {
    TestClientOptions options;
    options.extraFeatures = {std::string(olvista::ProtocolFeature::clientAppSwitcher)};
    auto client = connect(options);
    const auto& selected = client->negotiatedHello().selectedFeatures();
    EXPECT_EQ(std::count(selected.begin(), selected.end(),
                         std::string(olvista::ProtocolFeature::clientAppSwitcher)),
              0);
    olvista::control_message::ClientAppSwitcherRequest request{
        "switcher-1", 256, olvista::control_message::ClientAppSwitcherRequest::Purpose::overview};
    EXPECT_ANY_THROW(
        await(client->send({olvista::ControlMessage::make<Kind::requestClientAppSwitcher>(request)})));

    await(client->ping(42));
    const bool ponged = pong(*client, 42).has_value();
    EXPECT_TRUE(ponged || client->hasEnded()) << "neither a pong nor the end came in time";
    EXPECT_TRUE(ponged) << client->endReason();
    EXPECT_FALSE(client->hasEnded()) << client->endReason();
    EXPECT_TRUE(rig->status().hasAuthenticatedClient);
}

// ---- 4. How sessions end, and who is refused ----

TEST_F(RemoteLoginTest, AClientThatClosesIsAcknowledgedAndTheNextClientIsAdmitted) {
    auto first = connect();
    ASSERT_TRUE(nextFrame(*first).has_value()) << first->endReason();
    await(first->close(normalClose()));
    EXPECT_TRUE(runUntil([&] { return first->hasEnded(); }));
    EXPECT_FALSE(first->observedTermination().has_value());  // the host acknowledged, it did not close
    // The host holds its one session slot until it has wound the session down (capture stopped,
    // access record closed); a client arriving before that is refused.
    ASSERT_TRUE(hostIsFree());

    auto next = connectTo(rig->endpoint(true), rig->credential(1));
    EXPECT_TRUE(nextFrame(*next).has_value()) << next->endReason();
}

TEST_F(RemoteLoginTest, ARevokedClientIsToldToPairAgainAndIsRefusedAfter) {
    auto client = connect();
    ASSERT_TRUE(nextFrame(*client).has_value()) << client->endReason();
    whileClientsRun([&] { rig->revoke(0); });
    const auto termination = awaitEnd(*client);
    ASSERT_TRUE(termination.has_value()) << "no close before the end: " << client->endReason();
    EXPECT_EQ(termination->code, olvista::TerminationCode::pairingRequired);
    EXPECT_EQ(termination->retryDisposition, olvista::RetryDisposition::rePair);

    // The provision changed, so the host listens afresh; the revoked client gets no session there.
    ASSERT_TRUE(listensAgain());
    EXPECT_THROW(connect(), TestClientError);
    auto other = connect({}, 1);
    EXPECT_TRUE(nextFrame(*other).has_value()) << other->endReason();
}

TEST_F(RemoteLoginTest, AnActiveUserSessionSuspendsTheClientAndClosesThePort) {
    auto client = connect();
    ASSERT_TRUE(nextFrame(*client).has_value()) << client->endReason();
    const auto port = rig->port();
    whileClientsRun([&] { rig->setUserSessionActive(true); });
    const auto termination = awaitEnd(*client);
    ASSERT_TRUE(termination.has_value()) << client->endReason();
    EXPECT_EQ(termination->code, olvista::TerminationCode::suspended);
    EXPECT_EQ(termination->retryDisposition, olvista::RetryDisposition::retry);
    EXPECT_EQ(termination->diagnostic, "locked host service stopped");
    EXPECT_TRUE(runUntil([&] { return rig->boundPort() != port; }));
    EXPECT_FALSE(rig->boundPort().has_value());
    EXPECT_FALSE(rig->status().isListening);
}

TEST_F(RemoteLoginTest, ALostAgentEndsTheSessionAndTheHostListensAgainOnceItReturns) {
    auto client = connect();
    ASSERT_TRUE(nextFrame(*client).has_value()) << client->endReason();
    rig->killAgent();
    const auto termination = awaitEnd(*client);
    ASSERT_TRUE(termination.has_value()) << client->endReason();
    EXPECT_EQ(termination->code, olvista::TerminationCode::suspended);
    EXPECT_EQ(termination->retryDisposition, olvista::RetryDisposition::doNotRetry);
    EXPECT_EQ(termination->diagnostic, "locked host service stopped");
    EXPECT_TRUE(runUntil([&] { return !rig->boundPort().has_value(); }));

    ASSERT_TRUE(rig->startAgent());
    ASSERT_TRUE(listensAgain());
    auto again = connect();
    EXPECT_TRUE(nextFrame(*again).has_value()) << again->endReason();
}

TEST_F(RemoteLoginTest, ASecondClientIsRefusedWhileTheFirstCarriesOn) {
    auto first = connect();
    ASSERT_TRUE(nextFrame(*first).has_value()) << first->endReason();
    try {
        connectTo(rig->endpoint(true), rig->credential(1));
        ADD_FAILURE() << "a second client was admitted";
    } catch (const TestClientError& error) {
        EXPECT_NE(error.code, TestClientError::Code::connectionFailed) << error.what();
    }
    EXPECT_FALSE(first->hasEnded()) << first->endReason();
    await(first->ping(7));
    const bool ponged = pong(*first, 7).has_value();
    EXPECT_TRUE(ponged || first->hasEnded()) << "neither a pong nor the end came in time";
    EXPECT_TRUE(ponged) << first->endReason();
    // Its picture still follows the screen.
    const auto screen = rig->standIn();
    await(first->click(screen.button.centreX(), screen.button.centreY()));
    ASSERT_TRUE(standInReaches([](const StandInState& s) { return s.loginClicks == 1; }, 20s));
    EXPECT_TRUE(frameWhere(*first, [&](const DecodedFrame& frame) {
                    return psnrAgainstScreen(frame) > minimumPsnr;
                }).has_value());
}

TEST_F(RemoteLoginTest, AnUnpairedClientIsRefused) {
    try {
        connectTo(rig->endpoint(), rig->unpairedCredential());
        ADD_FAILURE() << "an unpaired client was admitted";
    } catch (const TestClientError& error) {
        EXPECT_TRUE(error.code == TestClientError::Code::admissionFailed ||
                    error.code == TestClientError::Code::refused)
            << error.what();
    }
    EXPECT_FALSE(rig->status().hasAuthenticatedClient);
    // The paired client is still welcome.
    auto client = connect();
    EXPECT_TRUE(nextFrame(*client).has_value()) << client->endReason();
}

// ---- 5. Loss between client and host ----

TEST_F(RemoteLoginTest, UnderBurstyLossTheVideoRecoversWithKeyframesAndNoCorruptedFrameIsShown) {
    // 2 % of the packets towards the client are lost, in bursts of 3 on average; the seed makes the
    // run repeatable.
    auto relay = testclient::UdpLossRelay::start(loop.executor(), rig->endpoint(),
                                                 testclient::BurstLossModel(22, 0.02, 3.0), std::nullopt);
    auto client = connectTo(relay->endpoint(), rig->credential(0));
    ASSERT_TRUE(client->usesVideoDatagrams());
    ASSERT_TRUE(nextFrame(*client).has_value()) << client->endReason();

    // The screen changes with every key: characters fill the field up to `longest`, Backspace empties
    // it again. The picture of each length is kept to compare the decoded frames with.
    constexpr std::size_t longest = 12;
    constexpr std::uint16_t usageBackspace = 42;
    std::map<std::size_t, std::vector<std::uint8_t>> screens{{0, rig->screenshot().luma()}};
    std::size_t decoded = 0;
    std::vector<std::pair<double, std::uint64_t>> corrupted;  // (best PSNR, epoch)
    std::optional<DecodedFrame> latest;
    const auto check = [&] {
        while (auto frame = client->tryNextFrame()) {
            ++decoded;
            double best = 0;
            for (const auto& [length, screen] : screens) {
                best = std::max(best, remotelogin::peakSignalToNoiseRatio(frame->luma, screen));
            }
            if (best <= minimumPsnr) {
                corrupted.emplace_back(best, frame->configurationEpoch);
            }
            latest = std::move(frame);
        }
    };
    std::size_t length = 0;
    bool growing = true;
    // At least 10 rounds, and on until the relay has dropped enough to have cost frames.
    for (int key = 0;
         key < 400 && (key < 10 * 2 * static_cast<int>(longest) || relay->statistics().droppedToClient < 8);
         ++key) {
        if (growing) {
            await(client->typeText("x"));
            ++length;
        } else {
            await(client->keyDown(usageBackspace));
            await(client->keyUp(usageBackspace));
            --length;
        }
        if (length == longest || length == 0) {
            growing = !growing;
        }
        ASSERT_TRUE(standInReaches([&](const StandInState& state) {
            return state.fieldText.size() == length;
        })) << "key "
            << key << ": the field holds " << rig->standIn().fieldText.size() << ", not " << length;
        if (!screens.contains(length)) {
            screens.emplace(length, rig->screenshot().luma());
        }
        check();
    }
    // The picture settles on the last state.
    const auto& final = screens.at(length);
    EXPECT_TRUE(runUntil([&] {
        check();
        return latest && remotelogin::peakSignalToNoiseRatio(latest->luma, final) > minimumPsnr;
    })) << "the picture did not recover";

    const auto& statistics = client->statistics();
    const auto& relayed = relay->statistics();
    RecordProperty("dropped", std::to_string(relayed.droppedToClient));
    RecordProperty("forwarded", std::to_string(relayed.forwardedToClient));
    RecordProperty("decoded", std::to_string(decoded));
    EXPECT_GT(relayed.droppedToClient, 0u) << "no loss was injected";
    EXPECT_GT(statistics.lostFrames, 0u);
    EXPECT_GT(statistics.keyframeRequestsSent, 0u);
    EXPECT_GT(statistics.keyframesReceived, 1u);
    EXPECT_GT(decoded, 20u);
    // Every decoded frame shows one of the screen's states: none is corrupted.
    EXPECT_TRUE(corrupted.empty()) << corrupted.size() << " corrupted frames, first at "
                                   << corrupted.front().first << " dB (epoch " << corrupted.front().second
                                   << ")";
    EXPECT_FALSE(client->hasEnded()) << client->endReason();
    relay->stop();
}

// The moving login screen the benchmarks measure: its changes keep reaching the client.
TEST(RemoteLoginAnimationTest, AnAnimatedLoginScreenKeepsTheFramesComing) {
    if (!RemoteLoginRig::xvfbIsAvailable()) {
        GTEST_SKIP() << "Xvfb is not available";
    }
    const testsupport::LeakCheckPause leakCheckPause;  // as in RemoteLoginTest
    remotelogin::RemoteLoginRigOptions options;
    options.animatesLoginScreen = true;
    RemoteLoginRig rig(failingOnSanitizerReports(options));
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::shared_ptr<TestClient> client;
    std::exception_ptr error;
    asio::co_spawn(context, TestClient::connect(context.get_executor(), rig.endpoint(), rig.credential(0)),
                   [&](std::exception_ptr e, std::shared_ptr<TestClient> connected) {
                       error = e;
                       client = std::move(connected);
                   });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::size_t decoded = 0;
    std::optional<DecodedFrame> first;
    std::size_t changed = 0;
    while (std::chrono::steady_clock::now() < deadline && !error && decoded < 30) {
        context.run_for(5ms);
        while (client && !client->hasEnded()) {
            auto frame = client->tryNextFrame();
            if (!frame) {
                break;
            }
            ++decoded;
            if (!first) {
                first = std::move(frame);
            } else if (frame->changedSamples(*first, 24) > 1'000) {
                ++changed;
            }
        }
    }
    ASSERT_FALSE(error);
    ASSERT_TRUE(client);
    EXPECT_GE(decoded, 30u) << client->endReason();
    EXPECT_GT(changed, 0u);
    EXPECT_GT(rig.standIn().animatedFrames, 30u);
    client->abort();
    context.run_for(10ms);
}

// ---- 6. Liveness ----

// The host's programs run on the real clock, so this takes the liveness time-out's own 15 s.
TEST_F(RemoteLoginTest, ASilentClientIsClosedWithTheLivenessTimeOut) {
    TestClientOptions options;
    options.staysSilent = true;
    auto client = connect(options);
    const auto started = std::chrono::steady_clock::now();
    const auto termination = awaitEnd(*client, 40s);
    ASSERT_TRUE(termination.has_value()) << client->endReason();
    EXPECT_EQ(termination->code, olvista::TerminationCode::livenessTimeout);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 10s);
    EXPECT_TRUE(statusReaches([](const auto& status) { return !status.hasAuthenticatedClient; }));
}

}  // namespace
}  // namespace integration
