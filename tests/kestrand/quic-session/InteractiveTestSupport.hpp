/*
 * Drives a QUICInteractiveConnection by hand in tests. FakeByteTransport holds every send and the
 * single receive until the test completes them, and InteractiveHarness builds the connection over
 * it, records each callback it makes and moves bytes between it and an opposite-role olvista
 * handshake peer. settle polls the io_context so coroutines move forward between test steps. pump
 * then repeats three steps until authentication: complete the connection's writes into the peer,
 * let a client-role peer approve, and deliver the peer's answers. After authentication the peer
 * handshake is exchanged for a peer session, so fromPeer and decode only work once authenticate or
 * pump has succeeded; Submission runs one submit call as its own task and keeps its outcome.
 */
#pragma once

// A byte transport whose sends and receives wait for the test, and a peer handshake that the test
// pumps against an interactive connection until both sides are authenticated.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "kestrand/quic-session/QUICInteractiveConnection.hpp"
#include "kestrand/quic-transport/SessionByteTransport.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/olvista/quic-session/QUICSessionPipe.hpp"

namespace kestrand::testing {

using Bytes = std::vector<std::uint8_t>;
using Code = QUICInteractiveConnectionError::Code;
using Phase = QUICInteractiveConnection::Phase;

// Each round restarts the context because poll leaves it stopped once it runs out of ready work,
// and a later poll would otherwise return at once; four rounds give work queued by earlier
// handlers further chances to run, and anything still pending afterwards waits for the next
// settle.
inline void settle(asio::io_context& context) {
    for (int round = 0; round < 4; ++round) {
        context.restart();
        context.poll();
    }
}

// The code of what an exception pointer holds: a session error's case, "cancellation" for the
// cancellation error, or none.
inline std::optional<Code> sessionCode(const std::exception_ptr& error) {
    if (!error) {
        return std::nullopt;
    }
    // Rethrowing is how the held type is tested: only a QUICInteractiveConnectionError yields a
    // code, and null or any other exception type, a cancellation system_error included, yields
    // nullopt.
    try {
        std::rethrow_exception(error);
    } catch (const QUICInteractiveConnectionError& e) {
        return e.code;
    } catch (...) {
        return std::nullopt;
    }
}

// True only for a std::system_error that olvista::isCancellation accepts; null and every other
// exception type give false.
inline bool isCancellation(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return olvista::isCancellation(e);
    } catch (...) {
        return false;
    }
}

// The interactive stream as a fake: every send and receive waits until the test completes it.
struct FakeByteTransport {
    // One parked write: the bytes and the completion the connection waits on, kept until
    // completeSend runs it.
    struct Send {
        Bytes bytes;
        SessionByteTransport::SendCompletion completion;
    };
    // The connection installs these through the set implementations; tests call them directly
    // (report, viabilityHandler(false)) to fake transport events.
    SessionByteTransport::StateHandler stateHandler;
    SessionByteTransport::PathHandler pathHandler;
    SessionByteTransport::BooleanHandler viabilityHandler;
    // Outstanding writes in FIFO order; completeSend always finishes the front one first.
    std::deque<Send> sends;
    // Bytes of completed writes only, in completion order; pending sends are not counted.
    std::vector<Bytes> written;
    // Empty when no receive is in flight; deliver empties it before completing.
    SessionByteTransport::ReceiveCompletion receive;
    // Counts every receive call ever made, so tests can tell when reads were issued relative to
    // authentication.
    int receiveCount = 0;
    bool started = false;
    int cancelCount = 0;
    // Returned by currentPath; starts satisfied, and tests edit its unsatisfiedReason to change
    // what the path policy sees.
    std::optional<platform::NetPath> path = platform::NetPath{
        platform::NetPath::Status::satisfied, platform::NetPath::UnsatisfiedReason::none, {}};

    // Every implementation captures a weak pointer, so a transport that outlives the fake turns
    // calls into no-ops and currentPath into nullopt. The fake holds no pointer back to the
    // transport.
    static std::shared_ptr<SessionByteTransport> make(const std::shared_ptr<FakeByteTransport>& fake) {
        std::weak_ptr<FakeByteTransport> weak = fake;
        SessionByteTransport::Implementations implementations;
        implementations.setStateHandler = [weak](SessionByteTransport::StateHandler handler) {
            if (auto f = weak.lock()) {
                f->stateHandler = std::move(handler);
            }
        };
        implementations.setPathHandler = [weak](SessionByteTransport::PathHandler handler) {
            if (auto f = weak.lock()) {
                f->pathHandler = std::move(handler);
            }
        };
        implementations.setViabilityHandler = [weak](SessionByteTransport::BooleanHandler handler) {
            if (auto f = weak.lock()) {
                f->viabilityHandler = std::move(handler);
            }
        };
        // Better-path notices are never stored, so the fake can never raise one.
        implementations.setBetterPathHandler = [](SessionByteTransport::BooleanHandler) {};
        implementations.start = [weak] {
            if (auto f = weak.lock()) {
                f->started = true;
            }
        };
        implementations.send = [weak](Bytes bytes, SessionByteTransport::SendCompletion completion) {
            if (auto f = weak.lock()) {
                f->sends.push_back(Send{std::move(bytes), std::move(completion)});
            }
        };
        implementations.receive = [weak](SessionByteTransport::ReceiveCompletion completion) {
            if (auto f = weak.lock()) {
                // An overlapping receive only fails the expectation; the new completion still
                // replaces the old one.
                EXPECT_FALSE(f->receive) << "a second receive while one is in flight";
                f->receive = std::move(completion);
                ++f->receiveCount;
            }
        };
        implementations.cancel = [weak] {
            if (auto f = weak.lock()) {
                ++f->cancelCount;
            }
        };
        implementations.currentPath = [weak]() -> std::optional<platform::NetPath> {
            auto f = weak.lock();
            return f ? f->path : std::nullopt;
        };
        implementations.securityDescription = []() -> std::optional<std::string> { return std::nullopt; };
        return std::make_shared<SessionByteTransport>(std::move(implementations));
    }

    void report(SessionByteTransport::State::Kind kind,
                std::optional<platform::NetError> error = std::nullopt) {
        // ASSERT_TRUE returns early, and fails the test, when no state handler is installed yet,
        // which is the case before the connection has started running.
        ASSERT_TRUE(stateHandler);
        stateHandler(SessionByteTransport::State{kind, std::move(error)});
    }

    // Completes the oldest outstanding write; returns its bytes.
    Bytes completeSend(std::optional<platform::NetError> error = std::nullopt) {
        EXPECT_FALSE(sends.empty());
        if (sends.empty()) {
            return {};
        }
        // The bytes are added to written before the completion runs, so anything reading written
        // during that completion, such as the authenticated snapshot, already counts this write.
        // An empty queue fails the expectation and returns no bytes.
        Send send = std::move(sends.front());
        sends.pop_front();
        written.push_back(send.bytes);
        send.completion(std::move(error));
        return send.bytes;
    }

    // Hands one chunk to the receive in flight.
    void deliver(std::optional<Bytes> bytes, bool isComplete = false,
                 std::optional<platform::NetError> error = std::nullopt) {
        ASSERT_TRUE(receive) << "no receive in flight";
        // The slot is cleared before the completion runs, so the connection can issue its next
        // receive from inside it without hitting the in-flight check; the explicit nullptr is
        // needed because a moved-from std::function is not guaranteed empty.
        auto completion = std::move(receive);
        receive = nullptr;
        completion(std::move(bytes), isComplete, std::move(error));
    }
};

inline olvista::QUICControlMessage control(olvista::ControlMessage message) {
    return olvista::QUICControlMessage{std::move(message)};
}
inline olvista::QUICControlMessage ping(std::uint64_t identifier) {
    return control(olvista::ControlMessage::make<olvista::ControlMessage::Kind::ping>({identifier}));
}
inline olvista::QUICControlMessage pong(std::uint64_t identifier) {
    return control(olvista::ControlMessage::make<olvista::ControlMessage::Kind::pong>({identifier}));
}
inline olvista::QUICControlMessage keepWarm() {
    return control(olvista::ControlMessage::make<olvista::ControlMessage::Kind::keepWarm>());
}
inline olvista::InputEvent moveEvent(double x, double y) {
    return olvista::InputEvent(olvista::InputEvent::MouseMove{x, y, {}});
}
// Position is fixed at 10, 20 and the scroll is always continuous; only the deltas and phase vary.
inline olvista::InputEvent scrollEvent(
    double deltaX, double deltaY,
    olvista::InputEvent::Scroll::Phase phase = olvista::InputEvent::Scroll::Phase::changed) {
    olvista::InputEvent::Scroll scroll;
    scroll.deltaX = deltaX;
    scroll.deltaY = deltaY;
    scroll.x = 10;
    scroll.y = 20;
    scroll.phase = phase;
    scroll.isContinuous = true;
    return olvista::InputEvent(scroll);
}
inline olvista::QUICControlMessage input(olvista::InputEvent event) {
    return control(
        olvista::ControlMessage::make<olvista::ControlMessage::Kind::inputEvent>(std::move(event)));
}

// One interactive connection over the fake transport, with the peer's framed handshake. With the
// host role the peer is a client; with the client role (which lets the test send input, as only a
// client may) the peer is a host that approves at once.
struct InteractiveHarness {
    asio::io_context context;
    fakes::ManualClock manual;
    // Passed to makeHostHandshake in both roles, whichever side plays the host.
    quictest::HandshakeRun run;
    quictest::SessionSetup setup;
    olvista::QUICStreamOpener role;
    std::shared_ptr<FakeByteTransport> fake = std::make_shared<FakeByteTransport>();
    // The opposite role's handshake; takePeerSession resets it once its session is taken.
    std::optional<olvista::QUICFramedHandshake> peer;
    // Filled only after authentication; fromPeer and decode dereference it.
    std::optional<olvista::QUICInteractiveSession> peerSession;
    std::shared_ptr<QUICInteractiveConnection> connection;
    std::vector<QUICInteractiveConnectionError> terminalFailures;
    std::vector<bool> pressureReports;
    std::vector<olvista::QUICControlMessage> controls;
    int authenticatedCount = 0;
    int admissionCount = 0;
    // This field and the next are snapshots taken inside the authenticated callback, for ordering
    // checks.
    std::size_t writesBeforeAuthenticated = 0;
    int receivesBeforeAuthenticated = 0;
    // The admission answer when admissionGate is unset.
    bool approves = true;
    // These three flags are read through the connection's isCurrent, credentialIsCurrent and
    // pathPolicy callbacks, so flipping one simulates a loss the next time the connection checks.
    bool current = true;
    bool credentialCurrent = true;
    bool pathAccepted = true;
    std::optional<platform::Task<void>> runTask;
    std::exception_ptr runError;
    bool runEnded = false;
    // Peer bytes buffered until the connection has a receive in flight.
    Bytes toConnection;

    // Both handshakes share the setup and session identifier, each with its own role's generation.
    // The connection's generation defaults to its handshake's; the callbacks capture this, so the
    // harness must stay in place while the connection can still call them.
    explicit InteractiveHarness(olvista::QUICStreamOpener role = olvista::QUICStreamOpener::host,
                                quictest::SessionSetup chosen = {},
                                std::optional<std::uint64_t> generation = std::nullopt)
        : setup(std::move(chosen)), role(role) {
        QUICInteractiveConnection::Configuration configuration;
        configuration.transport = FakeByteTransport::make(fake);
        if (role == olvista::QUICStreamOpener::host) {
            configuration.handshake.emplace(quictest::makeHostHandshake(run, setup),
                                            quictest::sessionIdentifier(), quictest::framedHostGeneration);
            peer.emplace(quictest::makeClientHandshake(setup), quictest::sessionIdentifier(),
                         quictest::framedClientGeneration);
        } else {
            configuration.handshake.emplace(quictest::makeClientHandshake(setup),
                                            quictest::sessionIdentifier(), quictest::framedClientGeneration);
            peer.emplace(quictest::makeHostHandshake(run, setup), quictest::sessionIdentifier(),
                         quictest::framedHostGeneration);
        }
        // Example: a host-role harness built with generation 4 gives a configuration whose
        // generation differs from the handshake's, and run fails with invalidConfiguration.
        configuration.generation =
            generation.value_or(role == olvista::QUICStreamOpener::host ? quictest::framedHostGeneration
                                                                        : quictest::framedClientGeneration);
        configuration.clock = manual.clock();
        configuration.isCurrent = [this] { return current; };
        configuration.credentialIsCurrent = [this] { return credentialCurrent; };
        configuration.pathPolicy = [this](const std::optional<platform::NetPath>&) { return pathAccepted; };
        configuration.onSendPressureChange = [this](bool pressure) { pressureReports.push_back(pressure); };
        configuration.onTerminalFailure = [this](const QUICInteractiveConnectionError& error) {
            terminalFailures.push_back(error);
        };
        connection = QUICInteractiveConnection::make(context.get_executor(), std::move(configuration));
        QUICInteractiveConnection::Callbacks callbacks;
        callbacks.onHostAdmission = [this](olvista::QUICClientHello) { return admit(this); };
        callbacks.onAuthenticated = [this](olvista::QUICHostHello) { return authenticated(this); };
        callbacks.onControl = [this](olvista::QUICControlMessage message) {
            return received(this, std::move(message));
        };
        // Callbacks are installed right after make and before start, so the connection has them
        // from its first run step on.
        connection->setCallbacks(std::move(callbacks));
    }

    // Finishes with cancelled and settles so the run coroutine and pending handlers, which hold
    // this pointer, can end while the members still exist.
    ~InteractiveHarness() {
        if (connection) {
            connection->finish(QUICInteractiveConnectionError(Code::cancelled));
        }
        settle(context);
    }

    // When set, the admission callback waits for the test's answer.
    std::shared_ptr<platform::Waiter<bool>> admissionGate;

    // Counts every admission request; with a gate set, the answer is the value the test resumes it
    // with and approves is ignored.
    static asio::awaitable<bool> admit(InteractiveHarness* self) {
        ++self->admissionCount;
        if (auto gate = self->admissionGate) {
            co_return co_await gate->wait();
        }
        co_return self->approves;
    }

    // The opposite role's generation, used for all peer session encoding and decoding.
    std::uint64_t peerGeneration() const {
        return role == olvista::QUICStreamOpener::host ? quictest::framedClientGeneration
                                                       : quictest::framedHostGeneration;
    }

    // Records how many writes had completed and how many receives had been issued when the owner
    // heard of authentication; tests expect 3 writes and 2 receives in host role.
    static asio::awaitable<void> authenticated(InteractiveHarness* self) {
        ++self->authenticatedCount;
        self->writesBeforeAuthenticated = self->fake->written.size();
        self->receivesBeforeAuthenticated = self->fake->receiveCount;
        co_return;
    }
    static asio::awaitable<void> received(InteractiveHarness* self, olvista::QUICControlMessage message) {
        self->controls.push_back(std::move(message));
        co_return;
    }

    // Catching everything keeps the task itself from failing; the error is kept for runCode, and
    // runEnded is set on either outcome.
    static asio::awaitable<void> runBody(InteractiveHarness* self) {
        try {
            co_await self->connection->run();
        } catch (...) {
            self->runError = std::current_exception();
        }
        self->runEnded = true;
    }

    void start() {
        runTask = platform::Task<void>::start(context, runBody(this));
        settle(context);
    }

    // Reporting ready needs the state handler that run installs, hence start first.
    void ready() {
        start();
        fake->report(SessionByteTransport::State::Kind::ready);
        settle(context);
    }

    // Feeds the connection's writes to the peer and the peer's answers back, until the connection
    // is authenticated or stops moving.
    void pump() {
        // Each step takes the first that applies: complete a connection write into the peer and
        // buffer its answers, let a client-role peer approve and buffer its completion, or hand
        // the buffer to an in-flight receive. When none applies the loop stops, and 64 steps bound
        // it.
        for (int step = 0; step < 64; ++step) {
            settle(context);
            if (connection->phase() == Phase::authenticated || connection->phase() == Phase::finished) {
                break;
            }
            if (!fake->sends.empty()) {
                auto answers = peer->receiveForInteractiveSession(fake->completeSend());
                for (auto& answer : answers) {
                    toConnection.insert(toConnection.end(), answer.begin(), answer.end());
                }
                continue;
            }
            // Only a host peer, which is the case when the harness plays the client, waits for
            // local approval; hostCompletionDidSend confirms the completion was sent under the
            // host generation.
            if (role == olvista::QUICStreamOpener::client && peer->awaitingLocalApproval()) {
                auto completion = peer->completeAfterLocalApproval();
                peer->hostCompletionDidSend(quictest::framedHostGeneration);
                toConnection.insert(toConnection.end(), completion.begin(), completion.end());
                continue;
            }
            if (!toConnection.empty() && fake->receive) {
                // std::exchange hands all buffered bytes over as one chunk and empties the buffer.
                fake->deliver(std::exchange(toConnection, {}));
                continue;
            }
            break;
        }
        // The peer check matters because takePeerSession resets peer, so a second pump after
        // authentication does not take the session again.
        if (connection->phase() == Phase::authenticated && peer && peer->isVerified()) {
            takePeerSession();
        }
    }

    void takePeerSession() {
        // The session is taken under the peer's own generation, and the handshake object is
        // dropped right after.
        peerSession.emplace(peer->takeInteractiveSessionAfterAdmission(peerGeneration()));
        peer.reset();
    }

    void authenticate() {
        ready();
        // All of the peer's opening pieces go in as one chunk for the first receive.
        toConnection = flatten(peer->start());
        pump();
        ASSERT_EQ(connection->phase(), Phase::authenticated);
        ASSERT_TRUE(peerSession.has_value());
    }

    static Bytes flatten(const std::vector<Bytes>& pieces) {
        Bytes all;
        for (const auto& piece : pieces) {
            all.insert(all.end(), piece.begin(), piece.end());
        }
        return all;
    }

    // The peer's records for the connection.
    Bytes fromPeer(const std::vector<olvista::QUICControlMessage>& messages) {
        Bytes bytes;
        for (const auto& message : messages) {
            auto record = peerSession->encode(message, peerGeneration());
            bytes.insert(bytes.end(), record.begin(), record.end());
        }
        return bytes;
    }

    // What the peer decodes from bytes the connection wrote.
    std::vector<olvista::QUICControlMessage> decode(const Bytes& bytes) {
        std::vector<olvista::QUICControlMessage> messages;
        std::int64_t offset = 0;
        while (offset < static_cast<std::int64_t>(bytes.size())) {
            auto result = peerSession->receive(bytes, offset, peerGeneration());
            offset += result.consumedByteCount;
            if (result.message) {
                messages.push_back(std::move(*result.message));
            }
        }
        return messages;
    }

    // Settling first lets timers armed by pending work start before time moves; settling after
    // runs whatever the jump made due.
    void advance(std::chrono::nanoseconds step) {
        settle(context);
        manual.advance(step);
        settle(context);
    }

    std::optional<Code> runCode() const { return sessionCode(runError); }
};

// A submission run as its own task, with its outcome.
struct Submission {
    std::optional<platform::Task<void>> task;
    bool done = false;
    std::exception_ptr error;

    static asio::awaitable<void> body(std::shared_ptr<QUICInteractiveConnection> connection,
                                      std::vector<olvista::QUICControlMessage> messages, bool waits,
                                      std::shared_ptr<Submission> self) {
        try {
            co_await connection->submit(std::move(messages), waits);
        } catch (...) {
            self->error = std::current_exception();
        }
        self->done = true;
    }

    static std::shared_ptr<Submission> start(InteractiveHarness& harness,
                                             std::vector<olvista::QUICControlMessage> messages, bool waits) {
        auto submission = std::make_shared<Submission>();
        submission->task = platform::Task<void>::start(
            harness.context, body(harness.connection, std::move(messages), waits, submission));
        // Settling right away lets a submit that never suspends finish, so done can be checked
        // directly after start.
        settle(harness.context);
        return submission;
    }

    // False while still pending as well as after a throw.
    bool succeeded() const { return done && !error; }
};

}  // namespace kestrand::testing
