/*
 * Runs a QUICSessionConnection with no network for unit tests. SessionHarness fills a
 * Configuration whose transport is a FakeByteTransport and whose stream openers return in-memory
 * FakeStreams, with switches for authority, credential, path and transport failure. start makes
 * the session and runs it as a task; authenticate then pumps the client's framed handshake against
 * it by hand until the client holds its own interactive session. FakeStream keeps what the session
 * sends and queues or hands over what the test pushes, and FakeChannel stands in for transfer and
 * media channels. Operation runs one awaitable as a task and records how it ended.
 */
#pragma once

// A session connection over the fake interactive transport with in-memory channel streams, and a
// client side (framed handshake, interactive session, lanes) the test drives.

#include <deque>
#include <string>

#include "kestrand/quic-session/QUICSessionConnection.hpp"
#include "tests/kestrand/quic-session/InteractiveTestSupport.hpp"

namespace kestrand::testing {

// One channel stream in memory: what the session writes is kept; what it reads the test pushes.
struct FakeStream : std::enable_shared_from_this<FakeStream> {
    std::string name;
    // When set, the stream's name is appended here on its first cancel, so events shows the order
    // of cancellation.
    std::vector<std::string>* events = nullptr;
    // One entry per send call; allSent joins them.
    std::vector<Bytes> sent;
    // Chunks pushed while no read is waiting, delivered first-in first-out.
    std::deque<std::optional<Bytes>> incoming;
    // The one pending read, if any.
    std::shared_ptr<platform::Waiter<std::optional<Bytes>>> reader;
    int cancelCount = 0;
    int finishCount = 0;
    // While set, the next finish waits here.
    std::shared_ptr<platform::Waiter<void>> finishGate;

    static std::shared_ptr<FakeStream> make(std::string name = {},
                                            std::vector<std::string>* events = nullptr) {
        auto stream = std::make_shared<FakeStream>();
        stream->name = std::move(name);
        stream->events = events;
        return stream;
    }

    // A waiting reader gets the chunk directly; reader is cleared before the resume so that a new
    // receive made during the resume can install its own reader. With no reader, the chunk is
    // queued.
    void push(std::optional<Bytes> chunk) {
        if (reader) {
            auto waiting = std::exchange(reader, nullptr);
            waiting->resume(std::move(chunk));
        } else {
            incoming.push_back(std::move(chunk));
        }
    }

    // Sends {1,2} and {3} give {1,2,3}.
    Bytes allSent() const {
        Bytes all;
        for (const auto& piece : sent) {
            all.insert(all.end(), piece.begin(), piece.end());
        }
        return all;
    }

    // The end flag is ignored and sends never wait.
    static asio::awaitable<void> sendBody(std::shared_ptr<FakeStream> self, Bytes bytes, bool) {
        self->sent.push_back(std::move(bytes));
        co_return;
    }
    // The requested count is ignored: a queued chunk is returned whole. With nothing queued, the
    // read parks in the single reader slot until push or cancel.
    static asio::awaitable<std::optional<Bytes>> receiveBody(std::shared_ptr<FakeStream> self, std::size_t) {
        if (!self->incoming.empty()) {
            auto chunk = std::move(self->incoming.front());
            self->incoming.pop_front();
            co_return chunk;
        }
        auto waiter = platform::Waiter<std::optional<Bytes>>::make();
        self->reader = waiter;
        co_return co_await waiter->wait();
    }
    // The gate is taken out with exchange, so only the next finish waits on it. finishCount rises
    // only after the gate opens, which lets a test see a finish still pending.
    static asio::awaitable<void> finishBody(std::shared_ptr<FakeStream> self) {
        if (auto gate = std::exchange(self->finishGate, nullptr)) {
            co_await gate->wait();
        }
        ++self->finishCount;
    }

    // Each lambda holds a shared pointer to the stream, keeping it alive while the session holds
    // the QUICTransferStream. cancel counts every call, logs the name only on the first, and fails
    // any pending read with a cancellation error.
    QUICTransferStream stream() {
        auto self = shared_from_this();
        QUICTransferStream result;
        result.send = [self](Bytes bytes, bool end) { return sendBody(self, std::move(bytes), end); };
        result.receive = [self](std::size_t count) { return receiveBody(self, count); };
        result.cancel = [self] {
            ++self->cancelCount;
            if (self->events && self->cancelCount == 1) {
                self->events->push_back(self->name);
            }
            if (auto waiting = std::exchange(self->reader, nullptr)) {
                waiting->fail(platform::cancellationErrorPtr());
            }
        };
        result.finish = [self] { return finishBody(self); };
        return result;
    }
};

// A stand-in transfer or media connection that records what reaches it.
struct FakeChannel : QUICSessionTransferChannel, QUICSessionMediaChannel {
    // Written into events on close.
    std::string name;
    std::vector<std::string>* events = nullptr;
    int accepted = 0;
    int closeCount = 0;
    // When set, both accept methods throw wrongChannel after counting the attempt.
    bool failsAccept = false;

    asio::awaitable<void> acceptInboundStream(QUICTransferStream, olvista::QUICStreamHeader) override {
        ++accepted;
        if (failsAccept) {
            throw olvista::QUICReliableStreamError(olvista::QUICReliableStreamError::Code::wrongChannel);
        }
        co_return;
    }
    asio::awaitable<void> acceptStream(olvista::QUICStreamHeader, QUICTransferStream) override {
        ++accepted;
        if (failsAccept) {
            throw olvista::QUICReliableStreamError(olvista::QUICReliableStreamError::Code::wrongChannel);
        }
        co_return;
    }
    asio::awaitable<void> close() override {
        ++closeCount;
        if (events) {
            events->push_back(name);
        }
        co_return;
    }
};

// What host and client offer in the handshake.
struct SessionOffer {
    // By default both sides offer the same feature list, and the host offers linearPCMInt16 audio
    // alone.
    std::vector<olvista::SystemAudioCodec> hostAudio{olvista::SystemAudioCodec::linearPCMInt16};
    std::vector<std::string> hostFeatures = quictest::sessionFeatures();
    std::vector<std::string> clientFeatures = quictest::sessionFeatures();
};

struct SessionHarness {
    using Offer = SessionOffer;
    asio::io_context context;
    fakes::ManualClock manual;
    quictest::HandshakeRun run;
    std::shared_ptr<FakeByteTransport> fake = std::make_shared<FakeByteTransport>();
    std::optional<olvista::QUICFramedHandshake> client;
    std::optional<olvista::QUICInteractiveSession> clientSession;
    std::shared_ptr<QUICSessionConnection> session;
    QUICSessionConnection::Configuration configuration;
    QUICSessionConnection::Handlers handlers;
    std::vector<std::string> events;
    std::vector<olvista::QUICControlMessage> controls;
    std::vector<QUICInteractiveConnectionError> closes;
    std::vector<std::pair<olvista::QUICStreamKind, std::shared_ptr<FakeStream>>> opened;
    std::shared_ptr<FakeChannel> transferChannel;
    std::shared_ptr<FakeChannel> mediaChannel;
    int authorizeCount = 0;
    int cancelParentCount = 0;
    int authenticatedCount = 0;
    // authority, credential and pathAccepted are read at each call through the captured this, so
    // changing them mid-test affects the next check.
    bool authority = true;
    bool credential = true;
    bool pathAccepted = true;
    // Returned as it is by the configuration's transportFailure callback.
    std::optional<QUICInteractiveConnectionError> transportFailure;
    // Runs inside the owner's authenticated handler.
    std::function<asio::awaitable<void>(std::shared_ptr<QUICSessionConnection>)> duringAuthenticated;
    // Answers pings with pongs, as the session's owner does.
    bool answersPings = false;
    std::optional<platform::Task<void>> runTask;
    std::exception_ptr runError;
    bool runEnded = false;
    // Client bytes waiting to be delivered to the session.
    Bytes toHost;

    // Every callback captures this; the io_context member makes the harness non-copyable and
    // non-movable, so the pointer stays valid. generation sets the session's generation, while the
    // host handshake always uses framedHostGeneration.
    explicit SessionHarness(SessionOffer offer = SessionOffer(),
                            std::uint64_t generation = quictest::framedHostGeneration) {
        using VideoCodec = olvista::control_message::VideoCodec;
        olvista::QUICHostHandshake host(quictest::sessionIdentifier(), quictest::clientIdentifier(),
                                        olvista::QUICHandshakePurpose::normalSession, {true, false},
                                        quictest::binding(), quictest::secret(0x33),
                                        quictest::framedHostGeneration, {VideoCodec::hevc, VideoCodec::h264},
                                        offer.hostAudio, offer.hostFeatures, run.resolver(), run.signer(),
                                        [] { return quictest::filled(0x22); });
        quictest::SessionSetup clientSetup;
        clientSetup.features = offer.clientFeatures;
        client.emplace(quictest::makeClientHandshake(clientSetup), quictest::sessionIdentifier(),
                       quictest::framedClientGeneration);
        configuration.transport = FakeByteTransport::make(fake);
        configuration.generation = generation;
        configuration.clock = manual.clock();
        configuration.authorityIsCurrent = [this] { return authority; };
        configuration.credentialIsCurrent = [this] { return credential; };
        configuration.pathPolicy = [this](const std::optional<platform::NetPath>&) { return pathAccepted; };
        configuration.authorizeSessionChannels = [this]() -> asio::awaitable<void> {
            return authorize(this);
        };
        configuration.cancelParent = [this] { ++cancelParentCount; };
        configuration.transportFailure = [this] { return transportFailure; };
        configuration.onSendPressureChange = [](bool) {};
        configuration.openPriorityStream = [this](olvista::QUICStreamHeader header) {
            return open(this, header);
        };
        configuration.openTransferStream = [this](olvista::QUICStreamHeader header) {
            return open(this, header);
        };
        configuration.openMediaStream = [this](olvista::QUICStreamHeader header) {
            return open(this, header);
        };
        configuration.handshake.emplace(std::move(host), quictest::sessionIdentifier(),
                                        quictest::framedHostGeneration);
        // Each call makes a fresh channel and replaces the earlier pointer, so the field holds the
        // latest one.
        configuration.makeTransferChannel = [this](QUICSessionTransferChannel::Parameters) {
            transferChannel = std::make_shared<FakeChannel>();
            transferChannel->name = "transfer";
            transferChannel->events = &events;
            return std::static_pointer_cast<QUICSessionTransferChannel>(transferChannel);
        };
        configuration.makeMediaChannel = [this](QUICSessionMediaChannel::Parameters) {
            mediaChannel = std::make_shared<FakeChannel>();
            mediaChannel->name = "media";
            mediaChannel->events = &events;
            return std::static_pointer_cast<QUICSessionMediaChannel>(mediaChannel);
        };
        handlers.onHostAdmission = [](olvista::QUICClientHello) -> asio::awaitable<bool> {
            return approve();
        };
        handlers.onAuthenticated = [this](std::shared_ptr<QUICSessionConnection> s,
                                          olvista::AuthenticatedSessionCapabilities) {
            return authenticated(this, s);
        };
        handlers.onControl = [this](olvista::QUICControlMessage message) {
            return received(this, std::move(message));
        };
        handlers.onClose = [this](QUICInteractiveConnectionError error) { return closed(this, error); };
    }

    // Terminates a live session with cancelled, then settles four times so run and its handlers
    // finish before the fields go away.
    ~SessionHarness() {
        if (session) {
            session->terminate(QUICInteractiveConnectionError(Code::cancelled));
        }
        for (int i = 0; i < 4; ++i) {
            settle(context);
        }
    }

    static asio::awaitable<bool> approve() { co_return true; }
    static asio::awaitable<void> authorize(SessionHarness* self) {
        ++self->authorizeCount;
        co_return;
    }
    // All three openers share this path and name the stream by kind: "priority", "bulk" or
    // "other".
    static asio::awaitable<QUICTransferStream> open(SessionHarness* self, olvista::QUICStreamHeader header) {
        const char* name = header.kind() == olvista::QUICStreamKind::priority ? "priority"
                           : header.kind() == olvista::QUICStreamKind::bulk   ? "bulk"
                                                                              : "other";
        auto stream = FakeStream::make(name, &self->events);
        self->opened.emplace_back(header.kind(), stream);
        co_return stream->stream();
    }
    // duringAuthenticated runs before this handler returns, so a test can act while the session is
    // still in its authenticated handler.
    static asio::awaitable<void> authenticated(SessionHarness* self,
                                               std::shared_ptr<QUICSessionConnection> s) {
        ++self->authenticatedCount;
        if (self->duringAuthenticated) {
            co_await self->duringAuthenticated(s);
        }
    }
    // Logs every control; only with answersPings set is a ping answered with a pong that carries
    // the same identifier.
    static asio::awaitable<void> received(SessionHarness* self, olvista::QUICControlMessage message) {
        self->controls.push_back(message);
        if (self->answersPings) {
            const auto* control = std::get_if<olvista::ControlMessage>(&message.value);
            if (control && control->kind() == olvista::ControlMessage::Kind::ping) {
                const auto identifier = control->payload<olvista::ControlMessage::Kind::ping>().identifier;
                std::vector<olvista::QUICControlMessage> answer{pong(identifier)};
                co_await self->session->send(std::move(answer));
            }
        }
    }
    static asio::awaitable<void> closed(SessionHarness* self, QUICInteractiveConnectionError error) {
        self->closes.push_back(error);
        co_return;
    }

    // Keeps the exception from run for runCode and sets runEnded on every path.
    static asio::awaitable<void> runBody(SessionHarness* self) {
        try {
            co_await self->session->run();
        } catch (...) {
            self->runError = std::current_exception();
        }
        self->runEnded = true;
    }

    // Moves configuration and handlers into the session, so they must be set before start; later
    // changes no longer reach it.
    void start() {
        session = QUICSessionConnection::make(context.get_executor(), std::move(configuration),
                                              std::move(handlers));
        runTask = platform::Task<void>::start(context, runBody(this));
        settle(context);
    }

    // Ready, handshake, admission and completion, until the client holds its session too.
    void authenticate() {
        // Each step settles first. Bytes the session sent go to the client before any delivery, so
        // the answers join toHost. Once verified, the client takes its session. Queued bytes go to
        // the session only when the fake has a receive pending. The loop stops at the client
        // session, at run's end, or after 64 steps.
        start();
        fake->report(SessionByteTransport::State::Kind::ready);
        settle(context);
        toHost = InteractiveHarness::flatten(client->start());
        for (int step = 0; step < 64 && !clientSession; ++step) {
            settle(context);
            if (!fake->sends.empty()) {
                auto answers = client->receiveForInteractiveSession(fake->completeSend());
                for (auto& answer : answers) {
                    toHost.insert(toHost.end(), answer.begin(), answer.end());
                }
                if (client->isVerified()) {
                    clientSession.emplace(
                        client->takeInteractiveSessionAfterAdmission(quictest::framedClientGeneration));
                }
                continue;
            }
            if (!toHost.empty() && fake->receive) {
                fake->deliver(std::exchange(toHost, {}));
                continue;
            }
            if (runEnded) {
                break;
            }
        }
        settle(context);
    }

    Bytes fromClient(const std::vector<olvista::QUICControlMessage>& messages) {
        Bytes bytes;
        for (const auto& message : messages) {
            auto record = clientSession->encode(message, quictest::framedClientGeneration);
            bytes.insert(bytes.end(), record.begin(), record.end());
        }
        return bytes;
    }

    // receive consumes from offset each time and yields a message only when a record completes; a
    // buffer holding two records gives two messages.
    std::vector<olvista::QUICControlMessage> decode(const Bytes& bytes) {
        std::vector<olvista::QUICControlMessage> messages;
        std::int64_t offset = 0;
        while (offset < static_cast<std::int64_t>(bytes.size())) {
            auto result = clientSession->receive(bytes, offset, quictest::framedClientGeneration);
            offset += result.consumedByteCount;
            if (result.message) {
                messages.push_back(std::move(*result.message));
            }
        }
        return messages;
    }

    // Returns the first stream opened of that kind, or nullptr if none was.
    std::shared_ptr<FakeStream> openedStream(olvista::QUICStreamKind kind) const {
        for (const auto& [openedKind, stream] : opened) {
            if (openedKind == kind) {
                return stream;
            }
        }
        return nullptr;
    }

    std::optional<Code> runCode() const { return sessionCode(runError); }
};

// An operation of the session run as a task, with its outcome.
struct Operation {
    // Set by start; body holds a shared pointer to the Operation, so it lives while the task runs.
    std::optional<platform::Task<void>> task;
    bool done = false;
    std::exception_ptr error;

    // done is set whether the operation returns or throws; a throw is kept in error.
    static asio::awaitable<void> body(std::function<asio::awaitable<void>()> operation,
                                      std::shared_ptr<Operation> self) {
        try {
            co_await operation();
        } catch (...) {
            self->error = std::current_exception();
        }
        self->done = true;
    }
    // The single settle lets the operation run as far as it can before start returns.
    static std::shared_ptr<Operation> start(asio::io_context& context,
                                            std::function<asio::awaitable<void>()> operation) {
        auto result = std::make_shared<Operation>();
        result->task = platform::Task<void>::start(context, body(std::move(operation), result));
        settle(context);
        return result;
    }
    bool succeeded() const { return done && !error; }
};

}  // namespace kestrand::testing
