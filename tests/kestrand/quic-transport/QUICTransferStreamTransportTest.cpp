/*
 * Tests two stream adapters against FakeStream, whose send and receive coroutines can be held on
 * Waiters until the test resumes them. TransferFixture connects QUICTransferStreamTransport to the
 * fake through four callables: send, receive, a release counter and an is-current flag. Its tests
 * cover size limits, the one-receiver rule, results that break the rules, finish and cancel. A
 * separate test feeds an encoded stream header in small chunks to readStreamHeader.
 * ByteTransportFixture builds QUICNativeStreamTransport from an Implementations bundle. It checks
 * ready reporting, initial bytes, send limits, cancellation and the replay of failures to state
 * handlers attached late.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-transport/QUICNativeStreamTransport.hpp"
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "tests/kestrand/quic-transport/TransportTestSupport.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using Code = QUICNativeTransportError::Code;

// A stream whose reads and writes park until the test answers them.
struct FakeStream {
    std::vector<std::vector<std::uint8_t>> sent;
    // Replaced by each receive. The test resumes it with what the stream should deliver, or resets
    // it to detect whether a later receive reached the fake.
    std::shared_ptr<platform::Waiter<QUICNativeStreamReceive>> pendingReceive;
    // Set only when parksSends is true. No test here resumes it, so a parked send stays in flight.
    std::shared_ptr<platform::Waiter<void>> pendingSend;
    bool parksSends = false;
    // Counts calls to the release callable given to the transport.
    int releases = 0;
    // Returned by the transport's is-current callable.
    bool current = true;

    // Records the bytes before it may park, so sent counts every send that reached the stream,
    // even one that never completes.
    static asio::awaitable<void> send(FakeStream* self, std::vector<std::uint8_t> bytes) {
        self->sent.push_back(std::move(bytes));
        if (self->parksSends) {
            self->pendingSend = platform::Waiter<void>::make();
            co_await self->pendingSend->wait();
        }
    }
    static asio::awaitable<QUICNativeStreamReceive> receive(FakeStream* self) {
        self->pendingReceive = platform::Waiter<QUICNativeStreamReceive>::make();
        co_return co_await self->pendingReceive->wait();
    }
};

struct TransferFixture : ::testing::Test {
    asio::io_context context;
    FakeStream fake;
    // The four callables, matched by signature: send (its flag ignored), receive (the maximum
    // ignored), release, and is-current.
    std::shared_ptr<QUICTransferStreamTransport> transport = QUICTransferStreamTransport::make(
        context.get_executor(), QUICProbeSessionLifetime::make(),
        {[this](std::vector<std::uint8_t> bytes, bool) { return FakeStream::send(&fake, std::move(bytes)); },
         [this](std::size_t) { return FakeStream::receive(&fake); }, [this] { ++fake.releases; },
         [this] { return fake.current; }});
    QUICTransferStream stream = transport->makeStream();

    template <class T>
    std::shared_ptr<Launched<T>> run(asio::awaitable<T> operation) {
        auto launched = launch(context, std::move(operation));
        settle(context);
        return launched;
    }
};

TEST_F(TransferFixture, SendLimitsLeaveTheStreamUsable) {
    struct Case {
        std::size_t size;
        bool isComplete;
        std::optional<Code> expected;
    };
    // Worked limits: 65,608 bytes pass and 65,609 fail, and an empty send fails unless it
    // completes the stream. After that completing send, any further send fails as closed. Only the
    // two accepted sends reach the fake, and no failure here releases the stream.
    const std::vector<Case> cases{
        {65'609, false, Code::resourceLimitExceeded},
        {0, false, Code::resourceLimitExceeded},
        {65'608, false, std::nullopt},
        {0, true, std::nullopt},
        {1, false, Code::closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto sending = run(stream.send(std::vector<std::uint8_t>(c.size, 1), c.isComplete));
        ASSERT_TRUE(sending->done);
        EXPECT_EQ(nativeCode(sending->error), c.expected);
    }
    EXPECT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(fake.releases, 0);
}

TEST_F(TransferFixture, ReceiveLimitsEndAndDuplicateConsumer) {
    // The maximum must be between 1 and 65,536, so 0 and 65,537 are both refused before reaching
    // the stream.
    EXPECT_EQ(nativeCode(run(stream.receive(0))->error), Code::resourceLimitExceeded);
    EXPECT_EQ(nativeCode(run(stream.receive(65'537))->error), Code::resourceLimitExceeded);
    auto first = run(stream.receive(65'536));
    // While the first receive waits on the fake, a second one fails with duplicateConsumer and
    // leaves the first pending.
    auto second = run(stream.receive(10));
    EXPECT_EQ(nativeCode(second->error), Code::duplicateConsumer);
    EXPECT_FALSE(first->done);
    // The end flag comes with the two bytes, so this receive both delivers data and marks the
    // peer's end.
    fake.pendingReceive->resume(QUICNativeStreamReceive{{7, 8}, true});
    settle(context);
    ASSERT_TRUE(first->done && first->value);
    EXPECT_EQ(**first->value, (std::vector<std::uint8_t>{7, 8}));
    // The peer's end was seen: later receives return nothing without reaching the stream.
    fake.pendingReceive.reset();
    auto after = run(stream.receive(10));
    EXPECT_TRUE(after->done && !after->value->has_value());
    EXPECT_FALSE(fake.pendingReceive);
}

TEST_F(TransferFixture, ResultBreakingTheRulesFinishesTheStream) {
    auto receiving = run(stream.receive(4));
    // Five bytes answer a receive that asked for at most four. The transport fails it as
    // invalidProtocol, releases the stream once, and later sends fail as cancelled.
    fake.pendingReceive->resume(QUICNativeStreamReceive{{1, 2, 3, 4, 5}, false});
    settle(context);
    EXPECT_EQ(nativeCode(receiving->error), Code::invalidProtocol);
    EXPECT_EQ(fake.releases, 1);
    EXPECT_EQ(nativeCode(run(stream.send({1}, false))->error), Code::cancelled);
}

// The send stays parked on the fake. Both finish calls still complete, the stream is released
// exactly once, and the parked send ends with an error.
TEST_F(TransferFixture, FinishFromTwoCallersReleasesOnceAfterBothDirectionsStopped) {
    fake.parksSends = true;
    auto sending = run(stream.send({1}, false));
    auto a = run(stream.finish());
    auto b = run(stream.finish());
    settle(context);
    EXPECT_TRUE(a->done && b->done);
    EXPECT_EQ(fake.releases, 1);
    EXPECT_TRUE(sending->done && sending->error);
}

TEST_F(TransferFixture, CancelThenSendIsCancelled) {
    // A cancel before any send releases the stream once, after settling.
    stream.cancel();
    EXPECT_EQ(nativeCode(run(stream.send({1}, false))->error), Code::cancelled);
    settle(context);
    EXPECT_EQ(fake.releases, 1);
    fake.current = false;
}

// Each header is read back with the expected session and the host as local opener. Only a
// client-opened priority header for that session is accepted. A different session, a host opener,
// or the interactive kind each fail with invalidProtocol.
TEST(ReadStreamHeaderTest, AssemblesChunksAndRefusesForeignHeaders) {
    const olvista::UUID session = [] {
        olvista::UUID u;
        u.bytes.fill(3);
        return u;
    }();
    auto bytesOf = [](const olvista::QUICStreamHeader& header) {
        const auto encoded = olvista::QUICReliableStreamCodec::encode(header);
        return std::vector<std::uint8_t>(encoded.begin(), encoded.end());
    };
    struct Case {
        const char* name;
        olvista::QUICStreamHeader header;
        bool accepted;
    };
    olvista::UUID other;
    other.bytes.fill(4);
    const std::vector<Case> cases{
        {"client priority",
         olvista::QUICStreamHeader(olvista::QUICStreamKind::priority, olvista::QUICStreamOpener::client,
                                   session, 2, {}),
         true},
        {"other session",
         olvista::QUICStreamHeader(olvista::QUICStreamKind::priority, olvista::QUICStreamOpener::client,
                                   other, 2, {}),
         false},
        {"local opener",
         olvista::QUICStreamHeader(olvista::QUICStreamKind::priority, olvista::QUICStreamOpener::host,
                                   session, 2, {}),
         false},
        {"interactive",
         olvista::QUICStreamHeader(olvista::QUICStreamKind::interactive, olvista::QUICStreamOpener::client,
                                   session, 0, {}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        auto remaining = std::make_shared<std::vector<std::uint8_t>>(bytesOf(c.header));
        QUICTransferStream stream;
        // Hands out at most 10 bytes per read.
        stream.receive =
            [remaining](std::size_t maximum) -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
            // Takes the smallest of the requested maximum, 10 and what is left, and removes it
            // from the shared buffer, so the next read continues from there. Once the buffer is
            // empty it yields an empty chunk.
            const auto n = std::min<std::size_t>({maximum, 10, remaining->size()});
            std::vector<std::uint8_t> chunk(remaining->begin(),
                                            remaining->begin() + static_cast<std::ptrdiff_t>(n));
            remaining->erase(remaining->begin(), remaining->begin() + static_cast<std::ptrdiff_t>(n));
            co_return chunk;
        };
        auto read = launch(context, readStreamHeader(stream, session, olvista::QUICStreamOpener::host));
        settle(context);
        ASSERT_TRUE(read->done);
        if (c.accepted) {
            ASSERT_TRUE(read->value);
            EXPECT_EQ(*read->value, c.header);
        } else {
            EXPECT_EQ(nativeCode(read->error), Code::invalidProtocol);
        }
    }
}

struct ByteTransportFixture : ::testing::Test {
    asio::io_context context;
    FakeStream fake;
    std::optional<platform::NetError> reported;
    int cancelled = 0;
    std::shared_ptr<QUICNativeStreamTransport> transport;
    std::vector<platform::QuicConnection::State::Kind> states;

    // The initial bytes are optional and handed to the transport as initialReceiveBytes.
    // currentPath returns no path, and isCurrent always returns true.
    void make(std::optional<std::vector<std::uint8_t>> initial = std::nullopt) {
        QUICNativeStreamTransport::Implementations implementations;
        implementations.endpointDescription = "QUIC interactive stream";
        implementations.currentPath = [] { return std::optional<platform::NetPath>(); };
        implementations.send = [this](std::vector<std::uint8_t> bytes) {
            return FakeStream::send(&fake, std::move(bytes));
        };
        implementations.receive = [this](std::size_t) { return FakeStream::receive(&fake); };
        implementations.cancel = [this] { ++cancelled; };
        implementations.onFailure = [this](const platform::NetError& error) { reported = error; };
        implementations.isCurrent = [] { return true; };
        implementations.initialReceiveBytes = std::move(initial);
        transport = QUICNativeStreamTransport::make(context.get_executor(), std::move(implementations));
    }
    // Appends the kind of each reported state, in order.
    SessionByteTransport::StateHandler recorder() {
        return [this](const platform::QuicConnection::State& state) { states.push_back(state.kind); };
    }
};

using StateKind = platform::QuicConnection::State::Kind;

// Starting twice and attaching the handler only afterwards still yields exactly one ready, which
// the handler hears. With currentPath giving no path, setting a path handler calls it zero times.
TEST_F(ByteTransportFixture, ReadyIsReportedOnceWhicheverComesFirst) {
    make();
    transport->start();
    transport->start();
    transport->setStateHandler(recorder());
    EXPECT_EQ(states, std::vector<StateKind>{StateKind::ready});
    auto bytes = std::make_shared<SessionByteTransport>(transport->makeSessionByteTransport());
    EXPECT_EQ(bytes->endpointDescription(), "QUIC interactive stream");
    int pathCalls = 0;
    bytes->setPathHandler([&](const platform::NetPath&) { ++pathCalls; });
    EXPECT_EQ(pathCalls, 0);
}

// The first receive is served from the 48 initial bytes and never reaches the fake. The second
// waits on the fake for two bytes. The third gets an empty chunk flagged complete, which is
// recorded as size 0.
TEST_F(ByteTransportFixture, InitialBytesComeFirstThenTheStreamThenItsEnd) {
    make(std::vector<std::uint8_t>(48, 9));
    std::vector<std::pair<std::size_t, bool>> received;
    auto completion = [&](std::optional<std::vector<std::uint8_t>> bytes, bool complete,
                          std::optional<platform::NetError> error) {
        EXPECT_FALSE(error);
        received.emplace_back(bytes ? bytes->size() : 0, complete);
    };
    transport->receive(completion);
    EXPECT_FALSE(fake.pendingReceive);
    transport->receive(completion);
    settle(context);
    fake.pendingReceive->resume(QUICNativeStreamReceive{{1, 2}, false});
    settle(context);
    transport->receive(completion);
    settle(context);
    fake.pendingReceive->resume(QUICNativeStreamReceive{{}, true});
    settle(context);
    EXPECT_EQ(received, (std::vector<std::pair<std::size_t, bool>>{{48, false}, {2, false}, {0, true}}));
}

TEST_F(ByteTransportFixture, SendSizeLimitAndSecondSendFailTheTransport) {
    struct Case {
        std::size_t size;
        bool secondSend;
        std::optional<std::errc> expected;
    };
    // 4,194,376 bytes are accepted and one byte more fails with message_size. A second send while
    // the first is parked fails with connection_already_in_progress. Each failure becomes the
    // terminal error and cancels the stream once.
    for (const auto& c :
         {Case{4'194'376, false, std::nullopt}, Case{4'194'377, false, std::errc::message_size},
          Case{1, true, std::errc::connection_already_in_progress}}) {
        SCOPED_TRACE(c.size);
        make();
        fake.parksSends = c.secondSend;
        std::optional<platform::NetError> result;
        bool completed = false;
        transport->send(std::vector<std::uint8_t>(c.size, 0), [&](std::optional<platform::NetError> error) {
            completed = true;
            result = error;
        });
        if (c.secondSend) {
            settle(context);
            transport->send({1}, [](std::optional<platform::NetError>) {});
        }
        settle(context);
        ASSERT_TRUE(completed);
        if (c.expected) {
            ASSERT_TRUE(result);
            EXPECT_TRUE(isPlatformError(*result, *c.expected));
            ASSERT_TRUE(transport->terminalError());
            EXPECT_TRUE(isPlatformError(*transport->terminalError(), *c.expected));
            EXPECT_EQ(cancelled, 1);
        } else {
            EXPECT_FALSE(result);
        }
        // make rebuilds only the transport, so the fixture's counters are reset by hand between
        // cases.
        cancelled = 0;
        fake.parksSends = false;
    }
}

TEST_F(ByteTransportFixture, CancelledTransportReportsCancellationAlways) {
    make();
    transport->start();
    bool receiveFailed = false;
    transport->receive([&](auto, bool, std::optional<platform::NetError> error) {
        receiveFailed = error && isPlatformError(*error, std::errc::operation_canceled);
    });
    settle(context);
    // Cancelling fails the pending receive with operation_canceled.
    transport->cancel();
    // The stream's own failure arriving afterwards is still recorded as cancellation.
    transport->fail(platformError(std::errc::io_error));
    settle(context);
    EXPECT_TRUE(receiveFailed);
    ASSERT_TRUE(reported);
    EXPECT_TRUE(isPlatformError(*reported, std::errc::operation_canceled));
    // A handler attached after cancellation hears only cancelled.
    transport->setStateHandler(recorder());
    EXPECT_EQ(states, std::vector<StateKind>{StateKind::cancelled});
    // The underlying cancel runs once even though fail came afterwards.
    EXPECT_EQ(cancelled, 1);
}

// A failure reached before any handler exists is replayed to the handler when it is set.
TEST_F(ByteTransportFixture, HandlerAfterAFailureHearsOfIt) {
    make();
    transport->fail(platformError(std::errc::io_error));
    transport->setStateHandler(recorder());
    EXPECT_EQ(states, std::vector<StateKind>{StateKind::failed});
}

}  // namespace
}  // namespace kestrand
