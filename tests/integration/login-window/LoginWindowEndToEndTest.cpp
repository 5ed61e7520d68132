// A remote login's local half on one machine: the client (played by the network service) gets the
// login screen as video and drives it with input that the host service relays to the agent.
#include <gtest/gtest.h>

#include "LoginWindowHarness.hpp"
#include "tests/fakes/TestVideoDecoder.hpp"

namespace integration {
namespace {

using olvista::InputEvent;
using Click = fakes::X11TestWindow::Click;

// What the agent program's sanitizers report fails the test.
void failOnAgentSanitizerReports(LoginWindowHarness& machine) {
    machine.onAgentSanitizerReport = [](const std::string& report) {
        ADD_FAILURE() << "the agent program reported:\n" << report;
    };
}

InputEvent text(const std::string& characters, bool pressed) {
    return InputEvent::Key{0, pressed, {}, characters};
}
InputEvent button(InputEvent::MouseButtonType type, bool pressed, double x, double y) {
    return InputEvent::MouseButton{type, pressed, x, y, {}, false, {}};
}

class LoginWindowEndToEndTest : public ::testing::Test {
protected:
    LoginWindowHarness machine;

    void SetUp() override {
        failOnAgentSanitizerReports(machine);
        if (!machine.startDisplay()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        machine.startHost();
        ASSERT_TRUE(machine.startAgent()) << "the agent did not register";
    }

    // Authenticates the client and waits for the stream configuration and the first frame.
    void connectClient() {
        ASSERT_TRUE(machine.authenticate());
        ASSERT_TRUE(machine.runUntil([&] {
            return !machine.service().sentConfigurations.empty() && !machine.service().sentFrames.empty();
        })) << "no stream reached the client";
    }

    // The newest picture after decoding every frame sent so far.
    std::optional<fakes::TestVideoDecoder::Picture> latestPicture() {
        const auto& service = machine.service();
        const auto& configuration = service.sentConfigurations.back();
        fakes::TestVideoDecoder decoder(configuration.codec == olvista::control_message::VideoCodec::hevc,
                                        configuration.parameterSets);
        std::optional<fakes::TestVideoDecoder::Picture> latest;
        for (const auto& frame : service.sentFrames) {
            auto picture = decoder.decode(frame.data);
            if (!picture) {
                return std::nullopt;
            }
            latest = std::move(picture);
        }
        return latest;
    }
};

TEST_F(LoginWindowEndToEndTest, ClientSeesTheLoginWindowAndItsChangesAndGetsKeyframesOnRequest) {
    connectClient();
    const auto& service = machine.service();
    const auto& configuration = service.sentConfigurations.front();
    EXPECT_EQ(configuration.codec, olvista::control_message::VideoCodec::h264);
    EXPECT_EQ(configuration.width, LoginWindowHarness::screenWidth);
    EXPECT_EQ(configuration.height, LoginWindowHarness::screenHeight);
    // The configuration comes first, then a keyframe.
    EXPECT_EQ(service.framesSentBeforeConfiguration.front(), 0u);
    EXPECT_TRUE(service.sentFrames.front().isKeyframe);

    // The white login window on the black screen.
    auto picture = latestPicture();
    ASSERT_TRUE(picture);
    EXPECT_GT(picture->lumaAt(140, 80), 200);
    EXPECT_LT(picture->lumaAt(10, 10), 40);
    EXPECT_LT(picture->lumaAt(280, 200), 40);

    // Something drawn on the screen reaches the client.
    fakes::X11Painter painter(machine.server->displayName());
    painter.openWindow({260, 180, 40, 40, 0xFFFFFF});
    ASSERT_TRUE(machine.runUntil([&] {
        auto newest = service.sentFrames.empty() ? std::nullopt : latestPicture();
        return newest && newest->lumaAt(280, 200) > 200;
    })) << "the drawing never reached the client";

    // A keyframe request is answered with a keyframe.
    const auto sentBefore = service.sentFrames.size();
    service.handlers().onRequestKeyframe();
    ASSERT_TRUE(machine.runUntil([&] {
        for (auto i = sentBefore; i < service.sentFrames.size(); ++i) {
            if (service.sentFrames[i].isKeyframe) {
                return true;
            }
        }
        return false;
    })) << "no keyframe after the request";
    picture = latestPicture();
    ASSERT_TRUE(picture);
    EXPECT_GT(picture->lumaAt(280, 200), 200);
}

// 4:2:0 video needs even sizes: an odd screen arrives whole, with its last column and row repeated.
TEST(LoginWindowOddScreenTest, OddSizedScreenArrivesWholeWithItsEdgeRepeated) {
    constexpr int width = 1365;
    constexpr int height = 767;
    LoginWindowHarness machine;
    failOnAgentSanitizerReports(machine);
    if (!machine.startDisplay(width, height)) {
        GTEST_SKIP() << "Xvfb is not available";
    }
    // White squares in the bottom-right and top-right corners, touching the screen's edges.
    fakes::X11Painter painter(machine.server->displayName());
    painter.openWindow({width - 20, height - 20, 20, 20, 0xFFFFFF});
    machine.startHost();
    ASSERT_TRUE(machine.startAgent()) << "the agent did not register";
    ASSERT_TRUE(machine.authenticate());
    const auto& service = machine.service();
    std::optional<fakes::TestVideoDecoder::Picture> picture;
    ASSERT_TRUE(machine.runUntil([&] {
        if (service.sentConfigurations.empty() || service.sentFrames.empty()) {
            return false;
        }
        const auto& configuration = service.sentConfigurations.back();
        fakes::TestVideoDecoder decoder(configuration.codec == olvista::control_message::VideoCodec::hevc,
                                        configuration.parameterSets);
        for (const auto& frame : service.sentFrames) {
            picture = decoder.decode(frame.data);
        }
        return picture && picture->lumaAt(width - 1, height - 1) > 200;
    })) << "no picture of the whole screen reached the client";
    const auto& configuration = service.sentConfigurations.back();
    // The requested codec: this machine has no hardware encoder to switch to.
    EXPECT_EQ(configuration.codec, olvista::control_message::VideoCodec::h264);
    EXPECT_EQ(configuration.width, width + 1);
    EXPECT_EQ(configuration.height, height + 1);
    EXPECT_EQ(configuration.displayPointWidth, width);
    EXPECT_EQ(configuration.displayPointHeight, height);
    ASSERT_EQ(picture->width, width + 1);
    ASSERT_EQ(picture->height, height + 1);
    // The padding repeats the white edge; the rest of the screen stays black.
    EXPECT_GT(picture->lumaAt(width, height), 200);
    EXPECT_GT(picture->lumaAt(width, height - 10), 200);
    EXPECT_GT(picture->lumaAt(width - 10, height), 200);
    EXPECT_LT(picture->lumaAt(width, 10), 40);
    EXPECT_LT(picture->lumaAt(10, height), 40);
    EXPECT_LT(picture->lumaAt(width - 30, height - 30), 40);
}

TEST_F(LoginWindowEndToEndTest, TextAndLeftClicksReachTheWindowAndRefusedInputNeverDoes) {
    connectClient();
    auto& window = *machine.window;
    const double x = LoginWindowHarness::windowX + 60;
    const double y = LoginWindowHarness::windowY + 50;

    machine.send(text("Hello", true));
    machine.send(text("Hello", false));
    // Refused by the host's policy: a right click and a Control shortcut.
    machine.send(button(InputEvent::MouseButtonType::right, true, x, y));
    machine.send(button(InputEvent::MouseButtonType::right, false, x, y));
    machine.send(InputEvent::Key{27, true, {InputEvent::ModifierFlags::control}, "x"});
    machine.send(InputEvent::Key{27, false, {InputEvent::ModifierFlags::control}, "x"});
    machine.send(text("!", true));
    machine.send(text("!", false));
    machine.send(button(InputEvent::MouseButtonType::left, true, x, y));
    machine.send(button(InputEvent::MouseButtonType::left, false, x, y));

    ASSERT_TRUE(machine.runUntil([&] { return window.text.size() >= 6 && !window.clicks.empty(); }))
        << "typed: \"" << window.text << "\", clicks: " << window.clicks.size();
    // The left click arrives after everything refused before it, so nothing refused is on its way.
    window.drain();
    EXPECT_EQ(window.text, "Hello!");
    EXPECT_EQ(window.clicks, (std::vector<Click>{{1, 60, 50}}));
    EXPECT_TRUE(window.keysDown.empty());
}

TEST_F(LoginWindowEndToEndTest, LosingTheAgentEndsTheSessionAndARestartedAgentRegistersAgain) {
    connectClient();
    machine.agent->kill();
    ASSERT_TRUE(machine.runUntil([&] {
        return !machine.host->controller->agentConnection() && !machine.service().closedSessions.empty();
    })) << "the host did not notice the agent going";
    const auto& termination = machine.service().closedSessions.back();
    EXPECT_EQ(termination.code, olvista::TerminationCode::suspended);
    EXPECT_EQ(termination.retryDisposition, olvista::RetryDisposition::doNotRetry);
    EXPECT_EQ(termination.diagnostic, "locked host service stopped");
    EXPECT_FALSE(machine.serviceIsRunning());

    ASSERT_TRUE(machine.startAgent()) << "the restarted agent did not register";
    connectClient();
}

}  // namespace
}  // namespace integration
