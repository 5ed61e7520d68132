/*
 * Tests of QUIC streams between a loopback client and server: each test establishes the pair,
 * spawns coroutines on the shared io_context, and drives that context with runUntil until the
 * spawned results report done, then checks each result's value or its netError, otherError or
 * systemError. The coroutine helpers compose the open, accept, send and read steps, so one side's
 * helper is always spawned together with the other side's counterpart. Runs of runUntil whose
 * predicate always returns false just let the loop work for a fixed time, so packets land or waits
 * get parked before the next step.
 */
#include <gtest/gtest.h>

#include "tests/platform/quic/QuicTestSupport.hpp"

namespace platform {
namespace {

using namespace platform::testing;
using Kind = QuicConnection::State::Kind;

// Accepts the next stream the peer opens, reads it with readAll, and sends everything back with
// FIN; the returned bytes are what the test compares against the payload it sent.
asio::awaitable<std::vector<std::uint8_t>> echoStream(std::shared_ptr<QuicConnection> connection) {
    auto stream = co_await connection->acceptStream();
    auto all = co_await readAll(stream);
    co_await stream->send(all, true);
    co_return all;
}

// Opens a stream and sends the payload with FIN; a unidirectional stream has no reply direction,
// so it returns an empty vector instead of reading.
asio::awaitable<std::vector<std::uint8_t>> sendAndRead(std::shared_ptr<QuicConnection> connection,
                                                       bool bidirectional,
                                                       std::vector<std::uint8_t> payload) {
    auto stream = co_await connection->openStream(bidirectional);
    co_await stream->send(std::move(payload), true);
    if (!bidirectional) {
        co_return std::vector<std::uint8_t>{};
    }
    co_return co_await readAll(stream);
}

// The accepted stream must have been opened by the other side, so isLocal is expected to be false.
asio::awaitable<std::vector<std::uint8_t>> acceptAndReadAll(std::shared_ptr<QuicConnection> connection) {
    auto stream = co_await connection->acceptStream();
    EXPECT_FALSE(stream->isLocal());
    co_return co_await readAll(stream);
}

TEST(QuicStreamTest, LargeTransfersArriveIntactBothWaysOnBothKindsOfStream) {
    struct Case {
        const char* name;
        bool clientOpens;
        bool bidirectional;
    };
    // The four cases cover who opens the stream crossed with whether it is bidirectional; each
    // case builds a fresh pair.
    for (const auto& c : {Case{"client bidi echo", true, true}, Case{"server bidi echo", false, true},
                          Case{"client uni", true, false}, Case{"server uni", false, false}}) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        pair.establish();
        const auto payload = pattern(3 * 1024 * 1024 + 17);  // well past every flow-control window
        auto opener = c.clientOpens ? pair.client : pair.server;
        auto peer = c.clientOpens ? pair.server : pair.client;
        // For bidirectional streams the peer echoes, so both the peer's read and the opener's read
        // must equal the payload; for unidirectional ones only the peer's read is checked.
        auto received = c.bidirectional ? spawn(pair.context, echoStream(peer))
                                        : spawn(pair.context, acceptAndReadAll(peer));
        auto sent = spawn(pair.context, sendAndRead(opener, c.bidirectional, payload));
        // Twenty seconds, because several megabytes must pass repeated flow-control window
        // updates.
        ASSERT_TRUE(runUntil(
            pair.context, [&] { return received->done && sent->done; }, std::chrono::seconds(20)));
        // On failure, the message shows the NetError text if there was one, otherwise the other
        // error's description.
        ASSERT_TRUE(received->value) << (received->netError ? received->netError->what()
                                                            : received->otherError);
        EXPECT_TRUE(*received->value == payload);
        ASSERT_TRUE(sent->value);
        if (c.bidirectional) {
            EXPECT_TRUE(*sent->value == payload);
        }
    }
}

// Sends without FIN, so the same stream can carry more sends afterwards.
asio::awaitable<void> sendOnly(std::shared_ptr<QuicStream> stream, std::vector<std::uint8_t> bytes) {
    co_await stream->send(std::move(bytes), false);
}

TEST(QuicStreamTest, SenderStallsAtThePeersWindowUntilTheReaderConsumes) {
    LoopbackPair pair;
    pair.establish();
    std::shared_ptr<QuicStream> stream;
    // Both are spawned together, but the server's accept completes only once bytes on the stream
    // reach it.
    auto opened = spawn(pair.context, pair.client->openStream(true));
    auto accepted = spawn(pair.context, pair.server->acceptStream());
    ASSERT_TRUE(runUntil(pair.context, [&] { return opened->done; }));
    stream = *opened->value;
    // The first bytes make the stream known to the server.
    auto first = spawn(pair.context, sendOnly(stream, pattern(1'000)));
    ASSERT_TRUE(runUntil(pair.context, [&] { return first->done && accepted->done; }));
    auto serverStream = *accepted->value;

    // 200,000 bytes; with the earlier 1,000 bytes the server must read 201,000 in total.
    auto big = spawn(pair.context, sendOnly(stream, pattern(200'000)));
    // Let the connection settle: the sender must stay blocked at the 64 KiB stream window.
    runUntil(
        pair.context, [] { return false; }, std::chrono::milliseconds(150));
    EXPECT_FALSE(big->done) << "200 KB cannot fit a 64 KiB window that nobody reads";

    // Consuming returns credit, and the rest flows.
    std::size_t total = 0;
    // Reads in chunks of up to 65,536 bytes until all 201,000 have arrived; count refers to total,
    // which outlives the coroutine because the test waits for reader to be done.
    auto reader =
        spawn(pair.context, [](std::shared_ptr<QuicStream> s, std::size_t& count) -> asio::awaitable<void> {
            while (count < 201'000) {
                auto chunk = co_await s->receive(1, 65'536);
                count += chunk.bytes.size();
            }
        }(serverStream, total));
    ASSERT_TRUE(runUntil(pair.context, [&] { return big->done && reader->done; }));
    EXPECT_TRUE(big->value);
    EXPECT_EQ(total, 201'000u);
}

// Bytes nobody will read, because their stream was cancelled by the reader or reset by the sender,
// must give their connection-level credit back: 60 KB streams in turn through a 128 KiB window.
TEST(QuicStreamTest, UnreadBytesOfACancelledOrResetStreamReturnTheConnectionCredit) {
    struct Case {
        const char* name;
        bool readerCancels;
    };
    for (const auto& c : {Case{"reader cancels", true}, Case{"sender resets", false}}) {
        SCOPED_TRACE(c.name);
        auto serverOptions = testOptions();
        // 131,072 bytes of connection credit: two 60,000-byte streams fit (120,000), but the third
        // would reach 180,000, so iterations three and four only get through if the earlier
        // streams' unread bytes were credited back.
        serverOptions.initialMaxData = 2 * 65'536;
        LoopbackPair pair;
        pair.establish(serverOptions);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            auto opened = spawn(pair.context, pair.client->openStream(true));
            ASSERT_TRUE(runUntil(pair.context, [&] { return opened->done; }));
            auto stream = *opened->value;
            auto sent = spawn(pair.context, sendOnly(stream, pattern(60'000)));
            auto accepted = spawn(pair.context, pair.server->acceptStream());
            ASSERT_TRUE(runUntil(pair.context, [&] { return sent->done && accepted->done; }))
                << "the connection window ran out";
            auto serverStream = *accepted->value;
            // The bytes are given time to arrive before the stream is ended, so they count as
            // received but unread.
            runUntil(
                pair.context, [] { return false; }, std::chrono::milliseconds(20));  // the bytes land
            if (c.readerCancels) {
                // The reader cancels with code 5 and never reads the 60,000 bytes.
                serverStream->cancel(5);
                continue;
            }
            // Asks for 60,001 bytes, one more than will ever arrive, so the read stays pending
            // until the sender's reset ends it with ECONNRESET.
            auto waiting = spawn(pair.context, serverStream->receive(60'001, 60'001));
            stream->cancel(5);
            ASSERT_TRUE(runUntil(pair.context, [&] { return waiting->done; }));
            ASSERT_TRUE(waiting->netError);
            EXPECT_TRUE(waiting->netError->isPosix(ECONNRESET));
        }
    }
}

TEST(QuicStreamTest, FinArrivesWithTheLastBytesAndAnEmptyFinEndsTheStream) {
    LoopbackPair pair;
    pair.establish();
    auto stream = spawn(pair.context, pair.client->openStream(true));
    ASSERT_TRUE(runUntil(pair.context, [&] { return stream->done; }));
    auto s = *stream->value;
    auto sent = spawn(pair.context, s->send(pattern(10), true));
    auto accepted = spawn(pair.context, pair.server->acceptStream());
    ASSERT_TRUE(runUntil(pair.context, [&] { return sent->done && accepted->done; }));
    // The 10 bytes came with FIN, so the chunk holding them is already marked complete.
    auto chunk = spawn(pair.context, (*accepted->value)->receive(10, 100));
    ASSERT_TRUE(runUntil(pair.context, [&] { return chunk->done; }));
    ASSERT_TRUE(chunk->value);
    EXPECT_EQ(chunk->value->bytes.size(), 10u);
    EXPECT_TRUE(chunk->value->isComplete);

    // After the end: sending more is refused.
    auto again = spawn(pair.context, s->send(pattern(1), false));
    ASSERT_TRUE(runUntil(pair.context, [&] { return again->done; }));
    ASSERT_TRUE(again->netError);
    EXPECT_TRUE(again->netError->isPosix(EPIPE));

    // A FIN without data on the server's reply direction.
    auto reply = spawn(pair.context, (*accepted->value)->send({}, true));
    auto end = spawn(pair.context, s->receive(1, 10));
    ASSERT_TRUE(runUntil(pair.context, [&] { return reply->done && end->done; }));
    ASSERT_TRUE(end->value);
    EXPECT_TRUE(end->value->bytes.empty());
    EXPECT_TRUE(end->value->isComplete);
}

TEST(QuicStreamTest, ResetIsSeenByTheOtherSideWithItsCode) {
    LoopbackPair pair;
    pair.establish();
    auto opened = spawn(pair.context, pair.client->openStream(true));
    ASSERT_TRUE(runUntil(pair.context, [&] { return opened->done; }));
    auto stream = *opened->value;
    auto sent = spawn(pair.context, stream->send(pattern(100), false));
    auto accepted = spawn(pair.context, pair.server->acceptStream());
    ASSERT_TRUE(runUntil(pair.context, [&] { return sent->done && accepted->done; }));
    auto serverStream = *accepted->value;
    // Consumes all 100 bytes so the next server read has nothing buffered and must wait.
    auto first = spawn(pair.context, serverStream->receive(100, 100));
    ASSERT_TRUE(runUntil(pair.context, [&] { return first->done; }));
    auto waiting = spawn(pair.context, serverStream->receive(1, 100));
    auto clientWaiting = spawn(pair.context, stream->receive(1, 100));
    // Lets both pending reads park before the reset.
    runUntil(
        pair.context, [] { return false; }, std::chrono::milliseconds(20));

    // Cancelling the client's stream with code 7: the server's pending read fails with ECONNRESET
    // carrying code 7, while the client's own pending read fails with ECANCELED.
    stream->cancel(7);
    ASSERT_TRUE(runUntil(pair.context, [&] { return waiting->done && clientWaiting->done; }));
    ASSERT_TRUE(waiting->netError);
    EXPECT_TRUE(waiting->netError->isPosix(ECONNRESET));
    EXPECT_EQ(waiting->netError->applicationCode, 7);
    ASSERT_TRUE(clientWaiting->netError);
    EXPECT_TRUE(clientWaiting->netError->isPosix(ECANCELED));
    // The connection itself is untouched.
    EXPECT_EQ(pair.server->state().kind, Kind::ready);
}

// What a reader gets of bytes that arrived before the connection ended. When the peer ended it,
// they are its last words (a close acknowledgment, then the end of the session): the reader gets
// them first, then the end. When this side cancelled the connection itself, nothing more is read,
// as after a reset or a stream cancel: the read fails with the cancellation.
TEST(QuicStreamTest, BytesThatArrivedBeforeTheEndAreReadOnlyWhenThePeerEndedTheConnection) {
    struct Case {
        const char* name;
        bool peerEnds;
        bool streamEnded;  // the peer's FIN came with the bytes
    };
    for (const auto& c : {Case{"peer closes", true, false}, Case{"own cancel", false, false},
                          Case{"own cancel after the stream's end", false, true}}) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        pair.establish();
        auto opened = spawn(pair.context, pair.client->openStream(true));
        ASSERT_TRUE(runUntil(pair.context, [&] { return opened->done; }));
        auto stream = *opened->value;
        auto greeted = spawn(pair.context, stream->send(pattern(10), false));
        auto accepted = spawn(pair.context, pair.server->acceptStream());
        ASSERT_TRUE(runUntil(pair.context, [&] { return greeted->done && accepted->done; }));
        auto serverStream = *accepted->value;
        // 75 bytes of a pattern seeded with 9, with FIN only in the case where the stream ended.
        auto sent = spawn(pair.context, serverStream->send(pattern(75, 9), c.streamEnded));
        ASSERT_TRUE(runUntil(pair.context, [&] { return sent->done; }));
        // A stream opened after the bytes were sent: once its byte is read, they have arrived too.
        auto marker = spawn(pair.context, sendAndRead(pair.server, false, pattern(1)));
        auto markerRead = spawn(pair.context, acceptAndReadAll(pair.client));
        ASSERT_TRUE(runUntil(pair.context, [&] { return marker->done && markerRead->done; }));
        ASSERT_TRUE(markerRead->value);
        if (c.peerEnds) {
            // The server ends the connection with code 0 and reason "done"; the client reports it
            // as failed.
            pair.server->cancel(0, "done");
            // Nobody reads until the client has seen the close.
            ASSERT_TRUE(runUntil(pair.context, [&] { return pair.client->state().kind == Kind::failed; }));
        } else {
            // Here the client cancels its own connection, after which its stream reads fail with
            // ECANCELED even if the FIN had arrived.
            pair.client->cancel();
        }
        auto last = spawn(pair.context, stream->receive(1, 100));
        ASSERT_TRUE(runUntil(pair.context, [&] { return last->done; }));
        if (!c.peerEnds) {
            EXPECT_TRUE(last->netError && last->netError->isPosix(ECANCELED))
                << "read " << (last->value ? last->value->bytes.size() : 0) << " bytes";
            continue;
        }
        ASSERT_TRUE(last->value) << (last->netError ? last->netError->what() : "no value");
        // The peer's last 75 bytes arrive intact but without FIN, so the chunk is not complete,
        // and the following read reports the connection's end as an error.
        EXPECT_EQ(last->value->bytes, pattern(75, 9));
        EXPECT_FALSE(last->value->isComplete);
        auto end = spawn(pair.context, stream->receive(1, 100));
        ASSERT_TRUE(runUntil(pair.context, [&] { return end->done; }));
        EXPECT_TRUE(end->netError);
    }
}

TEST(QuicStreamTest, StreamCreditIsReturnedSoMoreStreamsThanTheLimitCanBeUsedInTurn) {
    LoopbackPair pair;
    pair.establish();
    constexpr int streams = 25;  // the peer allows 10 at a time
    // Serves the 25 streams one at a time, echoing each before accepting the next.
    auto server = spawn(pair.context, [](std::shared_ptr<QuicConnection> c) -> asio::awaitable<void> {
        for (int i = 0; i < streams; ++i) {
            auto s = co_await c->acceptStream();
            auto all = co_await readAll(s);
            co_await s->send(all, true);
        }
    }(pair.server));
    // Each stream is opened only after the previous echo returned, so the limit is passed only if
    // closed streams give their credit back; a mismatched echo throws, leaving client->value
    // empty.
    auto client = spawn(pair.context, [](std::shared_ptr<QuicConnection> c) -> asio::awaitable<void> {
        for (int i = 0; i < streams; ++i) {
            auto echoed = co_await sendAndRead(c, true, pattern(100, static_cast<std::uint8_t>(i)));
            if (echoed != pattern(100, static_cast<std::uint8_t>(i))) {
                throw std::runtime_error("echo differs");
            }
        }
    }(pair.client));
    ASSERT_TRUE(runUntil(pair.context, [&] { return server->done && client->done; }));
    EXPECT_TRUE(client->value) << client->otherError << (client->netError ? client->netError->what() : "");
}

TEST(QuicStreamTest, UnidirectionalStreamCreditIsReturnedOnceTheReaderHasEverything) {
    LoopbackPair pair;
    pair.establish();
    constexpr int streams = 25;  // the peer allows 10 at a time
    // Counts the streams whose content matches their seeded pattern; the result must be all 25.
    auto server = spawn(pair.context, [](std::shared_ptr<QuicConnection> c) -> asio::awaitable<int> {
        int intact = 0;
        for (int i = 0; i < streams; ++i) {
            auto s = co_await c->acceptStream();
            intact += co_await readAll(s) == pattern(100, static_cast<std::uint8_t>(i)) ? 1 : 0;
        }
        co_return intact;
    }(pair.server));
    // The client opens streams without waiting for replies, so opening beyond the limit depends on
    // the server having read earlier streams to their end.
    auto client = spawn(pair.context, [](std::shared_ptr<QuicConnection> c) -> asio::awaitable<void> {
        for (int i = 0; i < streams; ++i) {
            auto s = co_await c->openStream(false);
            co_await s->send(pattern(100, static_cast<std::uint8_t>(i)), true);
        }
    }(pair.client));
    ASSERT_TRUE(runUntil(pair.context, [&] { return server->done && client->done; }));
    EXPECT_EQ(server->value, streams);
}

TEST(QuicStreamTest, CancellingATaskThatWaitsOnAStreamEndsItAtOnce) {
    LoopbackPair pair;
    pair.establish();
    auto opened = spawn(pair.context, pair.client->openStream(true));
    ASSERT_TRUE(runUntil(pair.context, [&] { return opened->done; }));
    Task<void> receiveTask;
    Task<void> acceptTask;
    // Passing a Task lets the test cancel the spawned coroutine while it is waiting.
    auto receive = spawn(pair.context, (*opened->value)->receive(1, 10), &receiveTask);
    auto accept = spawn(pair.context, pair.server->acceptStream(), &acceptTask);
    // Lets both the receive and the accept park before they are cancelled.
    runUntil(
        pair.context, [] { return false; }, std::chrono::milliseconds(10));
    receiveTask.cancel();
    acceptTask.cancel();
    // The 300 ms bound checks that cancellation ends the waits promptly rather than at a timeout.
    ASSERT_TRUE(runUntil(
        pair.context, [&] { return receive->done && accept->done; }, std::chrono::milliseconds(300)));
    ASSERT_TRUE(receive->systemError);
    EXPECT_TRUE(olvista::isCancellation(*receive->systemError));
    ASSERT_TRUE(accept->systemError);
    EXPECT_TRUE(olvista::isCancellation(*accept->systemError));
    // The stream still works afterwards.
    auto again = spawn(pair.context, (*opened->value)->receive(1, 10));
    auto send = spawn(pair.context, sendOnly(*opened->value, pattern(3)));
    auto serverSide = spawn(pair.context, pair.server->acceptStream());
    ASSERT_TRUE(runUntil(pair.context, [&] { return serverSide->done && send->done; }));
    auto reply = spawn(pair.context, (*serverSide->value)->send(pattern(2), true));
    ASSERT_TRUE(runUntil(pair.context, [&] { return again->done; }));
    ASSERT_TRUE(again->value);
    EXPECT_EQ(again->value->bytes.size(), 2u);
}

}  // namespace
}  // namespace platform
