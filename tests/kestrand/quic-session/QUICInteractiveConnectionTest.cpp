/*
 * Exercises QUICInteractiveConnection through InteractiveHarness: the handshake in both roles,
 * admission and its deadline, transport reports in each phase, misuse of configuration and run,
 * the receive path's chunk and end-of-stream rules, and loss of session, credential or path
 * currency. Each test drives the fake transport by hand, settles the io_context between steps, and
 * reads the outcome from runCode, the recorded callbacks or the fake's counters. Table-driven
 * tests build a fresh harness for every case, so no case inherits another's state.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "kestrand/quic-session/QUICInteractiveConnection.hpp"
#include "tests/kestrand/quic-session/InteractiveTestSupport.hpp"

namespace kestrand::testing {
namespace {

using Kind = SessionByteTransport::State::Kind;

TEST(QUICInteractiveConnectionTest, HostHandshakeAuthenticatesOnceAfterTheCompletionWasWritten) {
    InteractiveHarness harness;
    harness.authenticate();
    EXPECT_EQ(harness.admissionCount, 1);
    EXPECT_EQ(harness.authenticatedCount, 1);
    // Host hello, host proof and the completion were all written before the owner heard of it.
    EXPECT_EQ(harness.writesBeforeAuthenticated, 3u);
    EXPECT_TRUE(harness.terminalFailures.empty());
    // A receive is already outstanding once the owner has been told, so records sent after the
    // handshake need no further prompting.
    EXPECT_TRUE(harness.connection->hasReceiveInFlight());
    const auto capabilities = harness.connection->capabilities();
    EXPECT_EQ(capabilities.selectedFeatures(), quictest::sessionFeatures());
}

// In the client role the admission callback is never consulted, so its count stays at 0.
TEST(QUICInteractiveConnectionTest, ClientRoleAuthenticatesWithoutAdmission) {
    InteractiveHarness harness(olvista::QUICStreamOpener::client);
    harness.authenticate();
    EXPECT_EQ(harness.admissionCount, 0);
    EXPECT_EQ(harness.authenticatedCount, 1);
}

TEST(QUICInteractiveConnectionTest, ControlMessagesReachTheOwnerInStreamOrder) {
    InteractiveHarness harness;
    harness.authenticate();
    harness.fake->deliver(harness.fromPeer({ping(1), ping(2), pong(3)}));
    settle(harness.context);
    EXPECT_EQ(harness.controls, (std::vector<olvista::QUICControlMessage>{ping(1), ping(2), pong(3)}));
    // Reading goes on after the chunk was delivered.
    EXPECT_TRUE(harness.connection->hasReceiveInFlight());
}

TEST(QUICInteractiveConnectionTest, RejectedClientGetsNoHostCompletion) {
    InteractiveHarness harness;
    harness.approves = false;
    harness.ready();
    harness.toConnection = InteractiveHarness::flatten(harness.peer->start());
    harness.pump();
    EXPECT_EQ(harness.runCode(), Code::admissionRejected);
    // Rejection comes after the host hello and proof but before the completion, and no write is
    // left pending.
    EXPECT_EQ(harness.fake->written.size(), 2u);  // host hello and proof only
    EXPECT_TRUE(harness.fake->sends.empty());
    EXPECT_EQ(harness.authenticatedCount, 0);
    ASSERT_EQ(harness.terminalFailures.size(), 1u);
}

// Approval arrives only after the credential was revoked; the connection still ends with
// authenticationFailed and never writes the completion.
TEST(QUICInteractiveConnectionTest, CredentialRevokedDuringAdmissionEndsWithoutCompletion) {
    InteractiveHarness harness;
    harness.admissionGate = platform::Waiter<bool>::make();
    harness.ready();
    harness.toConnection = InteractiveHarness::flatten(harness.peer->start());
    harness.pump();
    ASSERT_EQ(harness.connection->phase(), Phase::awaitingAdmission);
    harness.credentialCurrent = false;
    harness.admissionGate->resume(true);
    settle(harness.context);
    EXPECT_EQ(harness.runCode(), Code::authenticationFailed);
    EXPECT_EQ(harness.fake->written.size(), 2u);
    EXPECT_TRUE(harness.fake->sends.empty());
}

TEST(QUICInteractiveConnectionTest, AdmissionAnswerAfterSixSecondsIsTooLate) {
    InteractiveHarness harness;
    harness.admissionGate = platform::Waiter<bool>::make();
    harness.ready();
    harness.toConnection = InteractiveHarness::flatten(harness.peer->start());
    harness.pump();
    ASSERT_EQ(harness.connection->phase(), Phase::awaitingAdmission);
    // At 5,999 ms the connection is still waiting and the next millisecond ends it, so the
    // admission deadline is reached at 6,000 ms; the late approval then writes nothing.
    harness.advance(std::chrono::milliseconds(5'999));
    EXPECT_EQ(harness.connection->phase(), Phase::awaitingAdmission);
    harness.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(harness.runCode(), Code::deadlineExceeded);
    harness.admissionGate->resume(true);
    settle(harness.context);
    EXPECT_TRUE(harness.fake->sends.empty());
    EXPECT_EQ(harness.terminalFailures.size(), 1u);
}

TEST(QUICInteractiveConnectionTest, NoReadyTransportWithinThirtySeconds) {
    InteractiveHarness harness;
    harness.start();
    EXPECT_TRUE(harness.fake->started);
    // A waiting report with ENETDOWN does not end the connection while it is connecting; only the
    // 30-second ready deadline does, and the transport is cancelled.
    harness.fake->report(Kind::waiting, platform::NetError(platform::NetError::Domain::posix, ENETDOWN));
    harness.advance(std::chrono::seconds(29));
    EXPECT_EQ(harness.connection->phase(), Phase::connecting);
    harness.advance(std::chrono::seconds(1));
    EXPECT_EQ(harness.runCode(), Code::deadlineExceeded);
    EXPECT_GE(harness.fake->cancelCount, 1);
}

TEST(QUICInteractiveConnectionTest, TransportReportsByPhase) {
    struct Case {
        const char* name;
        bool afterReady;
        Kind kind;
        std::optional<int> posix;
        std::optional<Code> expected;
    };
    // While connecting, waiting is tolerated unless its errno means cancellation or permission;
    // after ready, any waiting ends the run with a code chosen by errno. A nullopt expectation
    // means the run is still going.
    const std::vector<Case> cases{
        {"waiting while connecting", false, Kind::waiting, ENETDOWN, std::nullopt},
        {"cancelled waiting while connecting", false, Kind::waiting, ECANCELED, Code::cancelled},
        {"permission while connecting", false, Kind::waiting, EACCES, Code::permissionDenied},
        {"waiting after ready", true, Kind::waiting, ENETDOWN, Code::connectionFailed},
        {"refused after ready", true, Kind::waiting, ECONNREFUSED, Code::connectionRefused},
        {"failed", true, Kind::failed, ECONNREFUSED, Code::connectionRefused},
        {"failed without error", true, Kind::failed, std::nullopt, Code::connectionFailed},
        {"cancelled", false, Kind::cancelled, std::nullopt, Code::cancelled},
        {"second ready", true, Kind::ready, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InteractiveHarness harness;
        if (c.afterReady) {
            harness.ready();
        } else {
            harness.start();
        }
        std::optional<platform::NetError> error;
        if (c.posix) {
            error = platform::NetError(platform::NetError::Domain::posix, *c.posix);
        }
        harness.fake->report(c.kind, error);
        settle(harness.context);
        if (c.expected) {
            EXPECT_EQ(harness.runCode(), c.expected);
        } else {
            EXPECT_FALSE(harness.runEnded);
        }
    }
}

TEST(QUICInteractiveConnectionTest, ConfigurationAndRunErrors) {
    {
        SCOPED_TRACE("generation differs from the handshake's");
        // Generation 4 differs from the handshake's, so run fails before the transport is started.
        InteractiveHarness harness(olvista::QUICStreamOpener::host, {}, 4);
        harness.start();
        EXPECT_EQ(harness.runCode(), Code::invalidConfiguration);
        EXPECT_FALSE(harness.fake->started);
    }
    {
        SCOPED_TRACE("second run");
        InteractiveHarness harness;
        harness.start();
        std::exception_ptr secondError;
        // A second run on the same connection fails with invalidConfiguration while the first
        // keeps running.
        auto body = [](std::shared_ptr<QUICInteractiveConnection> connection,
                       std::exception_ptr* out) -> asio::awaitable<void> {
            try {
                co_await connection->run();
            } catch (...) {
                *out = std::current_exception();
            }
        };
        platform::Task<void>::start(harness.context, body(harness.connection, &secondError));
        settle(harness.context);
        EXPECT_EQ(sessionCode(secondError), Code::invalidConfiguration);
        EXPECT_FALSE(harness.runEnded);
    }
    {
        SCOPED_TRACE("the running task is cancelled");
        InteractiveHarness harness;
        harness.start();
        // Cancelling the task ends run with cancelled, marks the lifetime no longer current and
        // cancels the transport.
        harness.runTask->cancel();
        settle(harness.context);
        EXPECT_EQ(harness.runCode(), Code::cancelled);
        EXPECT_FALSE(harness.connection->lifetime()->isCurrent());
        EXPECT_GE(harness.fake->cancelCount, 1);
    }
}

TEST(QUICInteractiveConnectionTest, FinishKeepsTheFirstErrorAndReportsOnce) {
    InteractiveHarness harness;
    harness.ready();
    // Only the first finish decides the error; the second changes neither the run's code nor the
    // count of terminal reports.
    harness.connection->finish(QUICInteractiveConnectionError(Code::pathUnavailable));
    harness.connection->finish(QUICInteractiveConnectionError(Code::closed));
    settle(harness.context);
    EXPECT_EQ(harness.runCode(), Code::pathUnavailable);
    ASSERT_EQ(harness.terminalFailures.size(), 1u);
    EXPECT_THROW(harness.connection->capabilities(), QUICInteractiveConnectionError);
}

TEST(QUICInteractiveConnectionTest, CapabilitiesAndRegistriesAreMadeOnce) {
    InteractiveHarness harness;
    harness.ready();
    // Capabilities before authentication throw notAuthenticated rather than returning empty
    // values.
    try {
        harness.connection->capabilities();
        FAIL();
    } catch (const QUICInteractiveConnectionError& error) {
        EXPECT_EQ(error.code, Code::notAuthenticated);
    }
    harness.toConnection = InteractiveHarness::flatten(harness.peer->start());
    harness.pump();
    ASSERT_EQ(harness.connection->phase(), Phase::authenticated);
    // In this host-role harness a client-opener registry is refused, the host-opener one can be
    // made once, and the priority channel can be made once.
    EXPECT_THROW(harness.connection->makeTransferRegistry(olvista::QUICStreamOpener::client),
                 QUICInteractiveConnectionError);
    EXPECT_NO_THROW(harness.connection->makeTransferRegistry(olvista::QUICStreamOpener::host));
    EXPECT_THROW(harness.connection->makeTransferRegistry(olvista::QUICStreamOpener::host),
                 QUICInteractiveConnectionError);
    EXPECT_NO_THROW(harness.connection->makePriorityChannel());
    EXPECT_THROW(harness.connection->makePriorityChannel(), QUICInteractiveConnectionError);
    EXPECT_NO_THROW(harness.connection->makeBulkChannel());
}

// -- Receive path

TEST(QUICInteractiveConnectionTest, ReceiveChunksAndEndsOfStream) {
    struct Case {
        const char* name;
        std::function<void(InteractiveHarness&)> act;
        std::optional<Code> expected;
        std::size_t delivered;
    };
    // The 65,536-byte chunk is within the size limit, so its ping is delivered and only the zero
    // padding fails as a protocolViolation; at 65,537 bytes the chunk is refused before parsing,
    // so nothing is delivered.
    const std::vector<Case> cases{
        {"chunk of 65,536 bytes",
         [](InteractiveHarness& h) {
             auto bytes = h.fromPeer({ping(1)});
             bytes.resize(65'536, 0);
             h.fake->deliver(bytes);
         },
         Code::protocolViolation, 1},
        {"chunk of 65,537 bytes", [](InteractiveHarness& h) { h.fake->deliver(Bytes(65'537, 0)); },
         Code::resourceLimitExceeded, 0},
        {"split record",
         [](InteractiveHarness& h) {
             auto bytes = h.fromPeer({ping(7)});
             // Ten bytes are not a whole record, so nothing is delivered until the rest arrives.
             h.fake->deliver(Bytes(bytes.begin(), bytes.begin() + 10));
             settle(h.context);
             EXPECT_TRUE(h.controls.empty());
             h.fake->deliver(Bytes(bytes.begin() + 10, bytes.end()));
         },
         std::nullopt, 1},
        {"records and end of stream in one chunk",
         [](InteractiveHarness& h) {
             // Complete records are delivered before end of stream closes the connection.
             h.fake->deliver(h.fromPeer({ping(1), pong(2)}), true);
         },
         Code::closed, 2},
        {"empty chunk with end of stream", [](InteractiveHarness& h) { h.fake->deliver(Bytes{}, true); },
         Code::closed, 0},
        {"end of stream inside a record",
         [](InteractiveHarness& h) {
             auto bytes = h.fromPeer({ping(1)});
             // End of stream after five bytes leaves a partial record, a protocolViolation rather
             // than a close.
             h.fake->deliver(Bytes(bytes.begin(), bytes.begin() + 5), true);
         },
         Code::protocolViolation, 0},
        {"empty chunk without end", [](InteractiveHarness& h) { h.fake->deliver(Bytes{}); },
         Code::connectionFailed, 0},
        {"absent chunk without end", [](InteractiveHarness& h) { h.fake->deliver(std::nullopt); },
         Code::connectionFailed, 0},
        {"receive error",
         [](InteractiveHarness& h) {
             h.fake->deliver(std::nullopt, false,
                             platform::NetError(platform::NetError::Domain::posix, ECONNREFUSED));
         },
         Code::connectionRefused, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InteractiveHarness harness;
        harness.authenticate();
        c.act(harness);
        settle(harness.context);
        EXPECT_EQ(harness.runCode(), c.expected);
        EXPECT_EQ(harness.controls.size(), c.delivered);
        // Only while the run goes on must a new receive have been issued.
        if (!c.expected) {
            EXPECT_TRUE(harness.connection->hasReceiveInFlight());
        }
    }
}

TEST(QUICInteractiveConnectionTest, EndOfStreamDuringTheHandshakeFails) {
    InteractiveHarness harness;
    harness.ready();
    // End of stream during the handshake counts as connectionFailed, not closed.
    harness.fake->deliver(InteractiveHarness::flatten(harness.peer->start()), true);
    settle(harness.context);
    EXPECT_EQ(harness.runCode(), Code::connectionFailed);
}

TEST(QUICInteractiveConnectionTest, StaleReceiveCompletionChangesNothing) {
    InteractiveHarness harness;
    harness.authenticate();
    // A copy of the completion kept past delivery; calling it later with a ping and end of stream
    // changes nothing.
    auto stale = harness.fake->receive;
    harness.fake->deliver(harness.fromPeer({ping(1)}));
    settle(harness.context);
    stale(harness.fromPeer({ping(2)}), true, std::nullopt);
    settle(harness.context);
    EXPECT_FALSE(harness.runEnded);
    EXPECT_EQ(harness.controls.size(), 1u);
}

TEST(QUICInteractiveConnectionTest, NoReceiveWhileTheOwnerHandlesAuthentication) {
    InteractiveHarness harness;
    harness.authenticate();
    // One receive before the handshake's two client chunks, none while the owner's handler ran.
    EXPECT_EQ(harness.receivesBeforeAuthenticated, 2);
    // The third receive was issued only after the authenticated handler had returned.
    EXPECT_EQ(harness.fake->receiveCount, 3);
}

// A client unpaired a moment ago gets the host's close and may acknowledge it; before a close was
// submitted, the same bytes end the connection for the lost credential.
TEST(QUICInteractiveConnectionTest, AfterItsCloseTheHostStillReadsAnUnpairedClient) {
    using Kind = olvista::ControlMessage::Kind;
    const auto closeAck = control(olvista::ControlMessage::make<Kind::closeAck>({5}));
    {
        // Without a submitted close, losing the credential makes even a closeAck end the run, and
        // it is not delivered.
        InteractiveHarness harness;
        harness.authenticate();
        harness.credentialCurrent = false;
        harness.fake->deliver(harness.fromPeer({closeAck}));
        settle(harness.context);
        EXPECT_EQ(harness.runCode(), Code::authenticationFailed);
        EXPECT_TRUE(harness.controls.empty());
    }
    InteractiveHarness harness;
    harness.authenticate();
    harness.credentialCurrent = false;
    const olvista::ControlMessage::Close close{
        5,
        olvista::CloseIntent::endSession,
        {olvista::TerminationCode::pairingRequired, olvista::RetryDisposition::rePair, std::nullopt,
         std::nullopt}};
    // Passing false for waits lets the close submission finish within start's settle.
    auto submitted =
        Submission::start(harness, {control(olvista::ControlMessage::make<Kind::close>(close))}, false);
    ASSERT_TRUE(submitted->done);
    EXPECT_FALSE(submitted->error);
    harness.fake->deliver(harness.fromPeer({closeAck}));
    settle(harness.context);
    // With the close submitted, the closeAck from the unpaired client is delivered and the run
    // keeps going.
    EXPECT_FALSE(harness.runCode().has_value());
    EXPECT_EQ(harness.controls, (std::vector<olvista::QUICControlMessage>{closeAck}));
}

TEST(QUICInteractiveConnectionTest, CurrencyLossFinishesWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(InteractiveHarness&)> lose;
        Code expected;
    };
    // A refused path maps to pathUnavailable, unless the path's reason is localNetworkDenied,
    // which maps to permissionDenied.
    const std::vector<Case> cases{
        {"session no longer current", [](InteractiveHarness& h) { h.current = false; }, Code::cancelled},
        {"credential revoked", [](InteractiveHarness& h) { h.credentialCurrent = false; },
         Code::authenticationFailed},
        {"path refused", [](InteractiveHarness& h) { h.pathAccepted = false; }, Code::pathUnavailable},
        {"local network denied",
         [](InteractiveHarness& h) {
             h.pathAccepted = false;
             h.fake->path->unsatisfiedReason = platform::NetPath::UnsatisfiedReason::localNetworkDenied;
         },
         Code::permissionDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InteractiveHarness harness;
        harness.authenticate();
        c.lose(harness);
        // A viability drop is what makes the connection check currency again; changing the flags
        // alone ends nothing.
        harness.fake->viabilityHandler(false);
        settle(harness.context);
        EXPECT_EQ(harness.runCode(), c.expected);
    }
}

}  // namespace
}  // namespace kestrand::testing
