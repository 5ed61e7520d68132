/*
 * Tests QUICNativeConnection's own rules: which errors count as an orderly closure, the QUIC
 * options it asks for, and how the outcome of start() follows its body and the terminal error its
 * state records. DirectHost runs a platform QUIC listener on loopback and wraps each accepted
 * connection in a QUICNativeConnection itself, so the test sees what start() throws and when it
 * ends. In each case a client connects and the test waits for the native connection to be ready.
 * It may then terminate the state while the body waits. Finally it checks start's error, the
 * terminal error, that the connection is released, and that the client turns terminal.
 */
#include <gtest/gtest.h>

#include "tests/kestrand/quic-transport/LoopbackHost.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using namespace std::chrono_literals;
using platform::testing::runUntil;
using Code = QUICNativeTransportError::Code;
using SessionCode = QUICInteractiveConnectionError::Code;

TEST(QUICNativeConnectionOrderlyClosureTest, OnlyCancellationAndClosedAreOrderly) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool orderly;
    };
    auto native = [](Code code) { return std::make_exception_ptr(QUICNativeTransportError(code)); };
    auto session = [](SessionCode code) {
        return std::make_exception_ptr(QUICInteractiveConnectionError(code));
    };
    // Only cancellation and the cancelled or closed codes of either error type are orderly; every
    // other code, and any unrelated exception, is not.
    const std::vector<Case> cases{
        {"cancellation", std::make_exception_ptr(olvista::cancellationError()), true},
        {"native cancelled", native(Code::cancelled), true},
        {"native closed", native(Code::closed), true},
        {"session cancelled", session(SessionCode::cancelled), true},
        {"session closed", session(SessionCode::closed), true},
        {"native pathUnavailable", native(Code::pathUnavailable), false},
        {"session protocolViolation", session(SessionCode::protocolViolation), false},
        {"other", std::make_exception_ptr(std::runtime_error("x")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QUICNativeConnection::isOrderlyClosure(c.error), c.orderly);
    }
}

TEST(QUICNativeConnectionOptionsTest, OneProtocolAndTheTransportLimits) {
    const auto options = QUICNativeConnection::makeQUICOptions();
    EXPECT_EQ(options.alpn, std::vector<std::string>{"brivon"});
    EXPECT_EQ(options.initialMaxBidirectionalStreams, 10u);
    EXPECT_EQ(options.initialMaxUnidirectionalStreams, 10u);
    // Connection-wide data is ten streams' worth of per-stream data: 10 × 65,536 = 655,360 bytes.
    EXPECT_EQ(options.initialMaxData, 10u * options.initialMaxStreamDataBidirectionalLocal);
    EXPECT_EQ(options.initialMaxStreamDataBidirectionalLocal, 65'536u);
    EXPECT_EQ(options.initialMaxStreamDataBidirectionalRemote, 65'536u);
    EXPECT_EQ(options.initialMaxStreamDataUnidirectional, 65'536u);
    EXPECT_EQ(options.maxDatagramFrameSize, 1'200u);
    EXPECT_FALSE(options.keepAlive);
}

// A platform listener whose connections the test starts itself, so the start's own outcome shows.
struct DirectHost {
    asio::io_context context;
    fakes::ManualClock manual;
    platform::testing::Certificate certificate = platform::testing::makeCertificate();
    std::shared_ptr<platform::QuicListener> listener;
    platform::Task<void> listening;
    std::function<asio::awaitable<void>(std::shared_ptr<QUICNativeConnection>)> body;
    std::shared_ptr<QUICNativeConnection> native;
    bool startEnded = false;
    std::exception_ptr startError;

    DirectHost() {
        platform::ListenerParameters parameters;
        parameters.quic = QUICNativeConnection::makeQUICOptions();
        parameters.identity = platform::TlsIdentity::make(certificate.der, certificate.keyDer);
        parameters.restrictions.peerToPeerIncluded = true;
        parameters.localAddress = "::1";
        // Built straight from the platform listener with the connection's own options, not through
        // the native listener runner.
        listener = platform::QuicListener::make(context.get_executor(), parameters);
        listening = platform::Task<void>::start(
            context, listener->run([this](std::shared_ptr<platform::QuicConnection> c) { return serve(c); }));
    }
    ~DirectHost() {
        listener->cancel();
        listening.cancel();
        for (int i = 0; i < 20; ++i) {
            settle(context);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<platform::QuicConnection> connection) {
        // Uses the manual clock, a 10-second duration and no optional value, with three functions
        // that return fixed answers: true, true for any path, and false.
        QUICNativeConnection::Configuration configuration{manual.clock(),
                                                          10s,
                                                          std::nullopt,
                                                          [] { return true; },
                                                          [](const platform::NetPath&) { return true; },
                                                          [] { return false; }};
        native =
            QUICNativeConnection::make(context.get_executor(), connection, olvista::UUID{}, configuration);
        std::weak_ptr<QUICNativeConnection> weak = native;
        // The body is looked up only when start() calls it, so each case can set host.body after
        // the host exists. The weak reference is locked at that moment.
        QUICNativeConnection::Body bound = [this, weak]() { return body(weak.lock()); };
        try {
            co_await native->start(std::move(bound));
        } catch (...) {
            // Stored rather than propagated, so the test can compare the code that start() threw.
            startError = std::current_exception();
        }
        startEnded = true;
    }

    std::shared_ptr<platform::QuicConnection> connect() {
        platform::ClientParameters parameters;
        parameters.quic = platform::testing::testOptions();
        parameters.verifyPeer = platform::pinCertificateSha256(certificate.sha256);
        auto client = platform::QuicConnection::connect(
            context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("::1"), *listener->port()),
            std::move(parameters));
        client->start();
        return client;
    }
};

asio::awaitable<void> waitThenThrow(std::shared_ptr<QUICNativeConnection> connection,
                                    std::optional<Code> thrown) {
    try {
        // Swallows whatever the wait throws, so the only outcome that follows is the code passed
        // in.
        co_await connection->state()->waitUntilAuthenticated();
    } catch (...) {
    }
    if (thrown) {
        throw QUICNativeTransportError(*thrown);
    }
}

TEST(QUICNativeConnectionLifecycleTest, StartOutcomeFollowsTheBodyAndTheTerminalError) {
    struct Case {
        const char* name;
        // Recorded by the test while the body waits; none lets the body end first.
        std::optional<Code> recorded;
        // What the body throws once it ends; none returns.
        std::optional<Code> bodyThrows;
        std::optional<Code> startThrows;
        Code terminal;
    };
    // Traced through the cases: a body that throws resourceLimitExceeded makes start() throw it,
    // and the terminal error is cancelled. After closed is recorded, start() throws the body's own
    // failure. After cancelled is recorded, a returning body still leaves start() throwing
    // cancelled. A recorded permissionDenied wins over the body's pathUnavailable.
    const std::vector<Case> cases{
        {"body returns", std::nullopt, std::nullopt, std::nullopt, Code::closed},
        {"body throws", std::nullopt, Code::resourceLimitExceeded, Code::resourceLimitExceeded,
         Code::cancelled},
        {"closed, then the body fails", Code::closed, Code::pathUnavailable, Code::pathUnavailable,
         Code::closed},
        {"cancelled, then the body returns", Code::cancelled, std::nullopt, Code::cancelled, Code::cancelled},
        {"a failure ends it at once", Code::permissionDenied, Code::pathUnavailable, Code::permissionDenied,
         Code::permissionDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirectHost host;
        bool release = false;
        host.body = [&](std::shared_ptr<QUICNativeConnection> connection) -> asio::awaitable<void> {
            // A body in a case with a recorded code waits until the test terminates the state.
            // Otherwise it ends at once, returning or throwing bodyThrows.
            if (c.recorded) {
                return waitThenThrow(connection, c.bodyThrows);
            }
            return [](bool& release, std::optional<Code> thrown) -> asio::awaitable<void> {
                release = true;
                if (thrown) {
                    throw QUICNativeTransportError(*thrown);
                }
                co_return;
            }(release, c.bodyThrows);
        };
        auto client = host.connect();
        // Waits until serve has made the native connection and its state is ready.
        ASSERT_TRUE(runUntil(host.context, [&] { return host.native && host.native->state()->isReady(); }));
        if (c.recorded) {
            // Settling first lets the body reach its wait before the state is terminated.
            settle(host.context);
            host.native->state()->terminate(*c.recorded);
        }
        ASSERT_TRUE(runUntil(host.context, [&] { return host.startEnded; }));
        EXPECT_EQ(nativeCode(host.startError), c.startThrows);
        EXPECT_EQ(host.native->state()->terminalError(), c.terminal);
        // Once start() has ended, the native object no longer holds its platform connection.
        EXPECT_FALSE(host.native->hasConnection());
        // The peer hears of the end.
        EXPECT_TRUE(runUntil(host.context, [&] { return client->isTerminal(); }));
    }
}

}  // namespace
}  // namespace kestrand
