/*
 * Exercises how the locked-host daemon controller treats calls from the login-window agent: media
 * submission, capture-failure reports, capture start and stop, and replacement by a newer agent.
 * The tests rely on running() leaving a fake agent registered under agentIdentifier(1) and a fake
 * network service reachable through services.latest(). Coroutines are driven either to completion
 * with run() or left pending with start() or co_spawn. fakes::drain(context) then processes
 * whatever work is queued on the shared context. The manual clock lets a timeout be stepped to the
 * exact millisecond.
 */
#include "olvista/core/DecodingError.hpp"
#include "shared/HostIdentityKeyStore.hpp"
#include "shared/LockedCaptureRequest.hpp"
#include "tests/kestrand/daemon/LockedHostDaemonControllerFixture.hpp"

namespace kestrand {
namespace {

using namespace std::chrono_literals;
using Code = LockedHostAccessError::Code;
using olvista::RetryDisposition;
using olvista::TerminationCode;

using LockedHostAgentOperationsTest = LockedHostDaemonControllerTest;

// A stream configuration that decodes; its width of 1920 is checked after forwarding, while the
// bare "{}" below is the case that fails to decode.
const std::string configurationJson =
    R"({"codec":"h264","width":1920,"height":1080,"framesPerSecond":60,"parameterSets":[],"displayIdentifier":"0"})";
// Converts text to the byte vector that submitStreamConfiguration takes, one byte per character
// and no terminator.
std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST_F(LockedHostAgentOperationsTest, MediaOnlyFromTheRegisteredAgentDuringAnAuthenticatedSession) {
    running();
    auto& service = services.latest();
    // Before any client has authenticated, even the registered agent's frame is refused, and as
    // daemonUnavailable rather than unauthorizedPeer.
    EXPECT_EQ(accessError(controller->submitVideoFrame({1, 2}, 5, true, agentIdentifier(1))),
              Code::daemonUnavailable);
    run(service.authenticate(fixtures::clientIdentifier(1)));
    // Once a session exists, an identifier that was never registered (9) is refused for both
    // frames and configurations.
    EXPECT_EQ(accessError(controller->submitVideoFrame({1, 2}, 5, true, agentIdentifier(9))),
              Code::unauthorizedPeer);
    EXPECT_EQ(
        accessError(controller->submitStreamConfiguration(bytes(configurationJson), agentIdentifier(9))),
        Code::unauthorizedPeer);
    run(controller->submitStreamConfiguration(bytes(configurationJson), agentIdentifier(1)));
    run(controller->submitVideoFrame({1, 2, 3}, 77, false, agentIdentifier(1)));
    ASSERT_EQ(service.sentConfigurations.size(), 1u);
    EXPECT_EQ(service.sentConfigurations[0].width, 1920);
    ASSERT_EQ(service.sentFrames.size(), 1u);
    EXPECT_EQ(service.sentFrames[0].presentationTimestamp, 77u);
    EXPECT_EQ(service.sentFrames[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
    // A JSON object lacking the configuration's fields surfaces as a DecodingError, not as an
    // access error.
    EXPECT_THROW(run(controller->submitStreamConfiguration(bytes("{}"), agentIdentifier(1))),
                 olvista::DecodingError);

    // After the registered agent's connection ends, its identifier is no longer recognised, so the
    // refusal changes to unauthorizedPeer.
    run(controller->agentConnectionDidEnd(agentIdentifier(1)));
    EXPECT_EQ(accessError(controller->submitVideoFrame({1}, 1, true, agentIdentifier(1))),
              Code::unauthorizedPeer);
}

TEST_F(LockedHostAgentOperationsTest, CaptureFailureEndsTheSessionAndStopsCapture) {
    auto agent = running();
    auto& service = services.latest();
    run(service.authenticate(fixtures::clientIdentifier(1)));
    // Stop requests are compared with this baseline because earlier setup may already have sent
    // some.
    const auto stopsBefore = agent->stopRequests;
    run(controller->reportCaptureFailure("the display went away", agentIdentifier(9)));
    EXPECT_FALSE(controller->lastError().has_value()) << "another agent's report is ignored";
    run(controller->reportCaptureFailure("the display went away", agentIdentifier(1)));
    // Only the registered agent's report counts: its reason is prefixed into lastError, and the
    // session closes as internalError with retry allowed.
    EXPECT_EQ(controller->lastError(), "Lock-screen capture failed: the display went away");
    ASSERT_EQ(service.closedSessions.size(), 1u);
    EXPECT_EQ(service.closedSessions[0],
              (olvista::Termination{TerminationCode::internalError, RetryDisposition::retry, std::nullopt,
                                    "lock-screen capture unavailable"}));
    EXPECT_EQ(agent->stopRequests, stopsBefore + 1);
    EXPECT_TRUE(service.isRunning) << "the service itself keeps running";
}

TEST_F(LockedHostAgentOperationsTest, CaptureStartCarriesThePresetsAndTheAgentsRefusal) {
    auto agent = running();
    auto& service = services.latest();
    // With answersStartCapture false the fake keeps the start request in pendingStarts, so the
    // test answers it by hand below.
    agent->answersStartCapture = false;
    bool authenticated = true;
    // Spawned rather than run so that authentication can stay suspended on the start request while
    // the test inspects it; the callback stores the outcome in authenticated.
    asio::co_spawn(
        context,
        service.authenticate(fixtures::clientIdentifier(1), olvista::control_message::VideoCodec::hevc),
        [&](std::exception_ptr, bool result) { authenticated = result; });
    fakes::drain(context);
    ASSERT_EQ(agent->startRequests.size(), 1u);
    const auto request = olvista::decodeJson<LockedCaptureRequest>(agent->startRequests[0]);
    EXPECT_EQ(request.codec, olvista::control_message::VideoCodec::hevc);
    EXPECT_EQ(request.frameRatePreset, controller->provision()->frameRatePreset);
    // Refusing with no reason fails the authentication, and lastError falls back to "unknown
    // error".
    agent->pendingStarts.front()(nullptr, false, std::nullopt);
    fakes::drain(context);
    EXPECT_FALSE(authenticated);
    EXPECT_EQ(controller->lastError(), "Lock-screen capture failed: unknown error");
}

TEST_F(LockedHostAgentOperationsTest, ConnectionErrorWhileCaptureStartWaitsFailsWithThatError) {
    auto agent = running();
    agent->answersStartCapture = false;
    const auto starting = start(controller->startAgentCapture(olvista::control_message::VideoCodec::h264));
    // Failing the pending call makes the waiting start finish with this same exception, which the
    // caller sees unchanged.
    agent->failPendingCalls(std::make_exception_ptr(std::runtime_error("connection interrupted")));
    fakes::drain(context);
    ASSERT_TRUE(starting->finished);
    try {
        std::rethrow_exception(starting->error);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "connection interrupted");
    }
}

TEST_F(LockedHostAgentOperationsTest, StopCaptureGivesUpAfterTwoSeconds) {
    auto agent = running();
    agent->answersStopCapture = false;
    const auto stopping = start(controller->stopAgentCapture());
    // The stop times out at two seconds: after 1999ms it is still waiting, and the last 1ms
    // completes it.
    manual.advance(1999ms);
    fakes::drain(context);
    EXPECT_FALSE(stopping->finished);
    manual.advance(1ms);
    fakes::drain(context);
    EXPECT_TRUE(stopping->finished);
    agent->pendingStops.front()();  // a late reply changes nothing
    fakes::drain(context);
}

TEST_F(LockedHostAgentOperationsTest, ASecondAgentTakesOverAndTheFirstIsInvalidated) {
    auto first = running();
    // Registering a second identifier invalidates the first connection and makes the newcomer the
    // agent endpoint.
    auto second = registerAgent(agentIdentifier(2));
    EXPECT_TRUE(first->invalidated);
    EXPECT_EQ(controller->agentEndpointIdentifier(), agentIdentifier(2));
    // The end of the replaced agent's connection is ignored: the second agent stays, and the one
    // service keeps running.
    run(controller->agentConnectionDidEnd(agentIdentifier(1)));
    EXPECT_EQ(controller->agentConnection(), second);
    EXPECT_EQ(services.made.size(), 1u);
    EXPECT_TRUE(services.latest().isRunning);
}

TEST_F(LockedHostAgentOperationsTest, StartCaptureWithoutAgentOrProvisionIsUnavailable) {
    // The fresh fixture has neither provision nor agent; after provisioning without an agent the
    // refusal stays loginWindowAgentUnavailable.
    EXPECT_EQ(accessError(controller->startAgentCapture(olvista::control_message::VideoCodec::h264)),
              Code::loginWindowAgentUnavailable);
    provision();
    EXPECT_EQ(accessError(controller->startAgentCapture(olvista::control_message::VideoCodec::h264)),
              Code::loginWindowAgentUnavailable);
}

}  // namespace
}  // namespace kestrand
