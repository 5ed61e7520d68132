/*
 * Unit tests for QUICNativeConnectionState without any network: readiness, authentication, stream
 * registration limits, termination and the datagram send turn. Each test gets its own state. Waits
 * are launched as coroutines on the fixture's context, and settle runs them, so a check after
 * settle sees what has resumed. The rules checked: the first terminal error sticks and fails later
 * waits; one stream fits before authentication and ten after; authentication needs a registered
 * stream with a cancel handler.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-transport/QUICNativeConnectionState.hpp"
#include "tests/kestrand/quic-transport/TransportTestSupport.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using Code = QUICNativeTransportError::Code;
using Kind = olvista::QUICStreamKind;

struct StateFixture : ::testing::Test {
    asio::io_context context;
    std::shared_ptr<QUICNativeConnectionState> state = QUICNativeConnectionState::make();

    // Ready and authenticated through the one interactive stream, as a connection gets there.
    QUICNativeConnectionState::StreamIdentifier authenticate() {
        state->markReady();
        const auto interactive = state->registerStream();
        state->setCancelHandler([] {}, interactive);
        state->markAuthenticated();
        return interactive;
    }
};

// Returns the code of a thrown QUICNativeTransportError; when nothing is thrown it records a
// failure and returns closed, so a test expecting closed still fails. Other exception types
// propagate.
Code codeOfCall(const std::function<void()>& call) {
    try {
        call();
    } catch (const QUICNativeTransportError& e) {
        return e.code;
    }
    ADD_FAILURE() << "no error";
    return Code::closed;
}

TEST_F(StateFixture, FirstTerminalErrorWins) {
    // The second terminate is ignored; a waitForTermination started afterwards still fails with
    // closed, and a later markReady does not make the state ready.
    state->terminate(Code::closed);
    state->terminate(Code::cancelled);
    EXPECT_EQ(state->terminalError(), Code::closed);
    auto late = launch(context, state->waitForTermination());
    settle(context);
    EXPECT_EQ(nativeCode(late->error), Code::closed);
    state->markReady();
    EXPECT_FALSE(state->isReady());
}

TEST_F(StateFixture, OneReadyWaiterAtATime) {
    auto first = launch(context, state->waitForReady());
    // A second concurrent ready waiter fails with duplicateConsumer while the first stays pending;
    // two markReady calls resume the first once, without error.
    auto second = launch(context, state->waitForReady());
    settle(context);
    EXPECT_EQ(nativeCode(second->error), Code::duplicateConsumer);
    EXPECT_FALSE(first->done);
    state->markReady();
    state->markReady();
    settle(context);
    EXPECT_TRUE(first->done && !first->error);

    auto other = QUICNativeConnectionState::make();
    auto waiting = launch(context, other->waitForReady());
    settle(context);
    // Termination wakes a pending ready waiter with the terminal code instead of readiness.
    other->terminate(Code::pathUnavailable);
    settle(context);
    EXPECT_EQ(nativeCode(waiting->error), Code::pathUnavailable);
}

TEST_F(StateFixture, OneStreamBeforeAuthenticationAndTenAfter) {
    // Before markReady registration fails with notReady; once ready one stream fits until it is
    // released.
    EXPECT_EQ(codeOfCall([&] { state->registerStream(); }), Code::notReady);
    state->markReady();
    const auto admission = state->registerStream();
    EXPECT_EQ(codeOfCall([&] { state->registerStream(); }), Code::resourceLimitExceeded);
    state->releaseStream(admission);
    const auto interactive = state->registerStream();
    EXPECT_EQ(codeOfCall([&] { state->markAuthenticated(); }), Code::invalidConfiguration);
    state->setCancelHandler([] {}, interactive);
    state->markAuthenticated();
    // The interactive stream plus nine more makes ten, so the eleventh registration is refused.
    for (int i = 1; i < 10; ++i) {
        state->registerStream();
    }
    EXPECT_EQ(codeOfCall([&] { state->registerStream(); }), Code::resourceLimitExceeded);
}

TEST_F(StateFixture, PerKindStreamLimits) {
    struct Case {
        const char* name;
        std::function<void(QUICNativeConnectionState&)> fillAndRegisterOneMore;
    };
    // Limits traced from the cases: four transfer streams, one each of video, audio, outbound
    // bulk, outbound priority and inbound priority. Audio is shared by media registration and
    // inbound classification, transfer by registerTransferStream and inbound classification, and
    // the eleventh stream counts the interactive one from authenticate.
    const std::vector<Case> cases{
        {"fifth transfer",
         [](QUICNativeConnectionState& s) {
             for (int i = 0; i < 5; ++i) {
                 s.registerTransferStream();
             }
         }},
        {"second video",
         [](QUICNativeConnectionState& s) {
             s.registerMediaStream(Kind::video);
             s.registerMediaStream(Kind::audio);
             s.registerMediaStream(Kind::video);
         }},
        {"second outbound bulk",
         [](QUICNativeConnectionState& s) {
             s.registerOutboundStream(Kind::bulk);
             s.registerOutboundStream(Kind::priority);
             s.registerOutboundStream(Kind::bulk);
         }},
        {"second inbound priority",
         [](QUICNativeConnectionState& s) {
             s.classifyInboundStream(s.registerInboundStream(), Kind::priority);
             s.classifyInboundStream(s.registerInboundStream(), Kind::priority);
         }},
        {"second inbound audio",
         [](QUICNativeConnectionState& s) {
             s.registerMediaStream(Kind::audio);
             s.classifyInboundStream(s.registerInboundStream(), Kind::audio);
         }},
        {"fifth inbound transfer",
         [](QUICNativeConnectionState& s) {
             for (int i = 0; i < 4; ++i) {
                 s.registerTransferStream();
             }
             s.classifyInboundStream(s.registerInboundStream(), Kind::transfer);
         }},
        {"eleventh stream",
         [](QUICNativeConnectionState& s) {
             for (int i = 0; i < 10; ++i) {
                 s.registerInboundStream();
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh authenticated state, so no registrations carry over
        // between cases.
        state = QUICNativeConnectionState::make();
        authenticate();
        EXPECT_EQ(codeOfCall([&] { c.fillAndRegisterOneMore(*state); }), Code::resourceLimitExceeded);
    }
}

TEST_F(StateFixture, ReleaseMakesRoomAgain) {
    authenticate();
    std::vector<QUICNativeConnectionState::StreamIdentifier> transfers;
    for (int i = 0; i < 4; ++i) {
        transfers.push_back(state->registerTransferStream());
    }
    // Releasing one of four transfers, here the third, frees its slot for a new transfer;
    // releasing the video stream frees the one video slot.
    state->releaseStream(transfers[2]);
    EXPECT_NO_THROW(state->registerTransferStream());
    const auto video = state->registerMediaStream(Kind::video);
    state->releaseStream(video);
    EXPECT_NO_THROW(state->registerMediaStream(Kind::video));
}

TEST_F(StateFixture, KindErrorsAndPendingClassification) {
    // An outbound video stream is refused as invalidConfiguration even before the state is ready.
    EXPECT_EQ(codeOfCall([&] { state->registerOutboundStream(Kind::video); }), Code::invalidConfiguration);
    authenticate();
    EXPECT_EQ(codeOfCall([&] { state->registerMediaStream(Kind::transfer); }), Code::invalidConfiguration);
    const auto inbound = state->registerInboundStream();
    // A wrong classification throws invalidProtocol but leaves the stream pending, so one correct
    // classification still succeeds; a second one throws invalidConfiguration.
    EXPECT_EQ(codeOfCall([&] { state->classifyInboundStream(inbound, Kind::interactive); }),
              Code::invalidProtocol);
    // Still pending: it can be classified properly afterwards, once.
    state->classifyInboundStream(inbound, Kind::transfer);
    EXPECT_EQ(codeOfCall([&] { state->classifyInboundStream(inbound, Kind::transfer); }),
              Code::invalidConfiguration);
}

TEST_F(StateFixture, TerminationCancelsChildStreamsAndWaitsForTheirRelease) {
    authenticate();
    int cancelled = 0;
    std::vector<QUICNativeConnectionState::StreamIdentifier> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(state->registerTransferStream());
        state->replaceCancelHandler([&cancelled] { ++cancelled; }, children.back());
    }
    // Termination runs each child's cancel handler once, three in all, yet the children stay
    // counted until each is released, and new registrations fail with the terminal code.
    state->terminate(Code::closed);
    EXPECT_EQ(cancelled, 3);
    EXPECT_EQ(state->childStreamCount(), 3u);
    EXPECT_EQ(codeOfCall([&] { state->registerTransferStream(); }), Code::closed);
    auto released = launch(context, state->waitUntilChildStreamsReleased());
    // Checked before each release, so the wait must stay pending until the third child is gone.
    for (const auto child : children) {
        settle(context);
        EXPECT_FALSE(released->done);
        state->releaseStream(child);
    }
    settle(context);
    EXPECT_TRUE(released->done);
}

TEST_F(StateFixture, DatagramTurnIsFirstInFirstOutWithAWaiterLimit) {
    authenticate();
    auto holder = launch(context, state->acquireDatagramSend());
    auto queued = launch(context, state->acquireDatagramSend());
    // With no pulled-window sender the queue holds one waiter: the first call takes the turn, the
    // second waits and the third is refused.
    auto refused = launch(context, state->acquireDatagramSend());
    settle(context);
    ASSERT_TRUE(holder->done && !holder->error);
    EXPECT_FALSE(queued->done);
    EXPECT_EQ(nativeCode(refused->error), Code::resourceLimitExceeded);

    // A pulled-window sender widens the queue by one.
    auto admission = state->outboundAdmission()->registerPulledWindowSender();
    auto second = launch(context, state->acquireDatagramSend());
    settle(context);
    EXPECT_FALSE(second->done);

    // A write in progress keeps the turn with its holder.
    state->beginDatagramSend();
    state->releaseDatagramSend(*holder->value);
    settle(context);
    EXPECT_FALSE(queued->done);
    state->endDatagramSend();
    state->releaseDatagramSend(*holder->value);
    settle(context);
    ASSERT_TRUE(queued->done && !queued->error);
    EXPECT_FALSE(second->done);
    EXPECT_EQ(state->datagramSendHolder(), *queued->value);
    // A token that does not hold the turn is ignored.
    state->releaseDatagramSend(*holder->value);
    EXPECT_EQ(state->datagramSendHolder(), *queued->value);
    state->releaseDatagramSend(*queued->value);
    settle(context);
    EXPECT_TRUE(second->done && !second->error);
}

TEST_F(StateFixture, CancelledDatagramWaiterLeavesAndTheTurnMovesOn) {
    authenticate();
    auto admission = state->outboundAdmission()->registerPulledWindowSender();
    auto holder = launch(context, state->acquireDatagramSend());
    auto a = launch(context, state->acquireDatagramSend());
    auto b = launch(context, state->acquireDatagramSend());
    settle(context);
    // The cancelled waiter leaves the queue, so of two waiters one remains, and releasing the turn
    // goes to b.
    a->task.cancel();
    settle(context);
    EXPECT_TRUE(isCancelled(a->error));
    EXPECT_EQ(state->datagramWaiterCount(), 1u);
    state->releaseDatagramSend(*holder->value);
    settle(context);
    EXPECT_TRUE(b->done && !b->error);
}

TEST_F(StateFixture, TerminationFailsQueuedDatagramWaitersAndHandsTheTurnToNobody) {
    authenticate();
    auto holder = launch(context, state->acquireDatagramSend());
    auto queued = launch(context, state->acquireDatagramSend());
    settle(context);
    // Termination fails the queued waiter with the terminal code; the holder's later release
    // leaves nobody holding the turn.
    state->terminate(Code::pathUnavailable);
    settle(context);
    EXPECT_EQ(nativeCode(queued->error), Code::pathUnavailable);
    state->releaseDatagramSend(*holder->value);
    EXPECT_EQ(state->datagramSendHolder(), std::nullopt);
}

TEST_F(StateFixture, BulkDatagramTurnWaitsForTheGate) {
    authenticate();
    // The bulk turn stays pending while interactive work is flagged and is granted once the flag
    // is cleared.
    state->outboundAdmission()->setHasInteractiveWork(true);
    auto bulk = launch(context, state->acquireBulkDatagramSend());
    settle(context);
    EXPECT_FALSE(bulk->done);
    state->outboundAdmission()->setHasInteractiveWork(false);
    settle(context);
    EXPECT_TRUE(bulk->done && !bulk->error);
}

TEST_F(StateFixture, AuthenticationWaitersWakeTogetherOrFailWithTheTerminalError) {
    state->markReady();
    // Unlike the ready wait, several authentication waiters may wait together; a cancelled one
    // drops out and the rest resume on markAuthenticated.
    auto a = launch(context, state->waitUntilAuthenticated());
    auto b = launch(context, state->waitUntilAuthenticated());
    auto c = launch(context, state->waitUntilAuthenticated());
    settle(context);
    c->task.cancel();
    settle(context);
    EXPECT_TRUE(isCancelled(c->error));
    const auto interactive = state->registerStream();
    state->setCancelHandler([] {}, interactive);
    state->markAuthenticated();
    settle(context);
    EXPECT_TRUE(a->done && !a->error);
    EXPECT_TRUE(b->done && !b->error);

    auto other = QUICNativeConnectionState::make();
    other->markReady();
    auto waiting = launch(context, other->waitUntilAuthenticated());
    settle(context);
    // A pending authentication wait fails with the terminal code.
    other->terminate(Code::deadlineExceeded);
    settle(context);
    EXPECT_EQ(nativeCode(waiting->error), Code::deadlineExceeded);
}

TEST_F(StateFixture, AcceptingIncomingStreamsStartsOnce) {
    state->beginAcceptingIncomingStreams();
    // Accepting incoming streams may begin once; a second call throws duplicateConsumer.
    EXPECT_EQ(codeOfCall([&] { state->beginAcceptingIncomingStreams(); }), Code::duplicateConsumer);
}

}  // namespace
}  // namespace kestrand
