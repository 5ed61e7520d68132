/*
 * Drives the framed handshake between a host and a client through SessionPipe. It checks the bytes
 * on the stream, the per-call and total receive budgets, and the rules on call order, generations
 * and hand-over. A client flight is a 48-byte stream header followed by 24-byte record headers and
 * handshake payloads. The host answers with a hello and a proof, waits for local approval, sends
 * its completion and then hands the stream over as an interactive session. Tests feed chunks cut
 * in different ways, or built by hand with recordHeader and concat, and compare errors through
 * failure(), stateError() and streamError().
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICFramedHandshake.hpp"
#include "olvista/quic-session/QUICHandshakeCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "tests/olvista/quic-session/QUICSessionPipe.hpp"

namespace olvista {
namespace {

using namespace quictest;
using StateCode = QUICHandshakeStateError::Code;
using StreamCode = QUICReliableStreamError::Code;
using Kind = ControlMessage::Kind;

// Fixed control messages used as the first traffic after the hand-over and compared by value on
// receipt.
QUICControlMessage ping() {
    return {ControlMessage::make<Kind::ping>(ControlMessage::Ping{})};
}
QUICControlMessage pong() {
    return {ControlMessage::make<Kind::pong>(ControlMessage::Pong{})};
}
QUICControlMessage cursorPosition() {
    return {ControlMessage::make<Kind::cursorPosition>({1024, 7, std::nullopt})};
}

// A record header of the given kind, length and sequence number.
Bytes recordHeader(QUICReliableRecordKind kind, std::int64_t length, std::uint64_t sequence) {
    const auto header = QUICReliableStreamCodec::encode(QUICReliableRecordHeader(length, kind, sequence, 0));
    return {header.begin(), header.end()};
}

// Joins chunks in order, used to put several flights into one receive call.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Pairs how the host-bound and the client-bound streams are cut into receive calls.
struct Chunking {
    const char* name;
    Cutter hostCut;
    Cutter clientCut;
};

// Runs the whole handshake under fourteen chunkings: one byte per call, whole flights, and twelve
// random ones. It then checks both sides agree on the hello, keep their stream roles and can still
// exchange messages.
TEST(QUICFramedHandshakeTest, BothSidesReachTheirSessionsUnderAnyChunkingWithoutLosingBytes) {
    const std::vector<QUICControlMessage> first{ping(), cursorPosition(), pong()};
    std::vector<Chunking> chunkings{{"one byte", oneByteCuts(), oneByteCuts()},
                                    {"whole", wholeCuts(), wholeCuts()}};
    for (unsigned seed = 1; seed <= 12; ++seed) {
        // Host cuts use seeds 1 to 12 and client cuts 101 to 112, so the two directions are not
        // cut alike.
        chunkings.push_back({"random", randomCuts(seed), randomCuts(seed + 100)});
    }
    for (const auto& chunking : chunkings) {
        SCOPED_TRACE(chunking.name);
        SessionPipe pipe;
        // Stops at the host's approval point, where the authenticated client hello is already
        // known.
        pipe.runToApproval(chunking.hostCut);
        ASSERT_TRUE(pipe.host.authenticatedClientHello().has_value());
        EXPECT_EQ(pipe.host.authenticatedClientHello()->clientIdentifier(), clientIdentifier());
        // Completes the handshake and sends first over the handed-over stream. The client must
        // receive all three messages in order, so no bytes around the hand-over are lost.
        auto sessions = pipe.complete(chunking.clientCut, first);
        EXPECT_EQ(sessions.clientReceived, first);
        EXPECT_EQ(sessions.host.negotiatedHello(), sessions.client.negotiatedHello());
        EXPECT_EQ(sessions.host.sender(), QUICStreamOpener::host);
        EXPECT_EQ(sessions.client.sender(), QUICStreamOpener::client);

        // The stream goes on in both directions after the hand-over.
        Pipe back;
        // Traffic now goes client to host on a fresh pipe, encoded with the client's framed
        // generation.
        back.write(sessions.client.encode(pong(), framedClientGeneration));
        std::vector<QUICControlMessage> hostReceived;
        SessionPipe::drain(sessions.host, back, chunking.hostCut, framedHostGeneration, hostReceived);
        EXPECT_EQ(hostReceived, std::vector<QUICControlMessage>{pong()});
    }
}

// The first host call produces nothing. The client's start is one chunk holding the stream header,
// the record header and the hello, so the payload count plus 72 is the chunk size.
TEST(QUICFramedHandshakeTest, FirstAnswersAreFramedExactly) {
    SessionPipe pipe;
    EXPECT_TRUE(pipe.host.start().empty());
    const auto clientFlight = pipe.client.start();
    ASSERT_EQ(clientFlight.size(), 1u);
    // The stream header, then the client hello as record 0.
    const auto header = QUICReliableStreamCodec::decodeStreamHeader(std::span(clientFlight[0]).first(48));
    EXPECT_EQ(header.kind(), QUICStreamKind::interactive);
    EXPECT_EQ(header.sessionIdentifier(), sessionIdentifier());
    const auto record =
        QUICReliableStreamCodec::decodeRecordHeader(std::span(clientFlight[0]).subspan(48, 24));
    EXPECT_EQ(record.kind(), QUICReliableRecordKind::handshake);
    EXPECT_EQ(record.sequenceNumber(), 0u);
    EXPECT_EQ(static_cast<std::size_t>(record.payloadByteCount()) + 72, clientFlight[0].size());

    // The host answers in two chunks. The hello sits behind both headers (72 bytes), then the
    // proof sits behind a record header only (24 bytes) as record 1.
    const auto answers = pipe.host.receiveForInteractiveSession(clientFlight[0]);
    ASSERT_EQ(answers.size(), 2u);
    const auto hello = QUICHandshakeCodec::decode(std::span(answers[0]).subspan(72));
    const auto proof = QUICHandshakeCodec::decode(std::span(answers[1]).subspan(24));
    EXPECT_EQ(hello.tag(), QUICHandshakeMessage::Tag::hostHello);
    EXPECT_EQ(proof.tag(), QUICHandshakeMessage::Tag::hostProof);
    EXPECT_EQ(answers[0].size(), QUICHandshakeCodec::encode(hello).size() + 48 + 24);
    EXPECT_EQ(answers[1].size(), QUICHandshakeCodec::encode(proof).size() + 24);
    EXPECT_EQ(QUICReliableStreamCodec::decodeRecordHeader(std::span(answers[1]).first(24)).sequenceNumber(),
              1u);
    // Two records sent, sequence 0 and 1.
    EXPECT_EQ(pipe.host.sentRecordCount(), 2);
}

// A client hello and client proof arriving in one chunk are both processed. The host returns the
// two answers to the hello and is left awaiting approval.
TEST(QUICFramedHandshakeTest, HelloAndProofInOneChunkAreAnsweredInOrder) {
    SessionPipe pipe;
    pipe.host.start();
    const auto flight = pipe.client.start();
    // A second host, fed nothing, supplies the answers the client needs for its proof.
    const auto answers = pipe.host.receiveForInteractiveSession(flight[0]);
    // The client needs both host answers before it produces its proof.
    const auto proof = pipe.client.receiveForInteractiveSession(concat({answers[0], answers[1]}));
    ASSERT_EQ(proof.size(), 1u);

    SessionPipe again;
    again.host.start();
    const auto sameFlight = again.client.start();
    // Hello and proof in one receive call.
    const auto both = again.host.receiveForInteractiveSession(concat({sameFlight[0], proof[0]}));
    // The nonces are fixed, so the fresh host answers the fresh client with the same bytes.
    EXPECT_EQ(both.size(), 2u);
    EXPECT_TRUE(again.host.awaitingLocalApproval());
}

// Even one byte after the client proof in the same call fails the handshake, and the failure
// discards it. The host stops awaiting approval, and completing afterwards also fails.
TEST(QUICFramedHandshakeTest, BytesBehindTheClientProofAreRefused) {
    SessionPipe pipe;
    pipe.host.start();
    const auto flight = pipe.client.start();
    const auto answers = pipe.host.receiveForInteractiveSession(flight[0]);
    const auto proof = pipe.client.receiveForInteractiveSession(concat({answers[0], answers[1]}));
    EXPECT_EQ(failure([&] {
                  pipe.host.receiveForInteractiveSession(concat({proof[0], {0x00}}));
              }),
              stateError(StateCode::unexpectedMessage));
    EXPECT_FALSE(pipe.host.awaitingLocalApproval());
    EXPECT_EQ(failure([&] { pipe.host.completeAfterLocalApproval(); }),
              stateError(StateCode::unexpectedMessage));
}

TEST(QUICFramedHandshakeTest, AControlRecordBeforeTheHandshakeCompletesNeedsAuthentication) {
    SessionPipe pipe;
    pipe.host.start();
    const auto flight = pipe.client.start();
    const Bytes streamHeader(flight[0].begin(), flight[0].begin() + 48);
    // Reuses the client's real stream header and appends a one-byte control record as record 0,
    // before any authentication.
    const Bytes control = concat({streamHeader, recordHeader(QUICReliableRecordKind::control, 1, 0), {0x01}});
    EXPECT_EQ(failure([&] { pipe.host.receiveForInteractiveSession(control); }),
              streamError(StreamCode::authenticationRequired));
}

TEST(QUICFramedHandshakeTest, ReceiveBudgetsAtAndOnePastTheirLimits) {
    // Interactive mode: 65,536 bytes per call. At the limit the client's flight followed by the
    // start of a largest handshake record fills exactly the handshake registry's budget.
    {
        SessionPipe pipe;
        pipe.host.start();
        const Bytes flight = pipe.client.start()[0];
        Bytes chunk = concat({flight, recordHeader(QUICReliableRecordKind::handshake, 65'536, 1)});
        // Pads the chunk to exactly 65,536 bytes, so the large record is only partly present. The
        // call still succeeds and answers the hello with two chunks.
        chunk.resize(65'536, 0xAB);
        EXPECT_EQ(failure([&] { EXPECT_EQ(pipe.host.receiveForInteractiveSession(chunk).size(), 2u); }),
                  "none");
        // One byte past the per-call limit fails on size alone, whatever the bytes are.
        EXPECT_EQ(failure([&] { pipe.host.receiveForInteractiveSession(Bytes(65'537, 0)); }),
                  streamError(StreamCode::handshakeBudgetExceeded));
    }
    // Plain mode: 262,576 stream bytes in all, checked before anything is decoded.
    for (const std::size_t size : {std::size_t{262'576}, std::size_t{262'577}}) {
        SessionPipe pipe;
        pipe.host.start();
        const Bytes flight = pipe.client.start()[0];
        Bytes chunk = concat({flight, recordHeader(QUICReliableRecordKind::handshake, 65'536, 1)});
        chunk.resize(size, 0xAB);
        // At 262,576 bytes the call fails for a reason other than the budget; one byte more hits
        // the budget check.
        const std::string outcome = failure([&] { pipe.host.receive(chunk); });
        if (size == 262'576) {
            EXPECT_NE(outcome, streamError(StreamCode::handshakeBudgetExceeded));
            EXPECT_NE(outcome, "none");
        } else {
            EXPECT_EQ(outcome, streamError(StreamCode::handshakeBudgetExceeded));
        }
    }
    // The registry's handshake budget (65,632) holds one largest record and not a byte more: a
    // record announcing 65,537 bytes is refused by its header.
    {
        SessionPipe pipe;
        pipe.host.start();
        const Bytes flight = pipe.client.start()[0];
        Bytes bigger = flight;
        const Bytes header = recordHeader(QUICReliableRecordKind::handshake, 65'536, 1);
        bigger.insert(bigger.end(), header.begin(), header.end());
        bigger[bigger.size() - 22] = 0x01;  // 65,536 becomes 65,537 (0x00010001)
        bigger[bigger.size() - 21] = 0x01;
        // The header alone is enough to refuse the record; no payload follows it.
        EXPECT_EQ(failure([&] { pipe.host.receiveForInteractiveSession(bigger); }),
                  streamError(StreamCode::invalidPayloadSize));
    }
}

TEST(QUICFramedHandshakeTest, CallOrderRules) {
    {
        SessionPipe pipe;
        pipe.client.start();
        // Starting the client twice fails, and that failure cancels it.
        EXPECT_EQ(failure([&] { pipe.client.start(); }), stateError(StateCode::unexpectedMessage));
        // Cancelled: the handshake is gone.
        EXPECT_EQ(failure([&] { pipe.client.receiveForInteractiveSession(Bytes{1}); }),
                  stateError(StateCode::unexpectedMessage));
    }
    {
        SessionPipe pipe;
        pipe.host.start();
        // Once a host has received in interactive mode, a plain receive is refused.
        pipe.host.receiveForInteractiveSession(Bytes(10, 0));
        EXPECT_EQ(failure([&] { pipe.host.receive(Bytes(10, 0)); }),
                  stateError(StateCode::unexpectedMessage));
    }
    {
        SessionPipe pipe;
        // Receiving before start is refused.
        EXPECT_EQ(failure([&] { pipe.host.receiveForInteractiveSession(Bytes{1}); }),
                  stateError(StateCode::unexpectedMessage));
    }
}

// After local approval the host stays verified until the hand-over. A stale generation on either
// call fails without changing state. Taking the session before hostCompletionDidSend fails and
// ends verification, and reporting the completion sent twice fails too.
TEST(QUICFramedHandshakeTest, HostCompletionMustBeSentBeforeTheHandOver) {
    SessionPipe pipe;
    pipe.runToApproval(wholeCuts());
    // The completion bytes are queued for the client, but hostCompletionDidSend is never called.
    pipe.toClient.write(pipe.host.completeAfterLocalApproval());
    EXPECT_TRUE(pipe.host.isVerified());
    EXPECT_EQ(failure([&] { pipe.host.takeInteractiveSessionAfterAdmission(framedHostGeneration + 1); }),
              stateError(StateCode::staleGeneration));
    EXPECT_EQ(failure([&] { pipe.host.hostCompletionDidSend(framedHostGeneration + 1); }),
              stateError(StateCode::staleGeneration));
    EXPECT_TRUE(pipe.host.isVerified());
    EXPECT_EQ(failure([&] { pipe.host.takeInteractiveSessionAfterAdmission(framedHostGeneration); }),
              stateError(StateCode::unexpectedMessage));
    EXPECT_FALSE(pipe.host.isVerified());

    SessionPipe twice;
    twice.runToApproval(wholeCuts());
    twice.host.completeAfterLocalApproval();
    twice.host.hostCompletionDidSend(framedHostGeneration);
    EXPECT_EQ(failure([&] { twice.host.hostCompletionDidSend(framedHostGeneration); }),
              stateError(StateCode::unexpectedMessage));
}

TEST(QUICFramedHandshakeTest, StaleHandOverLeavesTheValueUsableAndTheHandOverEmptiesIt) {
    SessionPipe pipe;
    pipe.runToApproval(wholeCuts());
    pipe.toClient.write(pipe.host.completeAfterLocalApproval());
    pipe.host.hostCompletionDidSend(framedHostGeneration);
    pipe.host.takeInteractiveSessionAfterAdmission(framedHostGeneration);
    // After a correct hand-over the host is emptied: it is not verified and has no negotiated
    // hello.
    EXPECT_FALSE(pipe.host.isVerified());
    EXPECT_FALSE(pipe.host.negotiatedHello().has_value());

    // Feeds the client what the host wrote until it verifies, at most 65,536 bytes per call.
    while (!pipe.client.isVerified()) {
        pipe.client.receiveForInteractiveSession(pipe.toClient.read(wholeCuts(), 65'536));
    }
    // A stale generation is refused and leaves the client verified, so the correct take below
    // still works.
    EXPECT_EQ(failure([&] { pipe.client.takeInteractiveSessionAfterAdmission(framedClientGeneration + 1); }),
              stateError(StateCode::staleGeneration));
    auto session = pipe.client.takeInteractiveSessionAfterAdmission(framedClientGeneration);
    EXPECT_FALSE(session.isClosed());
    // Taking the session empties the client, so a second take fails.
    EXPECT_FALSE(pipe.client.isVerified());
    EXPECT_EQ(failure([&] { pipe.client.takeInteractiveSessionAfterAdmission(framedClientGeneration); }),
              stateError(StateCode::unexpectedMessage));
}

TEST(QUICFramedHandshakeTest, LeftOverBytesAtAndPastTheHandOverLimit) {
    // The last byte of the completion arrives with the left-over bytes, so one call of at most
    // 65,536 bytes carries at most 65,535 of them.
    for (const std::size_t pending : {std::size_t{65'535}, std::size_t{65'536}}) {
        SessionPipe pipe;
        pipe.runToApproval(wholeCuts());
        const Bytes completion = pipe.host.completeAfterLocalApproval();
        // Holds back the completion's last byte so it arrives together with the left-over bytes.
        const Bytes head(completion.begin(), completion.end() - 1);
        pipe.client.receiveForInteractiveSession(pipe.toClient.read(wholeCuts(), 65'536));
        pipe.client.receiveForInteractiveSession(head);
        Bytes tail{completion.back()};
        // The call carries 1 + pending bytes. At pending 65,535 it is exactly 65,536 bytes; at
        // 65,536 it is 65,537 and exceeds the per-call budget.
        tail.resize(1 + pending, 0);
        if (pending == 65'536) {
            EXPECT_EQ(failure([&] { pipe.client.receiveForInteractiveSession(tail); }),
                      streamError(StreamCode::handshakeBudgetExceeded));
            // The failing call leaves the client unverified.
            EXPECT_FALSE(pipe.client.isVerified());
            continue;
        }
        pipe.client.receiveForInteractiveSession(tail);
        EXPECT_TRUE(pipe.client.isVerified());
        // Bytes after the completion are kept for the session, not consumed by the handshake.
        EXPECT_EQ(pipe.client.pendingInteractiveByteCount(), static_cast<std::int64_t>(pending));
        auto session = pipe.client.takeInteractiveSessionAfterAdmission(framedClientGeneration);
        EXPECT_TRUE(session.hasPendingBytes());
        // The session's buffered count adds the channel reservation to the left-over bytes.
        EXPECT_EQ(session.bufferedByteCount(),
                  static_cast<std::int64_t>(pending) + QUICReliableStreamLimits::channelReservationByteCount);
    }
}

// A session built by hand with 65,537 initial bytes, one more than a receive call can carry, is
// refused as invalidConfiguration.
TEST(QUICFramedHandshakeTest, TheInteractiveSessionRefusesMoreLeftOverBytesThanOneCallCarries) {
    SessionPipe pipe;
    pipe.runToApproval(wholeCuts());
    pipe.client.receiveForInteractiveSession(pipe.toClient.read(wholeCuts(), 65'536));
    pipe.client.receiveForInteractiveSession(pipe.host.completeAfterLocalApproval());
    // Only this session's negotiated hello is used below.
    auto session = pipe.client.takeInteractiveSessionAfterAdmission(framedClientGeneration);
    // Built directly, the session applies the same bound to what it is handed.
    EXPECT_EQ(
        failure([&] {
            // The registry budget of 65,632 is the same value quoted for the handshake registry in
            // the budget test.
            QUICReliableChannelRegistry registry(sessionIdentifier(), 1, 65'632);
            QUICReliableStreamDecoder decoder(QUICStreamOpener::client, QUICStreamOpener::host, 1, registry);
            const QUICStreamHeader header(QUICStreamKind::interactive, QUICStreamOpener::client,
                                          sessionIdentifier(), 0, QUICReliableStreamCodec::zeroIdentifier);
            QUICInteractiveSession(sessionIdentifier(), 1, session.negotiatedHello(),
                                   QUICReliableRecordEncoder(header, QUICStreamOpener::client),
                                   std::move(decoder), std::move(registry), Bytes(65'537, 0));
        }),
        stateError(StateCode::invalidConfiguration));
}

// In plain mode the handshake still completes and verifies. However, there is no completion to
// report as sent and no interactive session to take.
TEST(QUICFramedHandshakeTest, APlainStreamEndsWithTheHandshake) {
    SessionPipe pipe;
    pipe.host.start();
    auto answers = pipe.host.receive(pipe.client.start()[0]);
    const auto proof = pipe.client.receive(concat({answers[0], answers[1]}));
    pipe.host.receive(proof[0]);
    ASSERT_TRUE(pipe.host.awaitingLocalApproval());
    const Bytes completion = pipe.host.completeAfterLocalApproval();
    EXPECT_TRUE(pipe.host.isVerified());
    EXPECT_EQ(failure([&] { pipe.host.hostCompletionDidSend(framedHostGeneration); }),
              stateError(StateCode::unexpectedMessage));

    pipe.client.receive(completion);
    EXPECT_TRUE(pipe.client.isVerified());
    EXPECT_EQ(failure([&] { pipe.client.takeInteractiveSessionAfterAdmission(framedClientGeneration); }),
              stateError(StateCode::unexpectedMessage));
}

// Construction refuses a host handshake built for another generation, a zero session identifier
// (as a stream-header error), and a client handshake that was already started.
TEST(QUICFramedHandshakeTest, InitialisersCheckGenerationAndFreshness) {
    HandshakeRun run;
    const SessionSetup setup;
    EXPECT_EQ(failure([&] {
                  QUICFramedHandshake(makeHostHandshake(run, setup), sessionIdentifier(),
                                      framedHostGeneration + 1);
              }),
              stateError(StateCode::staleGeneration));
    EXPECT_EQ(
        failure([&] { QUICFramedHandshake(makeClientHandshake(setup), UUID{}, framedClientGeneration); }),
        streamError(StreamCode::invalidStreamHeader));
    auto started = makeClientHandshake(setup);
    // Starting it first is what makes the construction below invalid.
    started.start(framedClientGeneration);
    EXPECT_EQ(failure([&] {
                  QUICFramedHandshake(std::move(started), sessionIdentifier(), framedClientGeneration);
              }),
              stateError(StateCode::invalidConfiguration));
}

}  // namespace
}  // namespace olvista
