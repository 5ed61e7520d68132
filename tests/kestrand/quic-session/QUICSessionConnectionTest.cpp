/*
 * Drives a QUIC session connection through a test harness that pairs it with a fake byte transport
 * and a client session, checking authentication, control traffic in both directions, lane choice,
 * authorization loss, caller cancellation, termination recording, channel creation and teardown
 * order. Each test builds its own SessionHarness, usually calls authenticate() or start(),
 * launches coroutines with Operation::start, and then calls settle() on the I/O context until the
 * expected sends, controls, closes or run code appear. The fake transport keeps each send pending
 * until completeSend() is called, so a test can inspect the bytes between hand-off and completion.
 * Table-driven tests build a fresh harness for every case, so no state carries over between cases.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-session/QUICSessionConnection.hpp"
#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "tests/kestrand/quic-session/SessionTestSupport.hpp"

namespace kestrand::testing {
namespace {

using Messages = std::vector<olvista::QUICControlMessage>;

// Builds an end-session close with identifier 1, carrying a pairing-required termination that asks
// for re-pairing. The tests below use it as a control that travels on the interactive stream
// rather than on a lane.
olvista::QUICControlMessage closeMessage() {
    olvista::ControlMessage::Close close{};
    close.identifier = 1;
    close.intent = olvista::CloseIntent::endSession;
    close.termination =
        olvista::Termination{olvista::TerminationCode::pairingRequired, olvista::RetryDisposition::rePair,
                             std::nullopt, std::string("pairing revoked")};
    return control(olvista::ControlMessage::make<olvista::ControlMessage::Kind::close>(close));
}

// Covers one whole session: authenticate, receive two pings, send a ping on the priority lane,
// then end the session by ending the client's input.
TEST(QUICSessionConnectionTest, AuthenticatesThenCarriesControlBothWaysAndClosesOnTheClientsEnd) {
    SessionHarness harness;
    harness.authenticate();
    ASSERT_TRUE(harness.clientSession.has_value());
    EXPECT_EQ(harness.authenticatedCount, 1);
    EXPECT_EQ(harness.authorizeCount, 1);
    EXPECT_TRUE(harness.session->deliversPriorityControl());
    ASSERT_TRUE(harness.session->capabilities().has_value());

    // Both pings arrive in one inbound chunk and must come out as two controls, in order.
    harness.fake->deliver(harness.fromClient({ping(1), ping(2)}));
    settle(harness.context);
    EXPECT_EQ(harness.controls, (Messages{ping(1), ping(2)}));

    auto sent = Operation::start(harness.context, [&] {
        Messages messages{keepWarm()};
        // The list is reassigned before it is sent, so only the ping with identifier 9 goes out
        // and the keepWarm value is discarded.
        messages = {control(olvista::ControlMessage::make<olvista::ControlMessage::Kind::ping>({9}))};
        return harness.session->send(std::move(messages));
    });
    // A ping goes to the priority lane once it exists.
    ASSERT_TRUE(harness.session->priorityConnection());
    // The send is only handed off at this point; settling lets it complete so that succeeded() can
    // be checked.
    settle(harness.context);
    EXPECT_TRUE(sent->succeeded());

    // An empty delivery with the end flag set ends the client's input. The test settles twice so
    // the read loop can see the end and the close handler can then run.
    harness.fake->deliver(Bytes{}, true);
    settle(harness.context);
    settle(harness.context);
    EXPECT_EQ(harness.runCode(), Code::closed);
    ASSERT_EQ(harness.closes.size(), 1u);
    EXPECT_EQ(harness.closes[0].code, Code::closed);
    // Ending the session cancels the parent exactly once, and no tracked callback outlives the
    // run.
    EXPECT_EQ(harness.cancelParentCount, 1);
    EXPECT_EQ(harness.session->trackedCallbackCount(), 0u);
}

// A ping alone would take the priority lane, but paired with a close the whole list goes out as
// one send on the interactive stream.
TEST(QUICSessionConnectionTest, InteractiveControlGoesOutOnTheInteractiveStream) {
    SessionHarness harness;
    harness.authenticate();
    // The write count is captured before sending, so the last check sees exactly one extra write
    // once the send completes.
    const auto written = harness.fake->written.size();
    auto sent = Operation::start(harness.context, [&] {
        return harness.session->send(
            Messages{control(olvista::ControlMessage::make<olvista::ControlMessage::Kind::ping>({1})),
                     closeMessage()});
    });
    // Rethrows the stored error so its message appears in the test output, instead of only an
    // unexplained succeeded() failure.
    if (sent->error) {
        try {
            std::rethrow_exception(sent->error);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // The fake has not completed this send yet. That is why the send can be counted and decoded
    // here while the operation is still pending.
    ASSERT_EQ(harness.fake->sends.size(), 1u) << "a list spanning two lanes uses the interactive stream";
    EXPECT_EQ(harness.decode(harness.fake->completeSend()).size(), 2u);
    settle(harness.context);
    EXPECT_TRUE(sent->succeeded());
    EXPECT_EQ(harness.fake->written.size(), written + 1);
}

TEST(QUICSessionConnectionTest, OwnerCanSendWhileItsAuthenticatedHandlerRuns) {
    SessionHarness harness;
    bool sentDuringHandler = false;
    // The handler returns a coroutine from an immediately invoked lambda that takes the session
    // and the flag pointer as parameters. Parameters are copied into the coroutine frame, so the
    // frame does not depend on lambda captures that end when the outer lambda returns.
    harness.duringAuthenticated =
        [&](std::shared_ptr<QUICSessionConnection> session) -> asio::awaitable<void> {
        return [](std::shared_ptr<QUICSessionConnection> s, bool* flag) -> asio::awaitable<void> {
            Messages messages{closeMessage()};
            co_await s->send(std::move(messages));
            *flag = true;
        }(session, &sentDuringHandler);
    };
    harness.start();
    // Reporting ready lets the host begin its handshake. The client's opening bytes become the
    // first data queued for the host.
    harness.fake->report(SessionByteTransport::State::Kind::ready);
    settle(harness.context);
    harness.toHost = InteractiveHarness::flatten(harness.client->start());
    // Runs the handshake by hand for at most 32 rounds. Each round either completes a pending host
    // send, feeding it to the client until the client is verified and queuing the client's
    // answers, or delivers the queued client bytes once the fake has a receive waiting.
    for (int step = 0; step < 32 && !sentDuringHandler; ++step) {
        settle(harness.context);
        if (!harness.fake->sends.empty()) {
            auto bytes = harness.fake->completeSend();
            if (!harness.client->isVerified()) {
                auto answers = harness.client->receiveForInteractiveSession(bytes);
                for (auto& answer : answers) {
                    harness.toHost.insert(harness.toHost.end(), answer.begin(), answer.end());
                }
            }
        } else if (!harness.toHost.empty() && harness.fake->receive) {
            // std::exchange empties the queue so the same client bytes are never delivered twice.
            harness.fake->deliver(std::exchange(harness.toHost, {}));
        }
    }
    settle(harness.context);
    EXPECT_TRUE(sentDuringHandler);
    // Sending from inside the authenticated handler must not end the run, and the priority lane
    // must still be delivering.
    EXPECT_FALSE(harness.runEnded);
    EXPECT_TRUE(harness.session->deliversPriorityControl());
}

TEST(QUICSessionConnectionTest, CloseReachesTheClientAfterItsCredentialWasRevoked) {
    SessionHarness harness;
    harness.authenticate();
    // The credential is revoked only after authentication, so the session is already running when
    // it disappears.
    harness.credential = false;
    auto closing =
        Operation::start(harness.context, [&] { return harness.session->send(Messages{closeMessage()}); });
    // The close is still handed to the transport even though the credential is gone.
    ASSERT_EQ(harness.fake->sends.size(), 1u);
    EXPECT_EQ(harness.decode(harness.fake->completeSend()), Messages{closeMessage()});
    settle(harness.context);
    EXPECT_TRUE(closing->succeeded());
    // Any other control is refused with authenticationFailed, and that refusal is what ends the
    // run checked below.
    auto other = Operation::start(harness.context, [&] { return harness.session->send(Messages{pong(1)}); });
    EXPECT_EQ(sessionCode(other->error), Code::authenticationFailed);
    settle(harness.context);
    EXPECT_EQ(harness.runCode(), Code::authenticationFailed);
}

// A client whose pairing is revoked while its session closes keeps sending until it reads the
// close; none of that may end the connection before the close has gone out.
TEST(QUICSessionConnectionTest, OnceItsCloseHasBegunTheSessionNoLongerNeedsTheClientsCredential) {
    SessionHarness harness;
    harness.authenticate();
    // Closing begins before the credential is revoked. That order is what lets the later inbound
    // pings and the close pass.
    harness.session->beginClosing();
    harness.credential = false;
    harness.fake->deliver(harness.fromClient({ping(1), pong(2)}));
    settle(harness.context);
    // Inbound controls are still delivered, and the run keeps going, even though the credential is
    // gone.
    EXPECT_EQ(harness.controls, (Messages{ping(1), pong(2)}));
    EXPECT_FALSE(harness.runEnded);
    auto closing =
        Operation::start(harness.context, [&] { return harness.session->send(Messages{closeMessage()}); });
    ASSERT_EQ(harness.fake->sends.size(), 1u);
    EXPECT_EQ(harness.decode(harness.fake->completeSend()), Messages{closeMessage()});
    settle(harness.context);
    EXPECT_TRUE(closing->succeeded());
    EXPECT_FALSE(harness.runEnded);
    // Authority is still required.
    harness.authority = false;
    // ensureAuthorized still throws once authority is lost, even while closing. The run then ends
    // with cancelled, the same code the authority case produces in the table test further down.
    EXPECT_THROW(harness.session->ensureAuthorized(true, asio::cancellation_state()),
                 QUICInteractiveConnectionError);
    settle(harness.context);
    settle(harness.context);
    EXPECT_EQ(harness.runCode(), Code::cancelled);
}

// An owner's handler that goes on after its task is cancelled, as the end of a session does.
asio::awaitable<void> windsDownUntil(platform::Task<void> released, bool* ended) {
    // Saves the task's throw-on-cancel setting and switches it off, so waiting on the released
    // task does not throw when the caller is cancelled. The setting is restored afterwards, before
    // the end is marked.
    const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await released.finished();
    co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
    *ended = true;
}

TEST(QUICSessionConnectionTest, ACancelledCallerLeavesItsCallbackTrackedUntilTheCallbackEnds) {
    SessionHarness harness;
    harness.authenticate();
    // The released task finishes only when the gate is resumed, so the callback stays running for
    // as long as the test holds the gate.
    auto gate = platform::Waiter<void>::make();
    auto released = platform::Task<void>::start(
        harness.context,
        [](std::shared_ptr<platform::Waiter<void>> g) -> asio::awaitable<void> { co_await g->wait(); }(gate));
    bool ended = false;
    auto call = Operation::start(harness.context, [&] {
        return harness.session->runTrackedCallback(
            [released, &ended] { return windsDownUntil(released, &ended); });
    });
    // The callback is tracked from the moment it starts, before the caller is cancelled.
    EXPECT_EQ(harness.session->trackedCallbackCount(), 1u);
    call->task->cancel();
    settle(harness.context);
    EXPECT_EQ(harness.session->trackedCallbackCount(), 1u) << "dropped while the callback still runs";
    // The session ends meanwhile: its close handler waits for the callback.
    harness.fake->deliver(Bytes{}, true);
    settle(harness.context);
    settle(harness.context);
    // No close has been reported yet, because the close handler is still waiting for the tracked
    // callback.
    EXPECT_TRUE(harness.closes.empty());
    // Resuming the gate lets the callback finish. Only then does the count drop to zero and the
    // single close get recorded.
    gate->resume();
    settle(harness.context);
    settle(harness.context);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(call->done);
    EXPECT_EQ(harness.session->trackedCallbackCount(), 0u);
    EXPECT_EQ(harness.closes.size(), 1u);
}

TEST(QUICSessionConnectionTest, LockedHostNegotiationSelectsNoAudioAndNoFeatureTransfers) {
    // The host offers no audio and only the priority-control feature, while the client offers its
    // usual session features. The negotiation must therefore select neither audio nor any of the
    // transfer features listed below.
    SessionHarness::Offer offer;
    offer.hostAudio = {};
    offer.hostFeatures = olvista::testing::closedSelection({"quic-priority-control"});
    offer.clientFeatures = quictest::sessionFeatures();
    SessionHarness harness(offer);
    harness.authenticate();
    const auto& capabilities = harness.session->capabilities();
    ASSERT_TRUE(capabilities.has_value());
    EXPECT_FALSE(capabilities->selectedAudioCodec().has_value());
    for (const char* feature : {"clipboard-transfer", "drag-and-drop", "screenshot-capture",
                                "shared-clipboard", "pulled-windows"}) {
        const auto& selected = capabilities->selectedFeatures();
        EXPECT_EQ(std::find(selected.begin(), selected.end(), feature), selected.end()) << feature;
    }
}

TEST(QUICSessionConnectionTest, RunErrors) {
    {
        SCOPED_TRACE("generation 0");
        // A harness built with 0 as its second argument makes run fail at once with
        // invalidConfiguration and exactly one close.
        SessionHarness harness({}, 0);
        harness.start();
        EXPECT_EQ(harness.runCode(), Code::invalidConfiguration);
        ASSERT_EQ(harness.closes.size(), 1u);
        EXPECT_EQ(harness.closes[0].code, Code::invalidConfiguration);
    }
    {
        SCOPED_TRACE("second run");
        SessionHarness harness;
        harness.start();
        // A second call to run is refused with invalidConfiguration and leaves the first run
        // alive.
        auto second = Operation::start(harness.context, [&] { return harness.session->run(); });
        EXPECT_EQ(sessionCode(second->error), Code::invalidConfiguration);
        EXPECT_FALSE(harness.runEnded);
    }
    {
        SCOPED_TRACE("cancelling the running task");
        SessionHarness harness;
        harness.start();
        // Cancelling the run task makes the lifetime stale after one settle. The run code reads
        // cancelled only after a second settle, with one close.
        harness.runTask->cancel();
        settle(harness.context);
        EXPECT_FALSE(harness.session->lifetime()->isCurrent());
        settle(harness.context);
        EXPECT_EQ(harness.runCode(), Code::cancelled);
        EXPECT_EQ(harness.closes.size(), 1u);
    }
    {
        SCOPED_TRACE("no admission handler");
        SessionHarness harness;
        // Without an admission handler, authentication ends the run with admissionRejected.
        harness.handlers.onHostAdmission = nullptr;
        harness.authenticate();
        EXPECT_EQ(harness.runCode(), Code::admissionRejected);
        EXPECT_EQ(harness.closes.size(), 1u);
    }
}

TEST(QUICSessionConnectionTest, TerminationRecordKeepsTheFirstAndPrefersTheTransportsFailure) {
    SessionHarness harness;
    harness.start();
    // While a transport failure is present, recording cancelled returns the transport's
    // connectionFailed instead.
    harness.transportFailure = QUICInteractiveConnectionError(Code::connectionFailed);
    EXPECT_EQ(harness.session->recordTermination(QUICInteractiveConnectionError(Code::cancelled)).code,
              Code::connectionFailed);
    // With the transport failure cleared, recording closed still returns the first recorded
    // connectionFailed, so a later record never replaces an earlier one.
    harness.transportFailure.reset();
    EXPECT_EQ(harness.session->recordTermination(QUICInteractiveConnectionError(Code::closed)).code,
              Code::connectionFailed);
    // Two recordings cancel the parent only once, and the first recording already makes the
    // lifetime stale.
    EXPECT_EQ(harness.cancelParentCount, 1);
    EXPECT_FALSE(harness.session->lifetime()->isCurrent());
    // The parent's cancel reaches the interactive stream as a cancelled transport.
    harness.fake->report(SessionByteTransport::State::Kind::cancelled);
    settle(harness.context);
    settle(harness.context);
    // The run ends with the recorded connectionFailed, not with the cancelled state the transport
    // reported.
    EXPECT_EQ(harness.runCode(), Code::connectionFailed);
    ASSERT_EQ(harness.closes.size(), 1u);
    EXPECT_EQ(harness.closes[0].code, Code::connectionFailed);
}

TEST(QUICSessionConnectionTest, AuthorizationLossEndsTheSessionWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(SessionHarness&)> lose;
        Code expected;
    };
    // Each kind of loss maps to its own terminal code: a lost authority gives cancelled, a lost
    // credential gives authenticationFailed, and a rejected path gives pathUnavailable.
    const std::vector<Case> cases{
        {"authority", [](SessionHarness& h) { h.authority = false; }, Code::cancelled},
        {"credential", [](SessionHarness& h) { h.credential = false; }, Code::authenticationFailed},
        {"path", [](SessionHarness& h) { h.pathAccepted = false; }, Code::pathUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness harness;
        harness.authenticate();
        c.lose(harness);
        // The check throws to the caller and also ends the session with the matching code,
        // producing exactly one close.
        EXPECT_THROW(harness.session->ensureAuthorized(true, asio::cancellation_state()),
                     QUICInteractiveConnectionError);
        settle(harness.context);
        settle(harness.context);
        EXPECT_EQ(harness.runCode(), c.expected);
        ASSERT_EQ(harness.closes.size(), 1u);
        EXPECT_EQ(harness.closes[0].code, c.expected);
    }
}

// Calls `call` from a task that is cancelled first. Its awaits do not throw for that, as in teardown
// code, so the call itself meets the cancellation.
asio::awaitable<void> callAfterCancellation(std::function<asio::awaitable<void>()> call) {
    // Throwing on cancel is switched off, and the task then parks on a waiter that nothing
    // resumes. Only the cancellation wakes it, and the catch swallows that, so `call` runs in a
    // task that is already cancelled.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto parked = platform::Waiter<void>::make();
    try {
        co_await parked->wait();
    } catch (...) {
        // The cancellation.
    }
    co_await call();
}

// The calling task's cancellation is checked after the lifetime and the authority and before the
// credential and the path: a cancelled caller is refused with the cancellation and leaves the
// session running, even when the credential or the path is gone; a lost authority still ends it.
TEST(QUICSessionConnectionTest, ACancelledCallerIsRefusedAndEndsTheSessionOnlyForALostAuthority) {
    struct Case {
        const char* name;
        std::function<void(SessionHarness&)> lose;
        std::optional<Code> ends;
    };
    // An empty `ends` means the session must survive the refused call. Only a lost authority ends
    // it, with cancelled.
    const std::vector<Case> cases{
        {"nothing lost", [](SessionHarness&) {}, std::nullopt},
        {"credential", [](SessionHarness& h) { h.credential = false; }, std::nullopt},
        {"path", [](SessionHarness& h) { h.pathAccepted = false; }, std::nullopt},
        {"authority", [](SessionHarness& h) { h.authority = false; }, Code::cancelled},
    };
    struct Entry {
        const char* name;
        std::function<asio::awaitable<void>(QUICSessionConnection&)> call;
    };
    // Both entry points are run against every case, which gives eight combinations, each with its
    // own harness.
    const std::vector<Entry> entries{
        {"priority delivery",
         [](QUICSessionConnection& s) { return s.waitUntilPriorityControlIsDelivered(); }},
        {"transfer connection",
         [](QUICSessionConnection& s) -> asio::awaitable<void> {
             (void)co_await s.makeTransferConnection(olvista::QUICStreamOpener::host);
         }},
    };
    for (const auto& entry : entries) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(entry.name) + ", " + c.name);
            SessionHarness harness;
            harness.authenticate();
            auto call = Operation::start(harness.context, [&] {
                return callAfterCancellation([&] { return entry.call(*harness.session); });
            });
            // The loss is applied before the cancel, so the parked call meets both at once when it
            // resumes.
            c.lose(harness);
            call->task->cancel();
            settle(harness.context);
            // Skips the error checks for a call that never finished, since its error would be
            // meaningless.
            if (!call->done) {
                ADD_FAILURE() << "the call did not end";
                continue;
            }
            // For a lost authority, the call fails with the terminal code and the session records
            // that same code as its terminal error.
            if (c.ends) {
                EXPECT_EQ(sessionCode(call->error), *c.ends);
                const auto terminal = harness.session->terminalError();
                EXPECT_TRUE(terminal && terminal->code == *c.ends);
                continue;
            }
            // In every other case the caller sees a plain cancellation, with no terminal error and
            // the run still going.
            EXPECT_TRUE(isCancellation(call->error));
            EXPECT_FALSE(harness.session->terminalError());
            EXPECT_FALSE(harness.runEnded);
        }
    }
}

TEST(QUICSessionConnectionTest, TeardownClosesChannelsInOrder) {
    SessionOffer offer;
    // Both sides offer clipboard transfer, priority control and video datagrams. No datagram
    // service is configured, so the transfer channel can be made but the media channel cannot.
    offer.hostFeatures = olvista::testing::closedSelection(
        {"clipboard-transfer", "quic-priority-control", "quic-video-datagrams"});
    offer.clientFeatures = offer.hostFeatures;
    SessionHarness harness(offer);
    harness.authenticate();
    auto transfer = Operation::start(harness.context, [&]() -> asio::awaitable<void> {
        return [](SessionHarness* h) -> asio::awaitable<void> {
            auto channel = co_await h->session->makeTransferConnection(olvista::QUICStreamOpener::host);
            EXPECT_TRUE(channel != nullptr);
            auto media = co_await h->session->makeMediaConnection(olvista::QUICStreamOpener::host);
            EXPECT_TRUE(media == nullptr) << "video datagrams need a datagram service";
        }(&harness);
    });
    settle(harness.context);
    EXPECT_TRUE(transfer->done);
    // Negotiated datagrams without a datagram service end the session.
    EXPECT_EQ(harness.runCode(), Code::invalidConfiguration);
    // The events record teardown order: the transfer channel first, then the priority lane, then
    // the bulk lane, with no media entry because no media channel was made.
    EXPECT_EQ(harness.events, (std::vector<std::string>{"transfer", "priority", "bulk"}));
}

TEST(QUICSessionConnectionTest, TheDatagramServiceIsPreparedAndOnlyTheHostAsksItsSize) {
    struct Case {
        const char* name;
        olvista::QUICStreamOpener role;
        bool failsSizeQuery;
        int expectedQueries;
        std::optional<Code> expectedEnd;
    };
    // The service is prepared once in every case, but only the host asks for the datagram size. A
    // failing size query ends the session with invalidConfiguration.
    const std::vector<Case> cases{
        {"host", olvista::QUICStreamOpener::host, false, 1, std::nullopt},
        {"client", olvista::QUICStreamOpener::client, false, 0, std::nullopt},
        {"host, no datagrams on the path", olvista::QUICStreamOpener::host, true, 1,
         Code::invalidConfiguration},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOffer offer;
        offer.hostFeatures =
            olvista::testing::closedSelection({"quic-priority-control", "quic-video-datagrams"});
        offer.clientFeatures = offer.hostFeatures;
        SessionHarness harness(offer);
        int prepared = 0;
        int queries = 0;
        // A fake datagram service that counts its calls. The size query either throws
        // datagramUnavailable or returns 1'200, depending on the case.
        harness.configuration.mediaDatagramTransport = QUICMediaDatagramTransport{
            .prepare = [&prepared]() -> asio::awaitable<void> {
                ++prepared;
                co_return;
            },
            .maximumDatagramByteCount = [&queries,
                                         fails = c.failsSizeQuery]() -> asio::awaitable<std::int64_t> {
                ++queries;
                if (fails) {
                    throw QUICNativeTransportError(QUICNativeTransportError::Code::datagramUnavailable);
                }
                co_return 1'200;
            },
            .registerPulledWindowSender = nullptr,
            .send = nullptr};
        harness.authenticate();
        auto made = Operation::start(harness.context, [&]() -> asio::awaitable<void> {
            return [](SessionHarness* h, olvista::QUICStreamOpener role) -> asio::awaitable<void> {
                (void)co_await h->session->makeMediaConnection(role);
            }(&harness, c.role);
        });
        settle(harness.context);
        EXPECT_TRUE(made->done);
        EXPECT_EQ(prepared, 1);
        EXPECT_EQ(queries, c.expectedQueries);
        EXPECT_EQ(harness.runEnded, c.expectedEnd.has_value());
        // The media channel is checked only for the host role: it must exist exactly when the size
        // query succeeded.
        if (c.role == olvista::QUICStreamOpener::host) {
            EXPECT_EQ(harness.mediaChannel != nullptr, !c.expectedEnd.has_value());
        }
        if (c.expectedEnd) {
            EXPECT_EQ(sessionCode(made->error), *c.expectedEnd);
            EXPECT_EQ(harness.runCode(), *c.expectedEnd);
        }
    }
}

TEST(QUICSessionConnectionTest, ChannelCreationRules) {
    SessionHarness harness;
    harness.configuration.mediaDatagramTransport = QUICMediaDatagramTransport{
        .prepare = []() -> asio::awaitable<void> { co_return; },
        .maximumDatagramByteCount = []() -> asio::awaitable<std::int64_t> { co_return 1'200; },
        .registerPulledWindowSender = nullptr,
        .send = nullptr};
    harness.start();
    // Before authentication, asking for a transfer connection fails with notAuthenticated.
    auto early = Operation::start(harness.context, [&]() -> asio::awaitable<void> {
        return [](SessionHarness* h) -> asio::awaitable<void> {
            (void)co_await h->session->makeTransferConnection(olvista::QUICStreamOpener::host);
        }(&harness);
    });
    EXPECT_EQ(sessionCode(early->error), Code::notAuthenticated);
    // The first harness is terminated and settled so it has wound down before the second one is
    // built.
    harness.session->terminate(QUICInteractiveConnectionError(Code::cancelled));
    settle(harness.context);

    SessionHarness second;
    second.configuration.mediaDatagramTransport = QUICMediaDatagramTransport{
        .prepare = []() -> asio::awaitable<void> { co_return; },
        .maximumDatagramByteCount = []() -> asio::awaitable<std::int64_t> { co_return 1'200; },
        .registerPulledWindowSender = nullptr,
        .send = nullptr};
    second.authenticate();
    auto made = Operation::start(second.context, [&]() -> asio::awaitable<void> {
        return [](SessionHarness* h) -> asio::awaitable<void> {
            EXPECT_TRUE((co_await h->session->makeTransferConnection(olvista::QUICStreamOpener::host)) !=
                        nullptr);
            EXPECT_TRUE((co_await h->session->makeMediaConnection(olvista::QUICStreamOpener::host)) !=
                        nullptr);
            // A second transfer connection is refused with invalidConfiguration, and the refusal
            // does not end the run.
            try {
                (void)co_await h->session->makeTransferConnection(olvista::QUICStreamOpener::host);
                ADD_FAILURE() << "a second transfer connection";
            } catch (const QUICInteractiveConnectionError& error) {
                EXPECT_EQ(error.code, Code::invalidConfiguration);
            }
        }(&second);
    });
    EXPECT_TRUE(made->succeeded());
    EXPECT_FALSE(second.runEnded);

    // A failing inbound transfer stream leaves the session running; a failing media stream ends it.
    second.transferChannel->failsAccept = true;
    // The same client-opened header is reused for both inbound streams, so only which channel
    // fails its accept differs.
    auto header =
        olvista::QUICStreamHeader(olvista::QUICStreamKind::transfer, olvista::QUICStreamOpener::client,
                                  quictest::sessionIdentifier(), 1, quictest::sessionIdentifier());
    auto transferStream = FakeStream::make();
    auto transfer = Operation::start(second.context, [&] {
        return second.session->acceptTransferStream(header, transferStream->stream());
    });
    // A failed transfer accept ends the operation with an error but leaves the run alive.
    EXPECT_TRUE(transfer->done && transfer->error);
    EXPECT_FALSE(second.runEnded);
    second.mediaChannel->failsAccept = true;
    auto mediaStream = FakeStream::make();
    auto media = Operation::start(
        second.context, [&] { return second.session->acceptMediaStream(header, mediaStream->stream()); });
    settle(second.context);
    EXPECT_TRUE(media->done && media->error);
    // A failed media accept ends the whole session with protocolViolation.
    EXPECT_EQ(second.runCode(), Code::protocolViolation);
    // With a media channel present, teardown closes transfer, then media, then the priority and
    // bulk lanes.
    EXPECT_EQ(second.events, (std::vector<std::string>{"transfer", "media", "priority", "bulk"}));
}

TEST(QUICSessionConnectionTest, ClientPingOnItsPriorityStreamGetsAPongOnTheHosts) {
    SessionHarness harness;
    harness.answersPings = true;
    harness.authenticate();
    // The host opened both lanes while authenticating; the test reads the bytes the host writes to
    // its priority stream.
    auto hostPriority = harness.openedStream(olvista::QUICStreamKind::priority);
    auto hostBulk = harness.openedStream(olvista::QUICStreamKind::bulk);
    ASSERT_TRUE(hostPriority && hostBulk) << "the host opened both lanes";

    // The client builds its own priority lane and a client-opened header with an empty UUID, then
    // appends one ping record after the header bytes.
    auto clientLane = harness.clientSession->makePriorityChannel(quictest::framedClientGeneration);
    const olvista::QUICStreamHeader clientHeader(olvista::QUICStreamKind::priority,
                                                 olvista::QUICStreamOpener::client,
                                                 quictest::sessionIdentifier(), 1, olvista::UUID{});
    Bytes clientBytes = clientLane.beginSending(clientHeader, quictest::framedClientGeneration);
    auto record = clientLane.encode(ping(5), quictest::framedClientGeneration);
    clientBytes.insert(clientBytes.end(), record.begin(), record.end());
    auto inbound = FakeStream::make();
    // The stream's header was read by the transport; the lane reads what follows.
    inbound->push(Bytes(clientBytes.begin() + 48, clientBytes.end()));
    auto accepting = Operation::start(harness.context, [&] {
        return harness.session->acceptPriorityStream(clientHeader, inbound->stream());
    });
    settle(harness.context);
    EXPECT_EQ(harness.controls, Messages{ping(5)});

    // The first 48 bytes the host wrote are decoded as its stream header. The rest is fed to the
    // client lane, which must find the pong answering ping 5.
    const Bytes written = hostPriority->allSent();
    ASSERT_GE(written.size(), 48u);
    auto headerBytes = std::span<const std::uint8_t>(written.data(), 48);
    const auto hostHeader = olvista::QUICReliableStreamCodec::decodeStreamHeader(headerBytes);
    clientLane.beginReceiving(hostHeader, quictest::framedClientGeneration);
    const auto answers =
        clientLane.receive(std::span<const std::uint8_t>(written.data() + 48, written.size() - 48),
                           quictest::framedClientGeneration);
    EXPECT_EQ(answers, Messages{pong(5)});
    // The inbound lane is still reading after the exchange, so the accept operation has not ended.
    EXPECT_FALSE(accepting->done);
}

TEST(QUICSessionConnectionTest, InboundPriorityStreamWaitsForDeliveryAndFailsWithTheTerminalError) {
    SessionHarness harness;
    // The session is started but never authenticated, so priority control is not yet delivered.
    harness.start();
    const olvista::QUICStreamHeader header(olvista::QUICStreamKind::priority,
                                           olvista::QUICStreamOpener::client, quictest::sessionIdentifier(),
                                           1, olvista::UUID{});
    auto stream = FakeStream::make();
    auto waiting = Operation::start(
        harness.context, [&] { return harness.session->acceptPriorityStream(header, stream->stream()); });
    EXPECT_FALSE(waiting->done);
    // The inbound priority stream waits on priority delivery and is counted as one waiter.
    EXPECT_EQ(harness.session->priorityDeliveryWaiterCount(), 1u);
    // Terminating the session fails the waiting stream with the terminal code instead of leaving
    // it parked.
    harness.session->terminate(QUICInteractiveConnectionError(Code::pathUnavailable));
    settle(harness.context);
    EXPECT_EQ(sessionCode(waiting->error), Code::pathUnavailable);
}

TEST(QUICSessionConnectionTest, CancelledPriorityWaiterLeavesTheSessionRunning) {
    SessionHarness harness;
    harness.start();
    auto waiting = Operation::start(harness.context,
                                    [&] { return harness.session->waitUntilPriorityControlIsDelivered(); });
    // Cancelling the waiter removes it from the count without touching the session.
    waiting->task->cancel();
    settle(harness.context);
    EXPECT_TRUE(isCancellation(waiting->error));
    EXPECT_EQ(harness.session->priorityDeliveryWaiterCount(), 0u);
    EXPECT_FALSE(harness.runEnded);
}

TEST(QUICSessionConnectionTest, InboundLaneStreamWithoutItsLaneIsAViolation) {
    SessionHarness harness;
    // With no opener for the priority stream, authentication creates neither lane. An inbound
    // priority stream then has no lane to join and ends the run with protocolViolation.
    harness.configuration.openPriorityStream = nullptr;
    harness.authenticate();
    ASSERT_FALSE(harness.session->priorityConnection());
    ASSERT_FALSE(harness.session->bulkConnection());
    const olvista::QUICStreamHeader header(olvista::QUICStreamKind::priority,
                                           olvista::QUICStreamOpener::client, quictest::sessionIdentifier(),
                                           1, olvista::UUID{});
    auto stream = FakeStream::make();
    auto accepting = Operation::start(
        harness.context, [&] { return harness.session->acceptPriorityStream(header, stream->stream()); });
    settle(harness.context);
    EXPECT_EQ(harness.runCode(), Code::protocolViolation);
}

TEST(QUICSessionConnectionTest, CancellingASenderAfterTheHandOffLeavesTheSessionRunning) {
    SessionHarness harness;
    harness.authenticate();
    auto waiting =
        Operation::start(harness.context, [&] { return harness.session->send(Messages{closeMessage()}); });
    // The close is handed to the transport before the caller is cancelled.
    ASSERT_EQ(harness.fake->sends.size(), 1u);
    waiting->task->cancel();
    settle(harness.context);
    EXPECT_TRUE(isCancellation(waiting->error));
    // Completing the handed-off send after the cancel neither ends the run nor records a terminal
    // error.
    harness.fake->completeSend();
    settle(harness.context);
    EXPECT_FALSE(harness.runEnded);
    EXPECT_FALSE(harness.session->terminalError());
}

TEST(QUICSessionConnectionTest, ControlBeforeAuthenticationIsRefused) {
    SessionHarness harness;
    harness.start();
    // A control arriving before authentication ends the run with notAuthenticated.
    auto early = Operation::start(harness.context, [&] { return harness.session->handleControl(ping(1)); });
    settle(harness.context);
    EXPECT_EQ(harness.runCode(), Code::notAuthenticated);
}

}  // namespace
}  // namespace kestrand::testing
