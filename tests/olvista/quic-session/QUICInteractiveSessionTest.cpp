/*
 * Tests the interactive control session that a SessionPipe hands over once the handshake reaches
 * approval and completion. The helpers build control messages and raw record headers. openSessions
 * drives a pipe through approval and completion and returns both sessions. WithLeftOvers makes the
 * host write records straight after its completion, so they reach the client inside its handshake
 * buffer. The tests check the order in which left-over records come out, the record-boundary and
 * per-call size rules, record-kind and transport-check restrictions, factory checks, and which
 * failures close the session and which leave it open.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICInteractiveSession.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "tests/olvista/quic-session/QUICSessionPipe.hpp"

namespace olvista {
namespace {

using namespace quictest;
using StreamCode = QUICReliableStreamError::Code;
using Kind = ControlMessage::Kind;

// Messages compare by kind and identifier, so expected values are rebuilt with the same identifier
// rather than kept from the sender.
QUICControlMessage ping(std::uint64_t identifier = 1) {
    return {ControlMessage::make<Kind::ping>(ControlMessage::Ping{identifier})};
}
QUICControlMessage pong(std::uint64_t identifier = 1) {
    return {ControlMessage::make<Kind::pong>(ControlMessage::Pong{identifier})};
}
QUICControlMessage keyframeRequest() {
    return {ControlMessage::make<Kind::requestKeyframe>()};
}
QUICControlMessage cursorPosition() {
    return {ControlMessage::make<Kind::cursorPosition>({1024, 7, std::nullopt})};
}

// Encodes only the header of a control record; callers append the body themselves, so a header can
// declare more payload than is ever sent.
Bytes controlRecordHeader(std::int64_t length, std::uint64_t sequence) {
    const auto header = QUICReliableStreamCodec::encode(
        QUICReliableRecordHeader(length, QUICReliableRecordKind::control, sequence, 0));
    return {header.begin(), header.end()};
}

// Approval and completion both run with whole-chunk cuts; the messages in first are sent during
// completion and show up in the returned clientReceived, as the transport-check test shows.
SessionPipe::Sessions openSessions(SessionSetup setup = {},
                                   const std::vector<QUICControlMessage>& first = {}) {
    SessionPipe pipe(std::move(setup));
    pipe.runToApproval(wholeCuts());
    auto sessions = pipe.complete(wholeCuts(), first);
    return sessions;
}

// A client session whose two left-over records arrived with the host's completion.
struct WithLeftOvers {
    SessionPipe pipe;
    std::optional<QUICInteractiveSession> host;
    std::optional<QUICInteractiveSession> client;

    // The order matters: the host's completion goes into toClient and hostCompletionDidSend runs
    // before the host takes its session; the ping and pong follow in the same pipe. The client
    // then reads everything at once, so both records are still buffered when it takes its session.
    WithLeftOvers() {
        pipe.runToApproval(wholeCuts());
        pipe.toClient.write(pipe.host.completeAfterLocalApproval());
        pipe.host.hostCompletionDidSend(framedHostGeneration);
        host.emplace(pipe.host.takeInteractiveSessionAfterAdmission(framedHostGeneration));
        pipe.toClient.write(host->encode(ping(1), framedHostGeneration));
        pipe.toClient.write(host->encode(pong(2), framedHostGeneration));
        // One read of up to 65,536 bytes takes the completion and both records together, which
        // makes them left-overs rather than later input.
        pipe.client.receiveForInteractiveSession(pipe.toClient.read(wholeCuts(), 65'536));
        client.emplace(pipe.client.takeInteractiveSessionAfterAdmission(framedClientGeneration));
    }
};

TEST(QUICInteractiveSessionTest, LeftOverRecordsComeOutFirstAndInOrder) {
    WithLeftOvers setup;
    auto& client = *setup.client;
    // The two records come out through receivePending before any new bytes can be fed, ping before
    // pong.
    ASSERT_TRUE(client.hasPendingBytes());
    EXPECT_GT(client.bufferedByteCount(), 0);
    EXPECT_EQ(client.receivePending(framedClientGeneration), ping(1));
    EXPECT_TRUE(client.hasPendingBytes());
    EXPECT_EQ(client.receivePending(framedClientGeneration), pong(2));
    EXPECT_FALSE(client.hasPendingBytes());
    // Only the stream's own channel reservation stays.
    EXPECT_EQ(client.bufferedByteCount(), QUICReliableStreamLimits::channelReservationByteCount);
    // Once drained, receivePending answers nullopt rather than failing.
    EXPECT_EQ(client.receivePending(framedClientGeneration), std::nullopt);
}

TEST(QUICInteractiveSessionTest, LeftOverBytesBlockReceiveAndFinish) {
    {
        WithLeftOvers setup;
        // New bytes at offset 0 while left-overs are pending count as a wrong consumption offset,
        // and the failure closes the session.
        EXPECT_EQ(failure([&] { setup.client->receive(Bytes{1}, 0, framedClientGeneration); }),
                  streamError(StreamCode::invalidConsumptionOffset));
        EXPECT_TRUE(setup.client->isClosed());
    }
    {
        WithLeftOvers setup;
        // Finishing with undelivered left-overs is a truncated stream.
        EXPECT_EQ(failure([&] { setup.client->finish(framedClientGeneration); }),
                  streamError(StreamCode::truncatedStream));
        EXPECT_TRUE(setup.client->isClosed());
    }
    {
        WithLeftOvers setup;
        // After draining, finish throws nothing ("none"), and the session ends up closed all the
        // same.
        while (setup.client->hasPendingBytes()) {
            setup.client->receivePending(framedClientGeneration);
        }
        EXPECT_EQ(failure([&] { setup.client->finish(framedClientGeneration); }), "none");
        EXPECT_TRUE(setup.client->isClosed());
    }
}

TEST(QUICInteractiveSessionTest, FinishNeedsARecordBoundary) {
    auto sessions = openSessions();
    const Bytes record = sessions.client.encode(ping(), framedClientGeneration);
    // A record missing its last byte is accepted and held without error; only finish shows that
    // the stream stopped mid-record.
    sessions.host.receive(Bytes(record.begin(), record.end() - 1), 0, framedHostGeneration);
    EXPECT_EQ(failure([&] { sessions.host.finish(framedHostGeneration); }),
              streamError(StreamCode::truncatedStream));
    EXPECT_TRUE(sessions.host.isClosed());
}

TEST(QUICInteractiveSessionTest, ReceiveTakesAtMost65536BytesPerCall) {
    auto sessions = openSessions();
    // The start of one large control record: accepted and held. The client's two handshake
    // records took sequence numbers 0 and 1.
    Bytes chunk = controlRecordHeader(200'000, 2);
    // The chunk is padded with 0x20 to exactly 65,536 bytes including the header; the declared
    // 200,000-byte payload is incomplete, so all 65,536 bytes are consumed and no message is
    // produced.
    chunk.resize(65'536, 0x20);
    const auto result = sessions.host.receive(chunk, 0, framedHostGeneration);
    EXPECT_EQ(result.consumedByteCount, 65'536);
    EXPECT_FALSE(result.message);

    // One byte over the 65,536 limit is refused on size alone, and the session closes.
    EXPECT_EQ(failure([&] { sessions.client.receive(Bytes(65'537, 0), 0, framedClientGeneration); }),
              streamError(StreamCode::sessionBudgetExceeded));
    EXPECT_TRUE(sessions.client.isClosed());
}

// Sequence 2 follows the client's handshake records, so only the handshake kind makes this
// one-byte record wrong; it needs authentication and closes the session.
TEST(QUICInteractiveSessionTest, ARecordOtherThanControlClosesTheSession) {
    auto sessions = openSessions();
    const auto header =
        QUICReliableStreamCodec::encode(QUICReliableRecordHeader(1, QUICReliableRecordKind::handshake, 2, 0));
    Bytes record(header.begin(), header.end());
    record.push_back(0);
    EXPECT_EQ(failure([&] { sessions.host.receive(record, 0, framedHostGeneration); }),
              streamError(StreamCode::authenticationRequired));
    EXPECT_TRUE(sessions.host.isClosed());
}

TEST(QUICInteractiveSessionTest, TransportChecksCarryOnlyPingAndPongAndMakeNothing) {
    SessionSetup setup;
    // A transport-check session carries only ping and pong.
    setup.purpose = QUICHandshakePurpose::transportCheck;
    auto sessions = openSessions(setup, {ping(5)});
    EXPECT_EQ(sessions.clientReceived, std::vector<QUICControlMessage>{ping(5)});
    auto& host = sessions.host;
    auto& client = sessions.client;

    // Pong encodes; a keyframe request is refused locally without closing the session.
    EXPECT_EQ(failure([&] { client.encode(pong(5), framedClientGeneration); }), "none");
    EXPECT_EQ(failure([&] { client.encode(keyframeRequest(), framedClientGeneration); }),
              streamError(StreamCode::operationNotAuthorized));
    EXPECT_FALSE(client.isClosed());

    // All four factories refuse in a transport check, and none of the refusals closes the host.
    for (const auto& make :
         std::vector<std::function<void()>>{[&] { host.makeTransferRegistry(framedHostGeneration); },
                                            [&] { host.makeMediaRegistry(framedHostGeneration); },
                                            [&] { host.makePriorityChannel(framedHostGeneration); },
                                            [&] { host.makeBulkChannel(framedHostGeneration); }}) {
        EXPECT_EQ(failure(make), streamError(StreamCode::operationNotAuthorized));
    }
    EXPECT_FALSE(host.isClosed());

    // A keyframe request the client could only have sent outside the rules closes the host's side.
    auto codecSession = openSessions();
    const Bytes forged = codecSession.client.encode(keyframeRequest(), framedClientGeneration);
    EXPECT_EQ(failure([&] { host.receive(forged, 0, framedHostGeneration); }),
              streamError(StreamCode::operationNotAuthorized));
    EXPECT_TRUE(host.isClosed());
}

TEST(QUICInteractiveSessionTest, FactoriesCheckGenerationStateAndFeature) {
    {
        SessionSetup setup;
        // The negotiated selection names only clipboard-transfer: the priority channel is refused
        // for a missing feature, while the bulk channel is still made.
        setup.features = olvista::testing::closedSelection({"clipboard-transfer"});
        auto sessions = openSessions(setup);
        EXPECT_EQ(failure([&] { sessions.host.makePriorityChannel(framedHostGeneration); }),
                  "QUICControlError.featureNotNegotiated");
        EXPECT_EQ(failure([&] { sessions.host.makeBulkChannel(framedHostGeneration); }), "none");
    }
    auto sessions = openSessions();
    auto& host = sessions.host;
    // A generation one ahead is stale for both factories and encode, and neither failure closes
    // the session.
    EXPECT_EQ(failure([&] { host.makeTransferRegistry(framedHostGeneration + 1); }),
              streamError(StreamCode::staleGeneration));
    EXPECT_EQ(failure([&] { host.encode(ping(), framedHostGeneration + 1); }),
              streamError(StreamCode::staleGeneration));
    EXPECT_FALSE(host.isClosed());

    // The five registries of a session share exactly 96 MiB.
    const auto transfer = host.makeTransferRegistry(framedHostGeneration);
    const auto media = host.makeMediaRegistry(framedHostGeneration);
    EXPECT_EQ(transfer.maximumBufferedByteCount(),
              QUICReliableStreamLimits::maximumTransferBufferedByteCount);
    EXPECT_EQ(media.maximumBufferedByteCount(), QUICReliableStreamLimits::maximumMediaBufferedByteCount);
    // A fresh registry is authenticated, has no channels yet and takes the session's generation.
    EXPECT_TRUE(transfer.isAuthenticated());
    EXPECT_EQ(transfer.channelCount(), 0);
    EXPECT_EQ(transfer.generation(), framedHostGeneration);
    // 100,663,296 bytes is 96 × 1,048,576.
    EXPECT_EQ(transfer.maximumBufferedByteCount() + media.maximumBufferedByteCount() +
                  QUICReliableStreamLimits::maximumPriorityBufferedByteCount +
                  QUICReliableStreamLimits::maximumBulkBufferedByteCount +
                  QUICReliableStreamLimits::maximumInteractiveBufferedByteCount,
              100'663'296);

    // A second cancel throws nothing.
    host.cancel();
    host.cancel();
    EXPECT_TRUE(host.isClosed());
    // After cancel, factories, encode, receivePending and finish all fail as sessionClosed.
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { host.makeMediaRegistry(framedHostGeneration); },
                                            [&] { host.makeBulkChannel(framedHostGeneration); },
                                            [&] { host.encode(ping(), framedHostGeneration); },
                                            [&] { host.receivePending(framedHostGeneration); },
                                            [&] { host.finish(framedHostGeneration); }}) {
        EXPECT_EQ(failure(call), streamError(StreamCode::sessionClosed));
    }
}

TEST(QUICInteractiveSessionTest, AnEncodingErrorLeavesTheSessionOpen) {
    auto sessions = openSessions();
    // A keyframe request goes from the client only.
    EXPECT_EQ(failure([&] { sessions.host.encode(keyframeRequest(), framedHostGeneration); }),
              "QUICControlError.invalidDirection");
    EXPECT_FALSE(sessions.host.isClosed());
    Pipe pipe;
    pipe.write(sessions.host.encode(cursorPosition(), framedHostGeneration));
    std::vector<QUICControlMessage> received;
    // drain feeds the client one byte per call, so the cursor record is rebuilt from single-byte
    // chunks.
    SessionPipe::drain(sessions.client, pipe, oneByteCuts(), framedClientGeneration, received);
    EXPECT_EQ(received, std::vector<QUICControlMessage>{cursorPosition()});
}

}  // namespace
}  // namespace olvista
