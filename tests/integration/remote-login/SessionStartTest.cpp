// The start of a session at the login screen, with the real programs: the codec the host chooses
// when the client can decode both, and the one keyframe a session starts with.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/encoder/HardwareEncoders.hpp"
#include "tests/integration/remote-login/RemoteLoginFixture.hpp"
#include "tests/support/LeakCheckPause.hpp"
#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/remote-login-demo/FirstFrameTimeline.hpp"
#include "tools/remote-login-demo/InputToPhotonProbe.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace integration {
namespace {

using namespace std::chrono_literals;
using Codec = olvista::control_message::VideoCodec;

// The keyboard usage of X: the login screen's field shows a dot for it.
constexpr std::uint16_t usageX = 27;

TEST(SessionStartTest, TheHostChoosesItsCodecAndTheSessionStartsWithOneKeyframe) {
    if (!remotelogin::RemoteLoginRig::xvfbIsAvailable()) {
        GTEST_SKIP() << "Xvfb is not available";
    }
    // The test client leaves its ended connections' coroutines parked (see LeakCheckPause).
    testsupport::LeakCheckPause leakCheckPause;
    remotelogin::RemoteLoginRig rig(failingOnSanitizerReports());
    remotelogin::ClientLoop loop;
    // The client offers H.264 first, so a session in HEVC can only be the host's choice.
    testclient::TestClientOptions options;
    options.videoCodecs = {Codec::h264, Codec::hevc};
    auto first = remotelogin::connectForFirstFrame(loop, rig.endpoint(), rig.credential(0), options, 20s);
    auto& client = *first.client;
    EXPECT_EQ(client.selectedCodec(),
              platform::encodesInHardware(platform::EncoderCodec::hevc) ? Codec::hevc : Codec::h264);
    EXPECT_TRUE(first.frame.isKeyframe);

    // The host asks the agent for a keyframe as the client acknowledges the configuration, while the
    // first keyframe is still on its way: that one answers it. Frames come in order, so once a
    // frame shows a key typed afterwards, no second keyframe of the start can still be coming.
    remotelogin::InputToPhotonProbe probe(loop, client, first.frame);
    const auto shown = probe.measure(
        [&]() -> asio::awaitable<void> {
            auto down = client.keyDown(usageX);
            co_await std::move(down);
            auto up = client.keyUp(usageX);
            co_await std::move(up);
        },
        20s);
    ASSERT_TRUE(shown.has_value()) << "the typed key never showed: " << client.endReason();
    EXPECT_FALSE(probe.latest().isKeyframe);
    const auto& statistics = client.statistics();
    EXPECT_EQ(statistics.keyframesReceived, 1u + statistics.keyframeRequestsSent)
        << "keyframes the client did not ask for came at the start";
    EXPECT_EQ(statistics.framesRefused, 0u);

    loop.await(
        client.close({olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, {}, {}}), 20s);
}

}  // namespace
}  // namespace integration
