#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "kestrand/locked-session/LockedHostClientSession.hpp"
#include "tests/kestrand/locked-session/SessionTestSupport.hpp"

namespace kestrand::testing {
namespace {

using Session = LockedHostClientSession;
using State = Session::State;
using Case = State::Case;
using namespace std::chrono_literals;

struct SessionFixture : ::testing::Test {
    asio::io_context io;
    fakes::ManualClock manualClock{1'000'000'000};
    FakeSessionSide side;
    std::vector<State> states;
    std::vector<State> toldInFull;  // reports whose owner handler ran to its end
    std::vector<olvista::InputEvent> inputs;
    std::vector<std::string> owner;  // inputs and resets in the order the owner saw them
    int resets = 0;
    int keyframes = 0;
    std::set<Case> parkStates;
    std::deque<std::shared_ptr<platform::Waiter<void>>> parkedStates;
    std::shared_ptr<Session> session;

    // Ends whatever a test left running, so no task stays parked on the clock or a fake.
    void TearDown() override {
        side.park.clear();
        parkStates.clear();
        while (!side.parked.empty()) {
            side.release();
        }
        while (!parkedStates.empty()) {
            parkedStates.front()->resume();
            parkedStates.pop_front();
        }
        fakes::drain(io);
        if (session) {
            run(session->disconnect("test over"));
        }
        fakes::drain(io);
    }

    std::shared_ptr<Session> makeSession(AuthenticatedQUICSessionTransport transport) {
        Session::Callbacks callbacks;
        callbacks.onStateChange = [this](State state) -> asio::awaitable<void> {
            states.push_back(state);
            if (parkStates.contains(state.kind)) {
                auto waiter = platform::Waiter<void>::make();
                parkedStates.push_back(waiter);
                co_await waiter->wait();
            }
            toldInFull.push_back(state);
        };
        callbacks.onInputEvent = [this](olvista::InputEvent event) {
            owner.push_back(event.type() == olvista::InputEvent::Type::mouseMove ? "move" : "event");
            inputs.push_back(std::move(event));
        };
        callbacks.onInputReset = [this] {
            owner.push_back("reset");
            ++resets;
        };
        callbacks.onRequestKeyframe = [this] { ++keyframes; };
        return Session::make(io.get_executor(), std::move(transport), manualClock.clock(),
                             std::move(callbacks));
    }

    void startAuthenticated(std::vector<std::string> features = {}, bool withMedia = false) {
        if (session) {
            run(session->disconnect("replaced"));
            side.authority->store(true);  // the next session is a new QUIC session
        }
        session = makeSession(makeTransport(side, capabilities(std::move(features)), withMedia, false));
        auto started = run(session->startQUIC());
        ASSERT_TRUE(started.done());
        ASSERT_FALSE(started.failed());
        ASSERT_TRUE(session->state().is(Case::authenticated));
    }

    Started run(asio::awaitable<void> body) {
        auto started = start(io, std::move(body));
        fakes::drain(io);
        return started;
    }
    Started receive(olvista::ControlMessage message) {
        return run(
            session->receiveAuthenticatedQUICControl({std::move(message)}, session->connectionGeneration()));
    }
    void advance(std::chrono::nanoseconds step) {
        manualClock.advance(step);
        fakes::drain(io);
    }
    // Advances in small steps so that every timer fires at its own time.
    void advanceStepwise(std::chrono::nanoseconds total, std::chrono::nanoseconds step = 100ms) {
        for (std::chrono::nanoseconds passed{0}; passed < total; passed += step) {
            advance(step);
        }
    }
    std::vector<std::string> sentKinds() const {
        std::vector<std::string> kinds;
        for (const auto& list : side.sent) {
            for (const auto& m : list) {
                kinds.emplace_back(olvista::rawValue(m.kind()));
            }
        }
        return kinds;
    }
    std::vector<olvista::ControlMessage> sentOf(Kind kind) const {
        std::vector<olvista::ControlMessage> found;
        for (const auto& list : side.sent) {
            for (const auto& m : list) {
                if (m.kind() == kind) {
                    found.push_back(m);
                }
            }
        }
        return found;
    }
};

// ---- start and lifecycle ----

TEST_F(SessionFixture, StartReachesAuthenticatedAndASecondStartIsRefused) {
    startAuthenticated({}, true);
    EXPECT_EQ(states, (std::vector<State>{State::authenticated()}));
    EXPECT_EQ(session->connectionGeneration(), 7u);
    EXPECT_EQ(session->authenticatedClientIdentifier(), "client-1");
    EXPECT_EQ(side.log.front(), "media.start");
    auto again = run(session->startQUIC());
    EXPECT_EQ(again.errorAs<QUICApplicationTransportError>()->code, TransportCode::invalidConfiguration);
    EXPECT_EQ(states.size(), 1u);
}

TEST_F(SessionFixture, StartRefusesAudioAClientRoleAndLostAuthority) {
    struct Row {
        const char* name;
        AuthenticatedQUICSessionTransport transport;
        TransportCode expected;
    };
    FakeSessionSide lost;
    lost.authority->store(false);
    auto lostTransport = makeTransport(lost, capabilities(), false, false);
    std::vector<Row> rows{
        {"audio",
         makeTransport(side, capabilities({}, olvista::SystemAudioCodec::linearPCMInt16), true, false),
         TransportCode::invalidConfiguration},
        {"client role",
         makeTransport(side, capabilities(), true, false, 7, olvista::QUICStreamOpener::client),
         TransportCode::invalidConfiguration},
        {"authority", lostTransport, TransportCode::staleGeneration},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto candidate = makeSession(row.transport);
        auto started = run(candidate->startQUIC());
        EXPECT_EQ(started.errorAs<QUICApplicationTransportError>()->code, row.expected);
        EXPECT_TRUE(candidate->state().is(Case::connecting));
    }
    EXPECT_TRUE(states.empty());
}

TEST_F(SessionFixture, ADisconnectWhileTheOwnerHearsOfAuthenticationEndsTheStartStale) {
    parkStates.insert(Case::authenticated);
    session = makeSession(makeTransport(side, capabilities(), false, false));
    auto started = run(session->startQUIC());
    ASSERT_EQ(parkedStates.size(), 1u);
    auto disconnecting = run(session->disconnect("gone"));
    EXPECT_TRUE(disconnecting.done());
    parkedStates.front()->resume();
    fakes::drain(io);
    EXPECT_EQ(started.errorAs<QUICApplicationTransportError>()->code, TransportCode::staleGeneration);
    EXPECT_EQ(manualClock.pendingSleeps(), 0u);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(side.cancels, 1);
}

TEST_F(SessionFixture, DisconnectHappensOnceAndResumesEveryWaiter) {
    startAuthenticated();
    side.park.insert("send close");
    auto first = run(session->closeAndWait(
        {olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, std::nullopt, std::nullopt},
        olvista::CloseIntent::endSession, "bye"));
    auto second = run(session->closeAndWait(
        {olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, std::nullopt, std::nullopt},
        olvista::CloseIntent::endSession, "other"));
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());
    run(session->disconnect("QUIC session closed"));
    run(session->disconnect("again"));
    EXPECT_TRUE(first.done() && second.done());
    EXPECT_EQ(session->state(), State::disconnected("QUIC session closed"));
    EXPECT_EQ(
        std::count_if(states.begin(), states.end(), [](const State& s) { return s.is(Case::disconnected); }),
        1);
    EXPECT_EQ(resets, 1);
}

TEST_F(SessionFixture, InboundChecksLeaveTheSessionAsItWas) {
    startAuthenticated({}, true);
    auto stale = run(session->receiveAuthenticatedQUICControl({ping()}, 6));
    EXPECT_EQ(stale.errorAs<QUICApplicationTransportError>()->code, TransportCode::staleGeneration);
    side.park.insert("media.receive");
    auto first = receive(ping());
    auto second = receive(ping());
    EXPECT_EQ(second.errorAs<QUICApplicationTransportError>()->code, TransportCode::concurrentReceive);
    side.release();
    fakes::drain(io);
    EXPECT_TRUE(first.done() && !first.failed());
    EXPECT_TRUE(session->state().is(Case::authenticated));
}

TEST_F(SessionFixture, AnUnexpectedKindDisconnectsWithQUICControlFailed) {
    startAuthenticated();
    auto hello = receive(olvista::ControlMessage::make<Kind::authenticationResponse>({}));
    EXPECT_TRUE(hello.failed());
    EXPECT_EQ(session->state(), State::disconnected(Session::controlFailedReason));
}

TEST_F(SessionFixture, SecureInputContextOnlyWhenTheClientSelectedIt) {
    startAuthenticated();
    run(session->sendSecureFocusedInputContext());
    EXPECT_TRUE(side.sent.empty());
    startAuthenticated({"focused-input-context"});
    run(session->sendSecureFocusedInputContext());
    const auto sent = sentOf(Kind::focusedInputContextChanged);
    ASSERT_EQ(sent.size(), 1u);
    const auto& context = sent[0].payload<Kind::focusedInputContextChanged>();
    EXPECT_TRUE(context.isEditable && context.isSecure);
}

// ---- ends begun inside the task that the end cancels ----

// The owner is told of the end, and closers resumed, even when the task that ended the session is
// cancelled while the owner is still being told (as the session connection cancels the callback
// that delivered the client's last message).
TEST_F(SessionFixture, TheEndIsToldInFullWhenTheDeliveringTaskIsCancelled) {
    startAuthenticated();
    run(session->close("done here"));
    auto closer = run(session->closeAndWait(
        {olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, std::nullopt, std::nullopt},
        olvista::CloseIntent::endSession, "also done"));
    parkStates.insert(Case::disconnected);
    auto delivery = platform::Task<void>::start(
        io, session->receiveAuthenticatedQUICControl({olvista::ControlMessage::make<Kind::closeAck>({1})},
                                                     session->connectionGeneration()));
    fakes::drain(io);
    ASSERT_EQ(parkedStates.size(), 1u);
    delivery.cancel();
    fakes::drain(io);
    EXPECT_FALSE(delivery.isFinished()) << "the delivering task waits until the owner was told";
    parkedStates.front()->resume();
    parkedStates.pop_front();
    fakes::drain(io);
    EXPECT_EQ(toldInFull.back(), State::disconnected("done here"));
    EXPECT_TRUE(closer.done());
    EXPECT_TRUE(delivery.isFinished());
}

TEST_F(SessionFixture, AnExhaustedProbeIdentifierEndsTheSessionAndTellsTheOwnerInFull) {
    startAuthenticated();
    session->setNextLivenessProbeIdentifier(std::numeric_limits<std::uint64_t>::max());
    parkStates.insert(Case::disconnected);
    advanceStepwise(3100ms);  // the first tick that would probe
    EXPECT_EQ(session->state(), State::disconnected(Session::livenessExhaustedReason));
    EXPECT_TRUE(sentOf(Kind::ping).empty());
    ASSERT_EQ(parkedStates.size(), 1u) << "the owner was not told";
    parkedStates.front()->resume();
    parkedStates.pop_front();
    fakes::drain(io);
    EXPECT_EQ(toldInFull.back(), State::disconnected(Session::livenessExhaustedReason));
    EXPECT_EQ(manualClock.pendingSleeps(), 0u);
}

// ---- messages that cross the host's close ----

TEST_F(SessionFixture, WhatTheClientSentBeforeItReadTheHostsCloseIsDroppedAndTheCloseStands) {
    startAuthenticated();
    run(session->close("done here"));
    ASSERT_EQ(session->state(), State::closing(1));
    EXPECT_EQ(side.closings, 1);
    const auto resetsAtClose = resets;
    struct Row {
        const char* name;
        olvista::ControlMessage message;
    };
    const std::vector<Row> rows{
        {"ping", ping(4)},
        {"pong", pong(1)},
        {"keep-warm", olvista::ControlMessage::make<Kind::keepWarm>()},
        {"keyframe request", olvista::ControlMessage::make<Kind::requestKeyframe>()},
        {"pointer move", input(move(30))},
        {"key press", input(key(true))},
        {"button release", input(button(false))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto received = receive(row.message);
        EXPECT_FALSE(received.failed());
        EXPECT_EQ(session->state(), State::closing(1));
    }
    olvista::ControlMessage::ClipboardRequest request{};
    request.requestIdentifier = "r1";
    auto refused = run(session->handleWireMessage(
        olvista::WireMessage(olvista::ControlMessage::make<Kind::clipboardRequest>(request))));
    EXPECT_FALSE(refused.failed());
    // Nothing is answered while closing, and only the release reaches the agent.
    EXPECT_EQ(sentKinds(), std::vector<std::string>{"close"});
    EXPECT_EQ(keyframes, 0);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].type(), olvista::InputEvent::Type::mouseButton);
    EXPECT_EQ(resets, resetsAtClose);
    receive(olvista::ControlMessage::make<Kind::closeAck>({1}));
    EXPECT_EQ(session->state(), State::disconnected("done here"));

    // A kind that no client sends at all still ends a closing session.
    startAuthenticated();
    run(session->close("done here"));
    auto hello = receive(olvista::ControlMessage::make<Kind::authenticationResponse>({}));
    EXPECT_TRUE(hello.failed());
    EXPECT_EQ(session->state(), State::disconnected(Session::controlFailedReason));
}

// ---- inbound dispositions ----

TEST(LockedHostClientSessionDispositionTest, EveryKindHasItsLockedHostMeaning) {
    using C = Session::InboundControlDisposition::Case;
    std::map<C, int> counts;
    for (Kind kind : olvista::allControlMessageKinds()) {
        (void)kind;
    }
    const std::map<C, std::vector<Kind>> samples{
        {C::ignored, {Kind::setHDRVideo, Kind::lockHost, Kind::clipboardTransfer, Kind::dragTransfer}},
        {C::unexpected,
         {Kind::hello, Kind::streamConfiguration, Kind::operationRejected, Kind::scrollStateChanged}},
    };
    for (const auto& [expected, kinds] : samples) {
        for (Kind kind : kinds) {
            SCOPED_TRACE(std::string(olvista::rawValue(kind)));
            // Payloads do not matter for these cases; any message of the kind will do.
            std::optional<olvista::ControlMessage> message;
            switch (kind) {
                case Kind::setHDRVideo:
                    message = olvista::ControlMessage::make<Kind::setHDRVideo>(true);
                    break;
                case Kind::lockHost:
                    message = olvista::ControlMessage::make<Kind::lockHost>();
                    break;
                case Kind::clipboardTransfer:
                    message = olvista::ControlMessage::make<Kind::clipboardTransfer>({});
                    break;
                case Kind::dragTransfer:
                    message = olvista::ControlMessage::make<Kind::dragTransfer>({});
                    break;
                case Kind::hello:
                    message = olvista::ControlMessage::make<Kind::hello>({});
                    break;
                case Kind::streamConfiguration:
                    message = olvista::ControlMessage::make<Kind::streamConfiguration>({});
                    break;
                case Kind::operationRejected:
                    message = olvista::ControlMessage::make<Kind::operationRejected>({});
                    break;
                default:
                    message = olvista::ControlMessage::make<Kind::scrollStateChanged>({});
                    break;
            }
            EXPECT_EQ(Session::disposition(*message).kind, expected);
        }
    }
    olvista::ControlMessage::ClipboardRequest request{};
    request.requestIdentifier = "r1";
    EXPECT_EQ(Session::disposition(olvista::ControlMessage::make<Kind::clipboardRequest>(request)),
              (Session::InboundControlDisposition{C::unsupported, "clipboardRequest", "r1"}));
    const auto uuid = *olvista::UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
    EXPECT_EQ(Session::disposition(olvista::ControlMessage::make<Kind::endTransientCursorInteraction>(uuid)),
              (Session::InboundControlDisposition{C::unsupported, "endTransientCursorInteraction",
                                                  "0e984725-c51c-4bf4-9960-e1c80e27aba0"}));
}

TEST_F(SessionFixture, AFeatureRequestIsRejectedAndTheSessionStays) {
    startAuthenticated();
    olvista::ControlMessage::ClipboardRequest request{};
    request.requestIdentifier = "r1";
    // The transport refuses a plain clipboard request, so the dispatch is driven directly.
    run(session->handleWireMessage(
        olvista::WireMessage(olvista::ControlMessage::make<Kind::clipboardRequest>(request))));
    const auto rejected = sentOf(Kind::operationRejected);
    ASSERT_EQ(rejected.size(), 1u);
    const auto& payload = rejected[0].payload<Kind::operationRejected>();
    EXPECT_EQ(payload.requestIdentifier, "r1");
    EXPECT_EQ(payload.operation, "clipboardRequest");
    EXPECT_EQ(payload.diagnostic, Session::unsupportedDiagnostic);
    EXPECT_TRUE(session->state().is(Case::authenticated));
    auto video = run(session->handleWireMessage(olvista::WireMessage(olvista::VideoFramePayload{})));
    EXPECT_EQ(video.errorAs<Session::SessionError>()->code,
              Session::SessionError::Code::unexpectedWireMessage);
}

// ---- sends ----

TEST_F(SessionFixture, SendLimitsLeaveRoomForCriticalMessages) {
    startAuthenticated();
    side.park = {"send operationRejected", "send pong", "send ping"};
    olvista::ControlMessage::OperationRejected rejection{std::string("r"), "clipboardRequest", std::nullopt};
    const auto rejected = olvista::ControlMessage::make<Kind::operationRejected>(rejection);
    for (int i = 0; i < 13; ++i) {
        session->sendControl(rejected, Session::SendCompletionAction::none());
    }
    fakes::drain(io);
    EXPECT_EQ(session->sendsInFlight(), 12u);
    session->sendControl(pong(), Session::SendCompletionAction::none());
    fakes::drain(io);
    EXPECT_EQ(session->sendsInFlight(), 13u);
    for (int i = 0; i < 3; ++i) {
        session->sendControl(ping(), Session::SendCompletionAction::none());
    }
    fakes::drain(io);
    EXPECT_EQ(session->sendsInFlight(), 16u);
    EXPECT_EQ(resets, 0);
    session->sendControl(ping(), Session::SendCompletionAction::none());
    session->sendControl(ping(), Session::SendCompletionAction::none());
    fakes::drain(io);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(session->state(),
              State::disconnected("critical send failed: Locked-host outbound queue exceeded"));
    EXPECT_EQ(session->sendsInFlight(), 0u);
}

TEST_F(SessionFixture, AFailedTrackedSendDisconnectsWithItsDescription) {
    startAuthenticated();
    side.failSendWith = "path went away";
    session->sendControl(pong(), Session::SendCompletionAction::none());
    fakes::drain(io);
    EXPECT_EQ(session->state(), State::disconnected("path went away"));
}

TEST_F(SessionFixture, WhatSendAcceptsInEachState) {
    session = makeSession(makeTransport(side, capabilities(), true, false));
    auto connecting = run(session->send(olvista::WireMessage(ping())));
    EXPECT_EQ(connecting.errorAs<Session::SessionError>()->code,
              Session::SessionError::Code::connectionClosed);
    run(session->startQUIC());
    auto audio = run(session->send(olvista::WireMessage(olvista::AudioFramePayload{})));
    EXPECT_EQ(audio.errorAs<Session::SessionError>()->code,
              Session::SessionError::Code::unexpectedWireMessage);
    side.park.insert("send close");
    run(session->close("bye"));
    ASSERT_TRUE(session->state().is(Case::closing));
    olvista::VideoFramePayload keyframe;
    keyframe.isKeyframe = true;
    auto video = run(session->send(olvista::WireMessage(keyframe)));
    EXPECT_EQ(video.errorAs<Session::SessionError>()->code, Session::SessionError::Code::connectionClosed);
    // The session lets an input reset through while closing; the transport then applies the
    // direction rule, and only the client sends input resets.
    auto reset = run(session->send(olvista::WireMessage(olvista::ControlMessage::make<Kind::inputReset>())));
    EXPECT_EQ(reset.errorAs<QUICApplicationTransportError>()->code, TransportCode::invalidDirection);
}

// ---- pings, close handshake, liveness ----

TEST_F(SessionFixture, PingsAreAnsweredAtMostOnceASecond) {
    startAuthenticated();
    receive(ping(1));
    advance(500ms);
    receive(ping(2));
    advance(500ms);
    receive(ping(3));
    const auto pongs = sentOf(Kind::pong);
    ASSERT_EQ(pongs.size(), 2u);
    EXPECT_EQ(pongs[0].payload<Kind::pong>().identifier, 1u);
    EXPECT_EQ(pongs[1].payload<Kind::pong>().identifier, 3u);
}

TEST_F(SessionFixture, HostCloseEndsWithTheClientsAcknowledgment) {
    startAuthenticated();
    run(session->close("done here"));
    ASSERT_EQ(session->state(), State::closing(1));
    ASSERT_EQ(sentOf(Kind::close).size(), 1u);
    EXPECT_EQ(sentOf(Kind::close)[0].payload<Kind::close>().termination.diagnostic,
              Session::hostClosedDiagnostic);
    EXPECT_EQ(resets, 1);
    receive(olvista::ControlMessage::make<Kind::closeAck>({2}));
    EXPECT_TRUE(session->state().is(Case::closing));
    receive(olvista::ControlMessage::make<Kind::closeAck>({1}));
    EXPECT_EQ(session->state(), State::disconnected("done here"));
    EXPECT_EQ(resets, 1);
    run(session->close("again"));
    EXPECT_EQ(sentOf(Kind::close).size(), 1u);
}

TEST_F(SessionFixture, HostCloseWithoutAnAnswerEndsAtTheDeadline) {
    startAuthenticated();
    run(session->close("done here"));
    advance(1900ms);
    EXPECT_TRUE(session->state().is(Case::closing));
    advance(100ms);
    EXPECT_EQ(session->state(), State::disconnected("done here"));
}

TEST_F(SessionFixture, ClientCloseEndsOnceTheAcknowledgmentIsSent) {
    startAuthenticated();
    side.park.insert("send closeAck");
    olvista::ControlMessage::Close close{9,
                                         olvista::CloseIntent::endSession,
                                         {olvista::TerminationCode::normal,
                                          olvista::RetryDisposition::doNotRetry, std::nullopt, std::nullopt}};
    receive(olvista::ControlMessage::make<Kind::close>(close));
    EXPECT_EQ(session->state(), State::closing(9));
    EXPECT_EQ(resets, 1);
    receive(olvista::ControlMessage::make<Kind::close>(close));
    EXPECT_EQ(sentOf(Kind::closeAck).size(), 1u);
    side.release();
    fakes::drain(io);
    EXPECT_EQ(session->state(), State::disconnected(Session::peerClosedReason));
}

TEST_F(SessionFixture, SimultaneousClosesEndWithTheClientsAcknowledgmentOfOurs) {
    startAuthenticated();
    run(session->close("host leaving"));
    olvista::ControlMessage::Close close{5,
                                         olvista::CloseIntent::endSession,
                                         {olvista::TerminationCode::normal,
                                          olvista::RetryDisposition::doNotRetry, std::nullopt, std::nullopt}};
    receive(olvista::ControlMessage::make<Kind::close>(close));
    EXPECT_EQ(sentOf(Kind::closeAck).size(), 1u);
    EXPECT_EQ(session->state(), State::closing(1));
    receive(olvista::ControlMessage::make<Kind::closeAck>({1}));
    EXPECT_EQ(session->state(), State::disconnected("host leaving"));
}

TEST_F(SessionFixture, ASilentClientIsProbedThenClosedForLiveness) {
    startAuthenticated();
    advanceStepwise(2900ms);
    EXPECT_TRUE(sentOf(Kind::ping).empty());
    advanceStepwise(200ms);
    EXPECT_EQ(sentOf(Kind::ping).size(), 1u);
    advanceStepwise(3s);
    EXPECT_EQ(sentOf(Kind::ping).size(), 4u);
    advanceStepwise(8800ms);  // 14.9 s of silence
    EXPECT_TRUE(session->state().is(Case::authenticated));
    advanceStepwise(200ms);
    ASSERT_TRUE(session->state().is(Case::closing));
    const auto close = sentOf(Kind::close);
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].payload<Kind::close>().termination.code, olvista::TerminationCode::livenessTimeout);
    const auto pingsAtClose = sentOf(Kind::ping).size();
    advanceStepwise(1800ms);  // the close began at 15 s
    EXPECT_TRUE(session->state().is(Case::closing)) << session->state().reason;
    EXPECT_EQ(sentOf(Kind::ping).size(), pingsAtClose);
    advanceStepwise(200ms);
    EXPECT_EQ(session->state(), State::disconnected(Session::livenessTimedOutText));
    EXPECT_EQ(manualClock.pendingSleeps(), 0u);
}

TEST_F(SessionFixture, APongStartsTheSilenceAgain) {
    startAuthenticated();
    advanceStepwise(3100ms);
    ASSERT_EQ(sentOf(Kind::ping).size(), 1u);
    receive(pong(1));
    advanceStepwise(3800ms);  // the first tick 3 s after the pong is the one at 4 s
    EXPECT_EQ(sentOf(Kind::ping).size(), 1u);
    advanceStepwise(200ms);
    EXPECT_EQ(sentOf(Kind::ping).size(), 2u);
}

// ---- input ----

TEST_F(SessionFixture, MovesCoalesceAndAPendingMoveGoesBeforeALaterClick) {
    startAuthenticated();
    // Handles every message in one turn, before any delivery task gets its turn.
    auto inOneTurn = [this](std::vector<olvista::InputEvent> events) {
        run([](std::shared_ptr<Session> s, std::vector<olvista::InputEvent> events) -> asio::awaitable<void> {
            for (auto& event : events) {
                auto op = s->handleWireMessage(olvista::WireMessage(input(std::move(event))));
                co_await std::move(op);
            }
        }(session, std::move(events)));
    };
    inOneTurn({move(1), move(2), move(3)});
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0], move(3));

    inputs.clear();
    owner.clear();
    // The move reaches the owner before the press, not as a drag after it.
    inOneTurn({move(4), button(true), move(5)});
    EXPECT_EQ(owner, (std::vector<std::string>{"move", "event", "move"}));
    EXPECT_EQ(inputs, (std::vector<olvista::InputEvent>{move(4), button(true), move(5)}));
}

TEST_F(SessionFixture, RefusedEventsResetInputWithoutRefillingTheBucket) {
    startAuthenticated();
    for (int i = 0; i < 240; ++i) {
        receive(input(key(true)));
    }
    EXPECT_EQ(inputs.size(), 240u);
    receive(input(magnify()));
    receive(input(magnify()));
    EXPECT_EQ(resets, 1);  // the second has nothing new to release
    receive(olvista::ControlMessage::make<Kind::inputReset>());
    receive(input(key(true)));
    EXPECT_EQ(inputs.size(), 240u);
    receive(input(key(false)));  // a release always passes
    EXPECT_EQ(inputs.size(), 241u);
    EXPECT_EQ(owner.back(), "event");
}

TEST_F(SessionFixture, AClientAlternatingKeysAndRefusedEventsGetsNoMoreThanTheLimiterAllows) {
    startAuthenticated();
    for (int second = 0; second <= 60; ++second) {
        for (int i = 0; i < 240; ++i) {
            receive(input(key(true)));
        }
        receive(input(magnify()));
        receive(olvista::ControlMessage::make<Kind::inputReset>());
        receive(pong(0));
        manualClock.advance(1s);
        fakes::drain(io);
        ASSERT_TRUE(session->state().is(Case::authenticated));
    }
    // A full bucket, then 180 a second for the minute.
    EXPECT_LE(inputs.size(), 240u + 180u * 60u);
    EXPECT_GE(inputs.size(), 180u * 60u);
    // One reset per burst that delivered something, never one per refused event.
    EXPECT_LE(resets, 61);
}

}  // namespace
}  // namespace kestrand::testing
