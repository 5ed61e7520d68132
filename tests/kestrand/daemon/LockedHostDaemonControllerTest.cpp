/*
 * Tests LockedHostDaemonController through the fixture. They cover when a network service is made
 * and stopped as the provision, the agent and the user session change, and how sessions end and
 * with which retry disposition. They also check how the sleep assertion follows the provision, and
 * how callbacks from a replaced service, late relock answers and shutdown are handled. Each test
 * drives the controller's coroutines on the fixture's io_context and then reads the fakes; every
 * service made is appended to `services.made` in creation order.
 */
#include "tests/kestrand/daemon/LockedHostDaemonControllerFixture.hpp"

namespace kestrand {
namespace {

using namespace std::chrono_literals;
using Code = LockedHostAccessError::Code;
using olvista::RetryDisposition;
using olvista::TerminationCode;

// The user session starts active, so a provision and an agent alone make no service and hold no
// assertion. Only deactivating the session starts one running service and takes the assertion.
TEST_F(LockedHostDaemonControllerTest, StartsWithAnActiveUserSessionSoNothingRuns) {
    EXPECT_TRUE(controller->isAquaSessionActive());
    provision();
    registerAgent();
    EXPECT_TRUE(services.made.empty());
    EXPECT_FALSE(controller->sleepAssertion().isActive());
    run(controller->setAquaSessionActive(false, owner));
    ASSERT_EQ(services.made.size(), 1u);
    EXPECT_TRUE(services.latest().isRunning);
    EXPECT_TRUE(controller->sleepAssertion().isActive());
}

// Table-driven. The assertion is held as soon as the provision applies, before any agent, and only
// when shouldListen and preventsSystemSleep are both true. A network service appears only after an
// agent registers and only when shouldListen is true.
TEST_F(LockedHostDaemonControllerTest, SleepAssertionFollowsTheProvisionNotTheAgent) {
    struct Case {
        std::string name;
        bool shouldListen;
        bool preventsSystemSleep;
        bool held;
    };
    for (const auto& [name, shouldListen, preventsSystemSleep, held] :
         {Case{"offered", true, true, true}, Case{"not preventing sleep", true, false, false},
          Case{"not listening", false, true, false}}) {
        // SetUp replaces the controller but not the fakes, which is why `services.made` is cleared
        // at the end of each case.
        SetUp();
        run(controller->setAquaSessionActive(false, owner));
        auto provision = fixtures::provision(key);
        provision.shouldListen = shouldListen;
        provision.preventsSystemSleep = preventsSystemSleep;
        run(controller->applyProvision(std::move(provision), owner));
        EXPECT_EQ(controller->sleepAssertion().isActive(), held) << name << " before the agent";
        EXPECT_TRUE(services.made.empty()) << name;
        registerAgent();
        EXPECT_EQ(controller->sleepAssertion().isActive(), held) << name;
        EXPECT_EQ(controller->networkService() != nullptr, shouldListen) << name;
        services.made.clear();
    }
}

// Losing the agent closes the session as suspended with doNotRetry and clears the active
// connection. It keeps a last-connection record stamped 30 s after the authentication, and the
// service stays stopped until a different agent registers.
TEST_F(LockedHostDaemonControllerTest, LosingTheAgentEndsTheSessionWithoutRetry) {
    running();
    auto& service = services.latest();
    EXPECT_TRUE(run(service.authenticate(fixtures::clientIdentifier(1))));
    nowSeconds += 30;
    run(controller->agentConnectionDidEnd(agentIdentifier(1)));
    ASSERT_EQ(service.closedSessions.size(), 1u);
    EXPECT_EQ(service.closedSessions[0],
              (olvista::Termination{TerminationCode::suspended, RetryDisposition::doNotRetry, std::nullopt,
                                    "locked host service stopped"}));
    EXPECT_EQ(controller->networkService(), nullptr);
    EXPECT_FALSE(controller->activeConnection().has_value());
    ASSERT_TRUE(controller->lastConnection().has_value());
    // The provision fixture gives client 1 this name.
    EXPECT_EQ(controller->lastConnection()->clientName, "Phone 1");
    EXPECT_EQ(controller->lastConnection()->disconnectedAt, olvista::Date{nowSeconds});
    EXPECT_EQ(services.made.size(), 1u) << "stays stopped until an agent registers";
    registerAgent(agentIdentifier(2));
    EXPECT_EQ(services.made.size(), 2u);
}

// Reactivating the user session closes the session with retry, drops the assertion and keeps the
// last connection. Deactivating it again clears that record and makes a second, running service.
TEST_F(LockedHostDaemonControllerTest, UserSessionReportsStopWithRetryAndRestart) {
    running();
    auto& first = services.latest();
    run(first.authenticate(fixtures::clientIdentifier(2)));
    run(controller->setAquaSessionActive(true, owner));
    ASSERT_EQ(first.closedSessions.size(), 1u);
    EXPECT_EQ(first.closedSessions[0].retryDisposition, RetryDisposition::retry);
    EXPECT_FALSE(controller->sleepAssertion().isActive());
    EXPECT_TRUE(controller->lastConnection().has_value());
    run(controller->setAquaSessionActive(false, owner));
    EXPECT_FALSE(controller->lastConnection().has_value());
    EXPECT_EQ(services.made.size(), 2u);
    EXPECT_TRUE(services.latest().isRunning);
}

// A peer-to-peer violation closes the session with the violation's own termination, stores the
// fixed error text, stops the service, drops the assertion and is reported by status.
TEST_F(LockedHostDaemonControllerTest, PeerToPeerViolationKeepsEverythingOffUntilTheUserSessionCycles) {
    running();
    auto& service = services.latest();
    run(service.authenticate(fixtures::clientIdentifier(1)));
    const olvista::Termination violation{TerminationCode::normal, RetryDisposition::doNotRetry, std::nullopt,
                                         "This Mac only accepts peer-to-peer Wi-Fi on this network."};
    // The handler is called as the service would call it; the drain lets the work the controller
    // spawned finish.
    service.handlers().onPeerToPeerViolation(violation);
    fakes::drain(context);
    ASSERT_EQ(service.closedSessions.size(), 1u);
    EXPECT_EQ(service.closedSessions[0], violation);
    EXPECT_EQ(controller->lastError(), LockedHostDaemonController::peerToPeerViolationText);
    EXPECT_EQ(controller->networkService(), nullptr);
    EXPECT_FALSE(controller->sleepAssertion().isActive());
    EXPECT_EQ(status().stoppedByPeerToPeerViolation, true);

    run(controller->setAquaSessionActive(false, owner));  // unchanged: only reconciles
    EXPECT_EQ(controller->networkService(), nullptr);
    // Only a full active-then-inactive cycle of the user session clears the violation flag and
    // lets a service and the assertion return.
    run(controller->setAquaSessionActive(true, owner));
    run(controller->setAquaSessionActive(false, owner));
    EXPECT_FALSE(controller->stoppedByPeerToPeerViolation());
    EXPECT_NE(controller->networkService(), nullptr);
    EXPECT_TRUE(controller->sleepAssertion().isActive());
}

// After agent 1 ends and agent 2 gets a new service, every handler of the first service is
// ignored. There is no error, nothing is forwarded to the new agent, no violation flag is set and
// the service generation does not change.
TEST_F(LockedHostDaemonControllerTest, CallbacksOfAStoppedServiceChangeNothing) {
    running();
    auto stale = services.made.back();
    run(controller->agentConnectionDidEnd(agentIdentifier(1)));
    auto agent = registerAgent(agentIdentifier(2));
    ASSERT_EQ(services.made.size(), 2u);
    const auto generation = controller->networkServiceGeneration();

    stale->handlers().onFailure("late failure");
    stale->handlers().onInput(olvista::InputEvent::MouseMove{1, 1, {}});
    stale->handlers().onInputReset();
    stale->handlers().onRequestKeyframe();
    stale->handlers().onPeerToPeerViolation(olvista::Termination{});
    stale->handlers().onPeerToPeerRestrictionStale();
    run(stale->handlers().onSessionEnded());
    fakes::drain(context);
    EXPECT_FALSE(controller->lastError().has_value());
    EXPECT_TRUE(agent->inputs.empty());
    EXPECT_EQ(agent->inputResets + agent->keyframeRequests + agent->stopRequests, 0);
    EXPECT_FALSE(controller->stoppedByPeerToPeerViolation());
    EXPECT_EQ(controller->networkServiceGeneration(), generation);
    EXPECT_TRUE(services.latest().isRunning);

    // Authentication through the stale service ends in a cancellation error and creates no active
    // connection.
    try {
        run(stale->handlers().onAuthenticated(olvista::control_message::VideoCodec::h264,
                                              fixtures::clientIdentifier(1)));
        FAIL() << "a stale service authenticated";
    } catch (const std::system_error& error) {
        EXPECT_TRUE(olvista::isCancellation(error));
    }
    EXPECT_FALSE(controller->activeConnection().has_value());
}

// The agent leaves its capture start pending, so the session is stopped while the authentication
// waits; answering afterwards must still yield false.
TEST_F(LockedHostDaemonControllerTest, ServiceStoppedDuringCaptureStartFailsTheAuthentication) {
    auto agent = running();
    agent->answersStartCapture = false;
    auto& service = services.latest();
    // Starts true, so if the handler never runs the final expectation fails.
    bool authenticated = true;
    asio::co_spawn(context, service.authenticate(fixtures::clientIdentifier(1)),
                   [&](std::exception_ptr, bool result) { authenticated = result; });
    fakes::drain(context);
    ASSERT_EQ(agent->pendingStarts.size(), 1u);
    // Uses `start` because the stop may stay waiting until the pending capture start is answered;
    // `finished` is checked after the answer.
    const auto stopped = start(controller->setAquaSessionActive(true, owner));
    // Completes the stored capture-start callback after the service has gone, then drops it.
    agent->pendingStarts.front()(nullptr, true, std::nullopt);
    agent->pendingStarts.clear();
    fakes::drain(context);
    EXPECT_TRUE(stopped->finished);
    EXPECT_FALSE(authenticated) << "the capture started for a service that is gone";
}

// A stopped service may be released, handlers and all, while its client's capture start waits.
TEST_F(LockedHostDaemonControllerTest, CaptureStartOutlivesTheHandlerOfAStoppedService) {
    auto agent = running();
    agent->answersStartCapture = false;
    // A heap copy of the handler, so destroying it below shows that the running authentication no
    // longer depends on the handler object.
    auto onAuthenticated = std::make_unique<decltype(LockedHostNetworkService::Handlers::onAuthenticated)>(
        services.latest().handlers().onAuthenticated);
    const auto authentication =
        start((*onAuthenticated)(olvista::control_message::VideoCodec::h264, fixtures::clientIdentifier(1)));
    ASSERT_EQ(agent->pendingStarts.size(), 1u);
    // Destroys the handler copy and every made service while the capture start still waits.
    onAuthenticated.reset();
    services.made.clear();
    run(controller->setAquaSessionActive(true, owner));
    agent->pendingStarts.front()(nullptr, true, std::nullopt);
    agent->pendingStarts.clear();
    fakes::drain(context);
    ASSERT_TRUE(authentication->finished);
    ASSERT_TRUE(authentication->error) << "the capture started for a service that is gone";
    try {
        std::rethrow_exception(authentication->error);
    } catch (const std::system_error& error) {
        EXPECT_TRUE(olvista::isCancellation(error));
    } catch (...) {
        ADD_FAILURE() << "the capture start of a stopped service did not end as cancelled";
    }
}

// A relock answer that arrives after the 500 ms limit has already ended a status read leaves
// detectedPhysicalInput false. An answer within a later read sets it.
TEST_F(LockedHostDaemonControllerTest, LateRelockAnswerIsIgnored) {
    auto agent = running();
    // Without a canned answer the agent keeps each relock question pending until answerRelock is
    // called.
    agent->relockAnswer.reset();
    run(services.latest().authenticate(fixtures::clientIdentifier(1)));
    const auto reading =
        start([this]() -> asio::awaitable<void> { (void)co_await controller->status(owner); }());
    ASSERT_EQ(agent->pendingRelocks.size(), 1u);
    manual.advance(500ms);
    fakes::drain(context);
    EXPECT_TRUE(reading->finished);
    agent->answerRelock(true);
    fakes::drain(context);
    EXPECT_FALSE(controller->activeConnection()->detectedPhysicalInput);

    const auto second =
        start([this]() -> asio::awaitable<void> { (void)co_await controller->status(owner); }());
    agent->answerRelock(true);
    fakes::drain(context);
    EXPECT_TRUE(second->finished);
    EXPECT_TRUE(controller->activeConnection()->detectedPhysicalInput);
}

// A client identifier that the provision does not name is shown as 'Paired Device', with
// authenticatedAt taken from the date callback.
TEST_F(LockedHostDaemonControllerTest, UnknownClientIsAPairedDevice) {
    running();
    run(services.latest().authenticate(fixtures::clientIdentifier(40)));
    EXPECT_EQ(controller->activeConnection()->clientName, "Paired Device");
    EXPECT_EQ(controller->activeConnection()->authenticatedAt, olvista::Date{nowSeconds});
}

// Calling stopNetworkService when no service exists must not trigger a reconcile that makes one;
// the count of made services is compared before and after.
TEST_F(LockedHostDaemonControllerTest, StopWithoutAServiceDoesNotReconcile) {
    provision();
    registerAgent();
    controller->reconcileSleepAssertion();
    console.setUser(owner);
    // Make the run rule hold behind the controller's back: a reconcile would start a service.
    run(controller->setAquaSessionActive(false, owner));
    run(controller->agentConnectionDidEnd(agentIdentifier(1)));
    const auto made = services.made.size();
    run(controller->stopNetworkService(false, std::nullopt));
    EXPECT_EQ(services.made.size(), made);
}

// The program's stop ends the session as a deactivation does, releases the assertion, leaves no
// timer behind once the agent has answered, and nothing that comes later starts a service again.
TEST_F(LockedHostDaemonControllerTest, ShutDownStopsTheServiceForGood) {
    auto agent = running();
    auto& service = services.latest();
    run(service.authenticate(fixtures::clientIdentifier(1)));
    // The later zero count of pending sleeps shows that no time limit the shutdown set is left on
    // the manual clock.
    run(controller->shutDown());
    ASSERT_EQ(service.closedSessions.size(), 1u);
    EXPECT_EQ(service.closedSessions[0],
              (olvista::Termination{TerminationCode::suspended, RetryDisposition::doNotRetry, std::nullopt,
                                    "locked host service stopped"}));
    EXPECT_FALSE(service.isRunning);
    EXPECT_EQ(controller->networkService(), nullptr);
    EXPECT_FALSE(controller->sleepAssertion().isActive());
    EXPECT_GE(agent->stopRequests, 1);
    EXPECT_FALSE(controller->activeConnection().has_value());
    EXPECT_EQ(manual.pendingSleeps(), 0u) << "a time limit outlived the answer it waited for";

    // A new agent, a session cycle and a new provision would each start a service before shutdown;
    // afterwards none does, and the assertion stays off.
    registerAgent(agentIdentifier(2));
    run(controller->setAquaSessionActive(true, owner));
    run(controller->setAquaSessionActive(false, owner));
    provision(3);
    EXPECT_EQ(services.made.size(), 1u);
    EXPECT_FALSE(controller->sleepAssertion().isActive());
}

// The report mirrors the running state; helperExecutableModificationDate is the 123.5 given to the
// controller in SetUp.
TEST_F(LockedHostDaemonControllerTest, StatusReportsTheState) {
    running();
    run(services.latest().authenticate(fixtures::clientIdentifier(1)));
    const auto report = status();
    EXPECT_TRUE(report.isProvisioned);
    EXPECT_FALSE(report.isAquaSessionActive);
    EXPECT_TRUE(report.isLoginWindowAgentConnected);
    EXPECT_TRUE(report.isListening);
    EXPECT_TRUE(report.hasAuthenticatedClient);
    EXPECT_EQ(report.activeConnection->clientIdentifier, fixtures::clientIdentifier(1));
    EXPECT_EQ(report.helperExecutableModificationDate, olvista::Date{123.5});
    EXPECT_EQ(report.stoppedByPeerToPeerViolation, false);
}

// Handlers forward straight to the agent: one encoded input that decodes back to the same key
// event, one input reset and one keyframe request.
TEST_F(LockedHostDaemonControllerTest, InputRelayAndOneWayRequestsReachTheAgent) {
    auto agent = running();
    auto& handlers = services.latest().handlers();
    handlers.onInput(olvista::InputEvent::Key{4, true, {}, std::nullopt});
    handlers.onInputReset();
    handlers.onRequestKeyframe();
    ASSERT_EQ(agent->inputs.size(), 1u);
    EXPECT_EQ(olvista::decodeJson<olvista::InputEvent>(agent->inputs[0]),
              olvista::InputEvent(olvista::InputEvent::Key{4, true, {}, std::nullopt}));
    EXPECT_EQ(agent->inputResets, 1);
    EXPECT_EQ(agent->keyframeRequests, 1);
}

}  // namespace
}  // namespace kestrand
