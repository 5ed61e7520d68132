/*
 * Tests QUICPriorityConnection, a host-side lane carrying priority control messages. The Lane
 * fixture builds a real client and host session pair, then configures the lane with callbacks.
 * Those callbacks record delivered messages and failures, and hand out a fake sending stream whose
 * opening can be held by a gate. written decodes the lane's output through the client's priority
 * channel, and clientHeader makes inbound stream headers. The tests cover the 64-message queue
 * limit, sends made before the stream opens, refusal of foreign messages and bad inbound streams,
 * errors while receiving, the single inbound stream and repeated or cancelled close calls.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-session/QUICPriorityConnection.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "tests/kestrand/quic-session/SessionTestSupport.hpp"

namespace kestrand::testing {
namespace {

using Messages = std::vector<olvista::QUICControlMessage>;

// A host lane over the priority channel of a real pair of interactive sessions, with the client's
// channel to read what the lane writes and to write what it reads.
struct Lane {
    asio::io_context context;
    quictest::SessionPipe pipe;
    std::optional<quictest::SessionPipe::Sessions> sessions;
    std::shared_ptr<QUICChannelIdentityRegistry> identities;
    std::shared_ptr<QUICPriorityConnection> lane;
    std::optional<olvista::QUICPriorityChannel> clientChannel;
    std::shared_ptr<FakeStream> sending = FakeStream::make("sending");
    // While set, opening the sending stream waits on this gate; it is never resumed in these
    // tests, so the stream stays unopened.
    std::shared_ptr<platform::Waiter<bool>> openGate;
    // Errors passed to the lane's onFailure callback, checked to see which refusals also fail the
    // lane.
    std::vector<std::exception_ptr> failures;
    Messages received;
    // The lane's isCurrent and the identity registry both read this flag; setting it false makes
    // sends fail with closed.
    bool current = true;

    Lane() {
        // Both handshake halves are run with whole cuts before the host and client sessions are
        // taken.
        pipe.runToApproval(quictest::wholeCuts());
        sessions.emplace(pipe.complete(quictest::wholeCuts()));
        identities = std::make_shared<QUICChannelIdentityRegistry>(
            quictest::sessionIdentifier(), quictest::framedHostGeneration, olvista::QUICStreamOpener::host,
            [this] { return current; });
        clientChannel.emplace(sessions->client.makePriorityChannel(quictest::framedClientGeneration));
        QUICPriorityConnection::Configuration configuration;
        configuration.channelIdentities = identities;
        configuration.isCurrent = [this] { return current; };
        configuration.openStream = [this](olvista::QUICStreamHeader) { return open(this); };
        configuration.onControl = [this](olvista::QUICControlMessage message) {
            return deliver(this, std::move(message));
        };
        configuration.onFailure = [this](std::exception_ptr error) { return fail(this, std::move(error)); };
        lane = QUICPriorityConnection::make(
            context.get_executor(), sessions->host.makePriorityChannel(quictest::framedHostGeneration),
            std::move(configuration));
    }
    // Closes the lane and runs the context until idle, so its coroutines finish while the
    // fixture's members still exist.
    ~Lane() {
        Operation::start(context, [this] { return lane->close(); });
        settle(context);
    }

    static asio::awaitable<QUICTransferStream> open(Lane* self) {
        // The gate's result is ignored; only its release matters.
        if (auto gate = self->openGate) {
            (void)co_await gate->wait();
        }
        co_return self->sending->stream();
    }
    static asio::awaitable<void> deliver(Lane* self, olvista::QUICControlMessage message) {
        self->received.push_back(std::move(message));
        co_return;
    }
    static asio::awaitable<void> fail(Lane* self, std::exception_ptr error) {
        self->failures.push_back(std::move(error));
        co_return;
    }

    std::shared_ptr<Operation> send(Messages messages, bool waits = false) {
        return Operation::start(context, [this, messages, waits] { return lane->send(messages, waits); });
    }

    // What the client reads from the lane's sending stream.
    Messages written() {
        const Bytes all = sending->allSent();
        // The first 48 bytes are the stream header; with fewer, nothing can be decoded yet.
        if (all.size() < 48) {
            return {};
        }
        // The header is passed to the client channel only on the first read; the records after it
        // are then decoded.
        if (!clientChannel->isReceiving()) {
            clientChannel->beginReceiving(olvista::QUICReliableStreamCodec::decodeStreamHeader(
                                              std::span<const std::uint8_t>(all.data(), 48)),
                                          quictest::framedClientGeneration);
        }
        return clientChannel->receive(std::span<const std::uint8_t>(all.data() + 48, all.size() - 48),
                                      quictest::framedClientGeneration);
    }

    olvista::QUICStreamHeader clientHeader(
        olvista::QUICStreamKind kind = olvista::QUICStreamKind::priority,
        olvista::QUICStreamOpener opener = olvista::QUICStreamOpener::client) {
        // Only transfer headers carry an operation identifier, here the session identifier; other
        // kinds get an empty UUID.
        const olvista::UUID operation =
            kind == olvista::QUICStreamKind::transfer ? quictest::sessionIdentifier() : olvista::UUID{};
        return olvista::QUICStreamHeader(kind, opener, quictest::sessionIdentifier(), 7, operation);
    }
};

// With opening held, 63 + 1 = 64 messages are accepted. The 65th is refused with
// resourceLimitExceeded and also reported once through onFailure, while the queue stays at 64.
TEST(QUICPriorityConnectionTest, QueueHoldsSixtyFourMessagesWithTheOneBeingWritten) {
    Lane lane;
    lane.openGate = platform::Waiter<bool>::make();
    lane.lane->startOpening();
    EXPECT_TRUE(lane.send(Messages(63, ping(1)))->succeeded());
    EXPECT_TRUE(lane.send({ping(2)})->succeeded()) << "63 + 1";
    auto over = lane.send({ping(3)});
    EXPECT_EQ(sessionCode(over->error), Code::resourceLimitExceeded) << "64 + 1";
    ASSERT_EQ(lane.failures.size(), 1u);
    EXPECT_EQ(sessionCode(lane.failures[0]), Code::resourceLimitExceeded);
    EXPECT_EQ(lane.lane->pendingMessageCount(), 64u);
}

// A waiting send made before startOpening stays undone, and succeeds once the stream opens. The
// written output shows it right after the header, followed by later sends. Calling startOpening a
// second time throws.
TEST(QUICPriorityConnectionTest, SendsQueuedBeforeOpeningFollowTheStreamHeader) {
    Lane lane;
    auto early = lane.send({ping(1)}, true);
    EXPECT_FALSE(early->done);
    lane.lane->startOpening();
    settle(lane.context);
    EXPECT_TRUE(early->succeeded());
    auto later = lane.send({pong(2), ping(3)});
    EXPECT_TRUE(later->succeeded());
    EXPECT_EQ(lane.written(), (Messages{ping(1), pong(2), ping(3)}));
    EXPECT_THROW(lane.lane->startOpening(), QUICInteractiveConnectionError);
}

// A ping mixed with a keep-warm is refused with invalidConfiguration, without queuing anything or
// failing the lane. After current turns false, even an empty send is refused with closed.
TEST(QUICPriorityConnectionTest, RefusesMessagesOfAnotherLaneAndAClosedLane) {
    Lane lane;
    auto mixed = lane.send({ping(1), keepWarm()});
    EXPECT_EQ(sessionCode(mixed->error), Code::invalidConfiguration);
    EXPECT_EQ(lane.lane->pendingMessageCount(), 0u);
    EXPECT_TRUE(lane.failures.empty());
    lane.current = false;
    auto empty = lane.send({});
    EXPECT_EQ(sessionCode(empty->error), Code::closed);
}

// A transfer stream, or a priority stream claiming the host as opener, is refused with
// protocolViolation. The stream is cancelled and finished once each, and no lane failure is
// reported.
TEST(QUICPriorityConnectionTest, InboundStreamsItRefuses) {
    struct Case {
        const char* name;
        olvista::QUICStreamKind kind;
        olvista::QUICStreamOpener opener;
    };
    for (const Case& c :
         {Case{"other kind", olvista::QUICStreamKind::transfer, olvista::QUICStreamOpener::client},
          Case{"own opener", olvista::QUICStreamKind::priority, olvista::QUICStreamOpener::host}}) {
        SCOPED_TRACE(c.name);
        Lane lane;
        auto stream = FakeStream::make();
        auto accepting = Operation::start(lane.context, [&] {
            return lane.lane->acceptInboundStream(lane.clientHeader(c.kind, c.opener), stream->stream());
        });
        EXPECT_EQ(sessionCode(accepting->error), Code::protocolViolation);
        EXPECT_EQ(stream->cancelCount, 1);
        EXPECT_EQ(stream->finishCount, 1);
        EXPECT_TRUE(lane.failures.empty());
    }
}

// The client channel begins sending so that it can encode records, and the header is handed to the
// lane directly. The first ping is delivered while the accept keeps running. Then an empty chunk
// gives connectionFailed, a chunk of 65,537 bytes (over 65,536) gives resourceLimitExceeded, and
// the peer's end gives closed. Each is reported once through onFailure, and the stream is
// cancelled.
TEST(QUICPriorityConnectionTest, ReceivingEndsOnTheFirstBadChunkOrThePeersEnd) {
    struct Case {
        const char* name;
        std::optional<Bytes> chunk;
        std::optional<Code> expected;
    };
    const std::vector<Case> cases{
        {"empty chunk before the end", Bytes{}, Code::connectionFailed},
        {"chunk over 65,536 bytes", Bytes(65'537, 0), Code::resourceLimitExceeded},
        {"peer ends its stream", std::nullopt, Code::closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lane lane;
        auto stream = FakeStream::make();
        const auto header = lane.clientHeader();
        Bytes opening = lane.clientChannel->beginSending(header, quictest::framedClientGeneration);
        auto record = lane.clientChannel->encode(ping(4), quictest::framedClientGeneration);
        stream->push(record);
        auto accepting = Operation::start(
            lane.context, [&] { return lane.lane->acceptInboundStream(header, stream->stream()); });
        EXPECT_EQ(lane.received, Messages{ping(4)});
        EXPECT_FALSE(accepting->done);
        stream->push(c.chunk);
        settle(lane.context);
        EXPECT_EQ(sessionCode(accepting->error), c.expected);
        ASSERT_EQ(lane.failures.size(), 1u);
        EXPECT_EQ(sessionCode(lane.failures[0]), c.expected);
        EXPECT_GE(stream->cancelCount, 1);
    }
}

// The second inbound stream is refused with channelLimitExceeded, as a QUICReliableStreamError,
// without failing the lane; the first accept keeps running.
TEST(QUICPriorityConnectionTest, OneInboundStreamForTheLanesLife) {
    Lane lane;
    auto first = FakeStream::make();
    auto accepting = Operation::start(
        lane.context, [&] { return lane.lane->acceptInboundStream(lane.clientHeader(), first->stream()); });
    auto second = FakeStream::make();
    auto refused = Operation::start(
        lane.context, [&] { return lane.lane->acceptInboundStream(lane.clientHeader(), second->stream()); });
    try {
        std::rethrow_exception(refused->error);
    } catch (const olvista::QUICReliableStreamError& error) {
        EXPECT_EQ(error.code, olvista::QUICReliableStreamError::Code::channelLimitExceeded);
    } catch (...) {
        ADD_FAILURE() << "another error";
    }
    EXPECT_TRUE(lane.failures.empty());
    EXPECT_FALSE(accepting->done);
}

// Both close calls succeed and the waiting queued send is released with closed. A send after
// closing also gets closed, and onFailure is never called.
TEST(QUICPriorityConnectionTest, CloseReleasesWaitersAndIsIdempotent) {
    Lane lane;
    auto queued = lane.send({ping(1)}, true);
    auto first = Operation::start(lane.context, [&] { return lane.lane->close(); });
    auto second = Operation::start(lane.context, [&] { return lane.lane->close(); });
    EXPECT_TRUE(first->succeeded() && second->succeeded());
    EXPECT_EQ(sessionCode(queued->error), Code::closed);
    EXPECT_TRUE(lane.failures.empty());
    auto late = lane.send({ping(2)});
    EXPECT_EQ(sessionCode(late->error), Code::closed);
}

// After opening, finishGate holds the sending stream's finish. The first close caller is
// cancelled, yet a second close still waits for that same finish. Resuming the gate completes both
// with finish called once, and a third close then succeeds at once.
TEST(QUICPriorityConnectionTest, ACloseWhoseFirstCallerIsCancelledStillFinishes) {
    Lane lane;
    lane.lane->startOpening();
    settle(lane.context);
    auto gate = platform::Waiter<void>::make();
    lane.sending->finishGate = gate;
    auto first = Operation::start(lane.context, [&] { return lane.lane->close(); });
    EXPECT_FALSE(first->done);
    first->task->cancel();
    settle(lane.context);
    auto second = Operation::start(lane.context, [&] { return lane.lane->close(); });
    EXPECT_FALSE(second->done);
    gate->resume();
    settle(lane.context);
    EXPECT_TRUE(first->done && second->done);
    EXPECT_EQ(lane.sending->finishCount, 1);
    EXPECT_TRUE(Operation::start(lane.context, [&] { return lane.lane->close(); })->succeeded());
}

}  // namespace
}  // namespace kestrand::testing
