/*
 * Unit tests of the locked-host QUIC network service, run over fakes: the fixture builds the
 * service with a fake control gate, a manual clock, a factory that hands out a fresh fake QUIC
 * service for each start attempt, and an interface-monitor factory whose report callback the tests
 * call directly. The controller's handlers only record what happens into `events`, `failures` and
 * counters, and some can be told to hold, throw or run extra work mid-call. Tests advance
 * everything through `run` and `advance`, which drain the io context. A service must be started
 * before admission is accepted, and TearDown releases every parked fake before stopping the
 * service.
 */
#include <gtest/gtest.h>

#include "kestrand/locked-session/LockedHostQUICNetworkService.hpp"
#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "shared/LockedHostAccessError.hpp"
#include "tests/kestrand/locked-session/SessionTestSupport.hpp"

namespace kestrand::testing {
namespace {

using Service = LockedHostQUICNetworkService;
using State = LockedHostClientSession::State;
using Case = State::Case;
using namespace std::chrono_literals;

// Gate whose generation starts at 7, the default generation of the fixture's transports. Each
// `invalidateAll` bumps it by one, so a test can count invalidations; one stop of a running
// service takes it from 7 to 8.
struct FakeGate final : LockedHostSessionControlGate {
    std::uint64_t value = 7;
    bool reservation = false;
    std::uint64_t generation() const override { return value; }
    bool hasReservation() const override { return reservation; }
    std::uint64_t invalidateAll() override { return ++value; }
};

// A QUIC service whose start the test can hold, fail or let pass.
struct FakeQUICService final : LockedHostQUICServing {
    // `log` is a reference to the fixture's log, so all fakes, including replacements made by
    // restarts, write into one ordered record.
    explicit FakeQUICService(std::vector<std::string>& log, Callbacks callbacks)
        : log(log), callbacks(std::move(callbacks)) {}
    std::vector<std::string>& log;
    Callbacks callbacks;
    bool running = false;
    bool advertises = false;
    bool parkStart = false;
    std::optional<std::string> failStart;
    // Made only when `parkStart` is set. The test or TearDown resumes it to let the held start go
    // on.
    std::shared_ptr<platform::Waiter<void>> parkedStart;
    int revocations = 0;

    // "start" is logged before any parking, so it shows even for a start that is still held. The
    // configured failure is thrown only after the wait, and `running` is set only when neither
    // holds it back.
    asio::awaitable<void> start() override {
        log.push_back("start");
        if (parkStart) {
            parkedStart = platform::Waiter<void>::make();
            co_await parkedStart->wait();
        }
        if (failStart) {
            throw std::runtime_error(*failStart);
        }
        running = true;
    }
    asio::awaitable<void> stop() override {
        log.push_back("stop");
        running = false;
        co_return;
    }
    void setAdvertisesService(bool value) override { advertises = value; }
    void updateAdvertisement() override { log.push_back(advertises ? "advertise" : "withdraw"); }
    void renewIdentityIfNeeded() override { log.push_back("renew"); }
    // A port is reported only while running, so a fake that failed or stopped has no direct port.
    std::optional<std::uint16_t> directPort() const override {
        return running ? std::optional<std::uint16_t>(4433) : std::nullopt;
    }
    bool hasSessionService() const override { return true; }
    // Counts and logs each call but ignores the client set and the termination.
    asio::awaitable<void> revoke(std::set<std::string>, olvista::Termination) override {
        ++revocations;
        log.push_back("revoke");
        co_return;
    }
};

// Two fixed connection identifiers: `connection()` is the one `admit` uses, and any other `n`
// gives a second identifier for checking that traffic from a different connection is refused.
olvista::UUID connection(int n = 1) {
    return *olvista::UUID::parse(n == 1 ? "6F9619FF-8B86-D011-B42D-00C04FC964FF"
                                        : "0E984725-C51C-4BF4-9960-E1C80E27ABA0");
}

struct ServiceFixture : ::testing::Test {
    asio::io_context io;
    fakes::ManualClock manualClock{1'000'000'000};
    FakeSessionSide side;
    // Shared with the service, so tests can read `value` to see how often the service invalidated
    // the gate.
    std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
    std::shared_ptr<HostCredentialCache> credentials;
    std::vector<std::string> log;
    std::vector<std::shared_ptr<FakeQUICService>> services;
    std::optional<std::string> failNextStarts;
    int failuresLeft = 0;
    bool parkNextStart = false;
    std::vector<std::string> failures;
    std::vector<std::string> events;  // the controller's view
    int sessionsEnded = 0;
    int staleReports = 0;
    // When set, `onAuthenticated` awaits it, which lets a test act (close, stop, route a message
    // or hold) while the controller's activation call is still running.
    std::optional<std::function<asio::awaitable<void>()>> duringAuthenticated;
    std::optional<std::string> authenticatedFails;
    bool sessionEndedFails = false;
    // Handed out by the monitor factory; the service calls it when it cancels the monitor, which
    // shows up in `events`.
    std::function<void()> cancelMonitor = [this] { events.push_back("monitor cancelled"); };
    // The report callback the service passed to the monitor factory; tests call it with sets of
    // interface names.
    std::function<void(std::set<std::string>)> monitorReport;
    std::shared_ptr<Service> service;

    // Stops whatever a test left running, so no task stays parked on the clock or a fake.
    void TearDown() override {
        // The park set is cleared first so that released work does not park again, then each
        // parked step is released until none remain.
        side.park.clear();
        while (!side.parked.empty()) {
            side.release();
        }
        for (auto& fake : services) {
            // Held fake starts are resumed so their coroutines finish before the service is
            // stopped.
            if (fake->parkedStart && fake->parkedStart->isPending()) {
                fake->parkedStart->resume();
            }
        }
        fakes::drain(io);
        if (service) {
            // Cleared so that the stop's session end does not run a test's held or reentrant
            // controller step again.
            duringAuthenticated.reset();
            run(service->stop(false, std::nullopt));
            // Three seconds of the clock carry any close handshake timers in the stop past their
            // end.
            advance(3s);
        }
        for (auto& fake : services) {
            // Dropping the callbacks means no fake can call back into the service once the test is
            // over.
            fake->callbacks = {};
        }
        fakes::drain(io);
    }

    std::shared_ptr<Service> makeService(bool quic = true, bool peerToPeerOnly = false) {
        HostCredentialCache::Secrets secrets;
        // Two paired clients with 32-byte secrets; any other client identifier, such as
        // "client-9", has no secret and is refused.
        secrets.emplace("client-1", platform::SecureBytes(std::vector<std::uint8_t>(32, 1)));
        secrets.emplace("client-2", platform::SecureBytes(std::vector<std::uint8_t>(32, 2)));
        credentials = std::make_shared<HostCredentialCache>("host-1", secrets);
        LockedHostNetworkService::Configuration configuration;
        configuration.provision.hostIdentifier = "host-1";
        configuration.provision.quicTransportIsEnabled = quic;
        configuration.provision.peerToPeerOnly = peerToPeerOnly;
        configuration.credentialCache = credentials;
        auto& h = configuration.handlers;
        // Records the client, then runs the optional mid-call work, and only after that throws the
        // configured failure, so a failure follows any held step.
        h.onAuthenticated = [this](olvista::control_message::VideoCodec,
                                   std::string client) -> asio::awaitable<void> {
            events.push_back("authenticated " + client);
            if (duringAuthenticated) {
                auto op = (*duringAuthenticated)();
                co_await std::move(op);
            }
            if (authenticatedFails) {
                throw std::runtime_error(*authenticatedFails);
            }
        };
        h.onSessionEnded = [this]() -> asio::awaitable<void> {
            ++sessionsEnded;
            events.push_back("ended");
            if (sessionEndedFails) {
                // Thrown after the count and the event are recorded, so a test sees the end
                // reported even when this step fails.
                throw LockedHostAccessError(LockedHostAccessError::Code::loginWindowAgentUnavailable);
            }
            co_return;
        };
        h.onInput = [this](olvista::InputEvent) { events.push_back("input"); };
        h.onInputReset = [this] { events.push_back("reset"); };
        h.onRequestKeyframe = [this] { events.push_back("keyframe"); };
        h.onFailure = [this](std::string message) { failures.push_back(std::move(message)); };
        h.onPeerToPeerViolation = [this](olvista::Termination) { events.push_back("violation"); };
        h.onPeerToPeerRestrictionStale = [this] { ++staleReports; };
        // Each call of the QUIC factory makes a new fake, so `services.size()` counts start
        // attempts. Every fake made while `failuresLeft` is above zero uses up one failure, and
        // `parkNextStart` is cleared by the exchange, so only the next fake is held.
        Service::Dependencies dependencies{
            io.get_executor(), manualClock.clock(), gate,
            [this](LockedHostQUICServing::Callbacks callbacks) {
                auto fake = std::make_shared<FakeQUICService>(log, std::move(callbacks));
                if (failuresLeft > 0) {
                    --failuresLeft;
                    fake->failStart = "listener failed";
                }
                fake->parkStart = std::exchange(parkNextStart, false);
                services.push_back(fake);
                return fake;
            },
            [this](std::string label, std::function<void(std::set<std::string>)> report) {
                events.push_back("monitor " + label);
                monitorReport = std::move(report);
                return cancelMonitor;
            }};
        return Service::make(std::move(configuration), std::move(dependencies));
    }

    // Starts the body and drains the context, so on return the body has either finished or is
    // parked on a fake or on the clock; the returned handle tells which and carries any error.
    Started run(asio::awaitable<void> body) {
        auto started = start(io, std::move(body));
        fakes::drain(io);
        return started;
    }
    // Moves the manual clock and then drains, so timers that fell due in the step run before the
    // test checks anything.
    void advance(std::chrono::nanoseconds step) {
        manualClock.advance(step);
        fakes::drain(io);
    }
    void startRunning(bool peerToPeerOnly = false) {
        service = makeService(true, peerToPeerOnly);
        run(service->start());
        ASSERT_TRUE(service->isListening());
    }
    // The generation defaults to 7, the gate's starting value; passing 6 gives a transport from an
    // earlier generation.
    AuthenticatedQUICSessionTransport transport(std::string client = "client-1", std::string host = "host-1",
                                                std::uint64_t generation = 7) {
        return makeTransport(side, capabilities({}, std::nullopt, std::move(client), std::move(host)), false,
                             false, generation);
    }
    // Always uses the first connection identifier, so later routing must use `connection()` to
    // reach this session.
    Started admit(AuthenticatedQUICSessionTransport t) {
        return run(service->acceptAuthenticatedQUICSession(connection(), std::move(t)));
    }
    // Admits a client whose activation stays in the controller's call until its task is cancelled.
    platform::Task<void> admitWhileTheControllerHoldsTheActivation() {
        // The waiter is never resumed: the activation stays inside `onAuthenticated` until the
        // returned task is cancelled.
        auto held = platform::Waiter<void>::make();
        duringAuthenticated = [held]() -> asio::awaitable<void> { co_await held->wait(); };
        auto admitting = platform::Task<void>::start(
            io, service->acceptAuthenticatedQUICSession(connection(), transport()));
        fakes::drain(io);
        return admitting;
    }
    // The QUIC session ends under a held activation, which cancels the task that runs it.
    void endTheQUICSessionUnder(const platform::Task<void>& admitting) {
        // The transport's authority is marked lost before the task is cancelled, as it is when the
        // QUIC session itself ends.
        side.authority->store(false);
        admitting.cancel();
        fakes::drain(io);
    }
};

// ---- start, stop and the QUIC service's back-off ----

TEST_F(ServiceFixture, StartIsIdempotentAndStartsOnlyWhatTheProvisionAsks) {
    // With QUIC disabled in the provision, start makes no QUIC service and no interface monitor.
    service = makeService(false, false);
    run(service->start());
    EXPECT_TRUE(services.empty());
    EXPECT_TRUE(events.empty());
    // A peer-to-peer-only provision also starts the interface monitor; the second start adds
    // neither a service nor a monitor, and the log shows the advertisement set before the listener
    // starts.
    startRunning(true);
    run(service->start());
    EXPECT_EQ(services.size(), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{std::string("monitor ") + Service::interfaceMonitorLabel}));
    EXPECT_EQ(log, (std::vector<std::string>{"advertise", "start"}));
}

TEST_F(ServiceFixture, FailedStartsBackOffAndASuccessResetsTheDelay) {
    // Six failing fakes, then a seventh that succeeds.
    failuresLeft = 6;
    service = makeService();
    run(service->start());
    // The delay doubles from half a second and is capped at 8 s: 500 ms, 1 s, 2 s, 4 s, 8 s, 8 s.
    const std::vector<std::chrono::milliseconds> delays{500ms, 1s, 2s, 4s, 8s, 8s};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(services.size(), i + 1);
        EXPECT_FALSE(service->quicService());
        // One millisecond short of the delay no new attempt is made; the last millisecond brings
        // exactly one.
        advance(delays[i] - 1ms);
        EXPECT_EQ(services.size(), i + 1);
        advance(1ms);
    }
    EXPECT_EQ(services.size(), 7u);
    EXPECT_TRUE(service->isListening());
    // A successful start resets the recovery attempt count, and each failed start was reported
    // once, six in all.
    EXPECT_EQ(service->quicRecoveryAttempt(), 0);
    EXPECT_EQ(failures.size(), 6u);
    // A later failure of the running service starts again at half a second.
    services.back()->callbacks.onFailure("lost");
    fakes::drain(io);
    advance(500ms);
    EXPECT_EQ(services.size(), 8u);
}

TEST_F(ServiceFixture, StaleFailuresAndFailuresAfterStopChangeNothing) {
    startRunning();
    // The first fake is kept so that its callbacks can be fired after a restart has replaced it.
    auto first = services[0];
    first->callbacks.onFailure("lost");
    fakes::drain(io);
    advance(500ms);
    ASSERT_EQ(services.size(), 2u);
    // A failure from the replaced fake is stale: it is not reported and triggers no restart.
    first->callbacks.onFailure("late");
    fakes::drain(io);
    EXPECT_EQ(failures, (std::vector<std::string>{"lost"}));
    EXPECT_TRUE(service->isListening());
    run(service->stop(true, std::nullopt));
    // Once stopped, even the current fake's failure is ignored.
    services[1]->callbacks.onFailure("after stop");
    fakes::drain(io);
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(ServiceFixture, StopCancelsAPendingRestart) {
    startRunning();
    services[0]->callbacks.onFailure("lost");
    fakes::drain(io);
    EXPECT_TRUE(service->hasPendingRecovery());
    run(service->stop(false, std::nullopt));
    // Ten seconds is past the longest back-off delay, so a restart that had survived the stop
    // would have made a second fake.
    advance(10s);
    EXPECT_EQ(services.size(), 1u);
    // Stopping a service that had run tells the controller of the end once, even though no client
    // was admitted.
    EXPECT_EQ(sessionsEnded, 1);
}

TEST_F(ServiceFixture, StopDuringAnInFlightStartLeavesNothingRunning) {
    parkNextStart = true;
    service = makeService();
    auto starting = run(service->start());
    ASSERT_EQ(services.size(), 1u);
    // The stop completes while the first start is still held on its fake.
    auto stopping = run(service->stop(true, std::nullopt));
    EXPECT_TRUE(stopping.done());
    // When the held start goes on, the service stops that fake straight away, so nothing is left
    // running or listening.
    services[0]->parkedStart->resume();
    fakes::drain(io);
    EXPECT_TRUE(starting.done());
    EXPECT_FALSE(services[0]->running);
    EXPECT_EQ(log.back(), "stop");
    EXPECT_FALSE(service->isListening());
}

TEST_F(ServiceFixture, StopOfAServiceThatNeverRanReportsNothing) {
    service = makeService();
    // A service that never ran reports no end and makes no other change the test can see.
    run(service->stop(true, std::nullopt));
    EXPECT_EQ(sessionsEnded, 0);
    startRunning(true);
    run(service->stop(true, std::nullopt));
    EXPECT_EQ(sessionsEnded, 1);
    // The stop invalidated the gate once, 7 to 8, and cancelled the interface monitor.
    EXPECT_EQ(gate->value, 8u);
    EXPECT_EQ(events.back(), "ended");
    EXPECT_NE(std::find(events.begin(), events.end(), "monitor cancelled"), events.end());
}

TEST_F(ServiceFixture, APeerToPeerRestrictionGoesStaleOnceUntilTheNextSnapshot) {
    startRunning(true);
    struct Step {
        std::optional<std::vector<std::string>> snapshot;
        std::optional<std::set<std::string>> wifi;
        int staleAfter;
    };
    // Each step is an optional port-service snapshot of covered interfaces, an optional Wi-Fi
    // report from the monitor, and the stale count expected afterwards. Reading the table: no
    // report before any snapshot; names such as awdl0, llw0 and p2p-wlan0-0 are never uncovered;
    // the first uncovered name (en2) gives one report, a further one (en3) gives none until a new
    // snapshot arrives; after the narrowed snapshot en0, en3, en2 is uncovered again and the count
    // reaches 2.
    const std::vector<Step> steps{
        {std::nullopt, std::set<std::string>{"en0"}, 0},            // no snapshot yet
        {std::vector<std::string>{"en0", "en1"}, std::nullopt, 0},  // en0 covered
        {std::nullopt, std::set<std::string>{"awdl0", "llw0", "p2p-wlan0-0", "en1"}, 0},
        {std::nullopt, std::set<std::string>{"awdl0", "en2"}, 1},  // en2 uncovered
        {std::nullopt, std::set<std::string>{"en3"}, 1},           // reported once
        {std::vector<std::string>{"en0", "en2", "en3"}, std::nullopt, 1},
        {std::vector<std::string>{"en0", "en3"}, std::nullopt, 1},  // narrowed to en0, en3: covers en3
        {std::nullopt, std::set<std::string>{"en2"}, 2},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].snapshot) {
            services[0]->callbacks.onPeerToPeerOnlySnapshot(*steps[i].snapshot);
        }
        if (steps[i].wifi) {
            monitorReport(*steps[i].wifi);
            fakes::drain(io);
        }
        EXPECT_EQ(staleReports, steps[i].staleAfter);
    }
}

// ---- admission and activation ----

TEST_F(ServiceFixture, AdmissionRefusalsInOrder) {
    service = makeService();
    // Before start every admission is refused as cancelled.
    auto notRunning = admit(transport());
    EXPECT_EQ(notRunning.errorAs<QUICInteractiveConnectionError>()->code,
              QUICInteractiveConnectionError::Code::cancelled);
    run(service->start());
    struct Row {
        const char* name;
        AuthenticatedQUICSessionTransport transport;
        bool cancelled;
    };
    // A separate session side whose authority is already lost, so only the authority check fails
    // for that row.
    FakeSessionSide lost;
    lost.authority->store(false);
    // Wrong host, unknown client and an earlier gate generation are refused as cancelled, while a
    // lost authority is refused with a transport stale-generation error, and none of them takes
    // the slot.
    std::vector<Row> rows{
        {"other host", transport("client-1", "host-2"), true},
        {"unknown client", transport("client-9"), true},
        {"other gate generation", transport("client-1", "host-1", 6), true},
        {"authority", makeTransport(lost, capabilities(), false, false), false},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto refused = admit(row.transport);
        if (row.cancelled) {
            ASSERT_TRUE(refused.errorAs<QUICInteractiveConnectionError>());
            EXPECT_EQ(refused.errorAs<QUICInteractiveConnectionError>()->code,
                      QUICInteractiveConnectionError::Code::cancelled);
        } else {
            EXPECT_EQ(refused.errorAs<QUICApplicationTransportError>()->code, TransportCode::staleGeneration);
        }
        EXPECT_FALSE(service->hasSession());
    }
    auto admitted = admit(transport());
    EXPECT_FALSE(admitted.failed());
    // With the slot held, a second paired client is refused as cancelled and the first session
    // stays.
    auto second = admit(transport("client-2"));
    EXPECT_EQ(second.errorAs<QUICInteractiveConnectionError>()->code,
              QUICInteractiveConnectionError::Code::cancelled);
    EXPECT_TRUE(service->hasAuthenticatedSession());
}

TEST_F(ServiceFixture, AnAuthenticatedClientStopsTheAdvertisementAndReachesTheController) {
    startRunning();
    log.clear();
    auto admitted = admit(transport());
    EXPECT_FALSE(admitted.failed());
    EXPECT_EQ(events, (std::vector<std::string>{"authenticated client-1"}));
    // Admission withdraws the advertisement and nothing else reaches the QUIC fake.
    EXPECT_EQ(log, (std::vector<std::string>{"withdraw"}));
    run(service->routeControl(connection(), {input(key(true))}));
    fakes::drain(io);
    EXPECT_EQ(events.back(), "input");
    // Control routed from a connection other than the session's is refused as stale.
    auto other = run(service->routeControl(connection(2), {input(key(true))}));
    EXPECT_EQ(other.errorAs<QUICApplicationTransportError>()->code, TransportCode::staleGeneration);
    run(service->routeClose(connection()));
    fakes::drain(io);
    EXPECT_FALSE(service->hasSession());
    EXPECT_EQ(service->sessionState(), State::disconnected(Service::quicClosedReason));
    EXPECT_EQ(sessionsEnded, 1);
    // When the session closes, the service advertises again and then renews its identity, in that
    // order.
    EXPECT_EQ(log.back(), "renew");
    EXPECT_NE(std::find(log.begin(), log.end(), "advertise"), log.end());
}

TEST_F(ServiceFixture, RevocationBetweenAdmissionAndActivationClosesWithPairingRevoked) {
    startRunning();
    // Holds the admitted session at "media.start", so the revocation lands after admission but
    // before activation.
    side.park.insert("media.start");
    auto admitted = admit(makeTransport(side, capabilities(), true, false));
    ASSERT_EQ(side.parked.size(), 1u);
    // Emptying the cache revokes client-1's pairing while the session is held.
    credentials->replaceSecrets({});
    side.release();
    fakes::drain(io);
    // The admission stands while the session closes, so that the close reaches the client.
    EXPECT_TRUE(admitted.done());
    EXPECT_FALSE(admitted.failed());
    // The controller may not have been told of the client, and the single close sent asks the
    // client to pair again.
    EXPECT_TRUE(events.empty() || events.front() != "authenticated client-1");
    ASSERT_TRUE(service->sessionState());
    EXPECT_TRUE(service->sessionState()->is(Case::closing));
    const auto close = sentOfAll(side, Kind::close);
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].payload<Kind::close>().termination.code, olvista::TerminationCode::pairingRequired);
}

TEST_F(ServiceFixture, ADisconnectDuringOnAuthenticatedEndsTwiceAndFreesTheSlotOnce) {
    startRunning();
    // The session is closed from inside the controller's activation call.
    duringAuthenticated = [this]() -> asio::awaitable<void> {
        auto op = service->routeClose(connection());
        co_await std::move(op);
    };
    auto admitted = admit(transport());
    fakes::drain(io);
    // The controller hears of the end twice, once from the close and once from the cut-short
    // activation, but the identity is renewed once and the slot is freed.
    EXPECT_EQ(sessionsEnded, 2);
    EXPECT_FALSE(service->hasSession());
    EXPECT_EQ(std::count(log.begin(), log.end(), "renew"), 1);
    // No focused input context change reaches a client that closed during activation.
    EXPECT_TRUE(sentOfAll(side, Kind::focusedInputContextChanged).empty());
}

TEST_F(ServiceFixture, StopDuringActivationClosesTheSessionAndLeavesTheSlotEmpty) {
    startRunning();
    duringAuthenticated = [this]() -> asio::awaitable<void> {
        auto op = service->stop(true, std::nullopt);
        co_await std::move(op);
    };
    auto admitted = admit(transport());
    // Two seconds let the close handshake time out, since the fake client never acknowledges.
    advance(2s);
    EXPECT_FALSE(service->hasSession());
    EXPECT_FALSE(service->sessionState());
    EXPECT_FALSE(service->isRunning());
    const auto close = sentOfAll(side, Kind::close);
    ASSERT_EQ(close.size(), 1u);
    // A stop during activation closes with intent suspend and asks the client to retry later, and
    // the service ends stopped with no session state.
    EXPECT_EQ(close[0].payload<Kind::close>().intent, olvista::CloseIntent::suspend);
    EXPECT_EQ(close[0].payload<Kind::close>().termination.retryDisposition, olvista::RetryDisposition::retry);
}

TEST_F(ServiceFixture, AClientCloseDuringActivationEndsTheSessionAfterTheAcknowledgment) {
    startRunning();
    duringAuthenticated = [this]() -> asio::awaitable<void> {
        olvista::ControlMessage::Close close{
            3,
            olvista::CloseIntent::endSession,
            {olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, std::nullopt,
             std::nullopt}};
        // Failures of the routed close are turned into test failures, since the controller
        // handler's own throw would change the test's path.
        try {
            auto op =
                service->routeControl(connection(), {olvista::ControlMessage::make<Kind::close>(close)});
            co_await std::move(op);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    };
    // Holds the close acknowledgment, so the session is still closing when admission returns.
    side.park.insert("send closeAck");
    auto admitted = admit(transport());
    // The session is still closing when the controller's call returns: it keeps the slot until it
    // has ended, and the controller hears of the end once.
    EXPECT_TRUE(service->hasSession());
    EXPECT_EQ(sessionsEnded, 0);
    // Once the acknowledgment goes out, the session ends with the peer's reason, the slot is
    // freed, the controller is told once and the transport's cancel runs once.
    side.release();
    fakes::drain(io);
    EXPECT_FALSE(service->hasSession());
    EXPECT_EQ(service->sessionState(), State::disconnected(LockedHostClientSession::peerClosedReason));
    EXPECT_EQ(sentOfAll(side, Kind::closeAck).size(), 1u);
    EXPECT_EQ(sessionsEnded, 1);
    EXPECT_EQ(side.cancels, 1);
}

TEST_F(ServiceFixture, AFailedOnAuthenticatedIsReportedAndClosesTheSession) {
    startRunning();
    authenticatedFails = "agent refused capture";
    admit(transport());
    // The controller's own message is reported as the failure, while the client's close carries
    // internal error with the capture-unavailable text.
    EXPECT_EQ(failures, (std::vector<std::string>{"agent refused capture"}));
    const auto close = sentOfAll(side, Kind::close);
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].payload<Kind::close>().termination.code, olvista::TerminationCode::internalError);
    EXPECT_EQ(close[0].payload<Kind::close>().termination.diagnostic, Service::captureUnavailableText);
}

TEST_F(ServiceFixture, TheSlotIsFreedEvenWhenTheControllersEndOfSessionFails) {
    startRunning();
    // The controller's end step throws on this end.
    sessionEndedFails = true;
    admit(transport());
    ASSERT_TRUE(service->hasAuthenticatedSession());
    run(service->routeClose(connection()));
    EXPECT_EQ(sessionsEnded, 1);
    // The slot is freed although the end step failed.
    EXPECT_FALSE(service->hasSession());
    sessionEndedFails = false;
    // The next admission reuses the same fake side, so its authority is set true again first.
    side.authority->store(true);
    EXPECT_FALSE(admit(transport()).failed());
    EXPECT_TRUE(service->hasAuthenticatedSession());
}

// A client that goes away while the agent starts capturing: the QUIC session's end cancels the
// task that runs the activation, and the controller's call ends with that cancellation.
TEST_F(ServiceFixture, AnActivationCutShortByTheSessionsEndReportsNoFailure) {
    startRunning();
    auto admitting = admitWhileTheControllerHoldsTheActivation();
    ASSERT_EQ(events, (std::vector<std::string>{"authenticated client-1"}));
    endTheQUICSessionUnder(admitting);
    EXPECT_TRUE(admitting.isFinished());
    // On this road no failure is reported and no close is sent; the cancellation is not treated as
    // an error.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(sentOfAll(side, Kind::close).empty());
    // The QUIC service reports the end; the session's own end tells the controller and frees the slot.
    run(service->routeClose(connection()));
    EXPECT_EQ(sessionsEnded, 1);
    EXPECT_FALSE(service->hasSession());
}

// The same end in the other order: the session has reported its end while the controller's call
// was still running, so the activation's own end is the last step and frees the slot.
TEST_F(ServiceFixture, AnActivationCutShortAfterTheSessionsEndFreesTheSlot) {
    startRunning();
    auto admitting = admitWhileTheControllerHoldsTheActivation();
    ASSERT_EQ(events, (std::vector<std::string>{"authenticated client-1"}));
    // Here the end is reported while the activation is still held, so the controller hears of it
    // then and the state already reads QUIC closed.
    run(service->routeClose(connection()));
    EXPECT_EQ(sessionsEnded, 1);
    EXPECT_EQ(service->sessionState(), State::disconnected(Service::quicClosedReason));
    // Cancelling the held activation afterwards frees the slot without telling the controller
    // again or renewing a second time.
    endTheQUICSessionUnder(admitting);
    EXPECT_TRUE(admitting.isFinished());
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_FALSE(service->hasSession());
    EXPECT_EQ(sessionsEnded, 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "renew"), 1);
    // Set back so the same fake side can carry a new admission, which proves the slot is free.
    side.authority->store(true);
    EXPECT_FALSE(admit(transport()).failed());
    EXPECT_TRUE(service->hasAuthenticatedSession());
}

TEST_F(ServiceFixture, RevocationWithAndWithoutTheConnectedClient) {
    startRunning();
    // An empty set of clients reaches neither the QUIC service nor the session.
    run(service->revokeClients({}));
    EXPECT_EQ(services[0]->revocations, 0);
    admit(transport());
    // Revoking a client that is not connected forwards the revocation and drops that client's
    // secret, but leaves the session in place.
    run(service->revokeClients({"client-2"}));
    EXPECT_EQ(services[0]->revocations, 1);
    EXPECT_FALSE(credentials->secret("client-2"));
    EXPECT_TRUE(service->hasAuthenticatedSession());
    // Revoking the connected client sends one close and waits for its handshake, which only the 2
    // s time-out ends here, since the fake client never acknowledges.
    auto revoking = run(service->revokeClients({"client-1"}));
    EXPECT_FALSE(revoking.done());  // waits for the close handshake
    EXPECT_EQ(sentOfAll(side, Kind::close).size(), 1u);
    advance(2s);
    EXPECT_TRUE(revoking.done());
    EXPECT_EQ(services[0]->revocations, 2);
    EXPECT_EQ(service->sessionState(), State::disconnected(Service::pairingRevokedText));
}

TEST_F(ServiceFixture, AgentMediaIsRefusedUnlessAClientIsAuthenticated) {
    startRunning();
    // Before any client is authenticated, media from the agent is refused as daemon unavailable.
    auto frame = run(service->submitVideoFrame({1, 2, 3}, 5, true));
    EXPECT_EQ(frame.errorAs<LockedHostAccessError>()->code, LockedHostAccessError::Code::daemonUnavailable);
    admit(transport());
    auto sent = run(service->submitVideoFrame({1, 2, 3}, 5, true));
    // No media connection on this session: the transport refuses the frame.
    EXPECT_EQ(sent.errorAs<QUICApplicationTransportError>()->code, TransportCode::unsupportedMessage);
    // A stream configuration is refused too on this session; only the failure is checked.
    auto config = run(service->submitStreamConfiguration({'{'}));
    EXPECT_TRUE(config.failed());
}

}  // namespace
}  // namespace kestrand::testing
