/*
 * Builds both ends of a real QUIC session over loopback for tests. SessionHost starts the native
 * listener on ::1, records each connection and its end, grants every direct admission, and for
 * each interactive stream builds a host handshake and a QUICSessionConnection whose handlers log
 * admission, authentication, controls and closes into its own fields, which the test reads while
 * it runs the io_context. Client opens the interactive stream, drives its framed handshake until
 * verified, then keeps the interactive session to encode and decode control records. A test calls
 * listen, connect, admitClient and Client::runHandshake in that order; host.session is set only
 * once the host's interactive handler has run.
 */
#pragma once

// A session connection over real loopback QUIC: the host (the native listener running a session
// connection over the client's interactive stream) and a client built on the protocol library's
// client halves.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrand/quic-session/QUICSessionConnection.hpp"
#include "tests/kestrand/quic-transport/LoopbackHost.hpp"
#include "tests/olvista/quic-session/QUICSessionPipe.hpp"

namespace kestrand::testing {

using Messages = std::vector<olvista::QUICControlMessage>;

// Wraps a control message in the QUIC control message variant; the helpers below build through it
// so tests can compare whole message vectors with ==.
inline olvista::QUICControlMessage controlOf(olvista::ControlMessage message) {
    return olvista::QUICControlMessage{std::move(message)};
}
// pingOf and pongOf take the same identifier, so pongOf(n) equals the answer the host sends to
// pingOf(n).
inline olvista::QUICControlMessage pingOf(std::uint64_t identifier) {
    return controlOf(olvista::ControlMessage::make<olvista::ControlMessage::Kind::ping>({identifier}));
}
inline olvista::QUICControlMessage pongOf(std::uint64_t identifier) {
    return controlOf(olvista::ControlMessage::make<olvista::ControlMessage::Kind::pong>({identifier}));
}
inline olvista::QUICControlMessage keepWarmOf() {
    return controlOf(olvista::ControlMessage::make<olvista::ControlMessage::Kind::keepWarm>());
}
// Distinct identifiers make order visible, as with closeAckOf(1), (2), (3) in the loopback test.
inline olvista::QUICControlMessage closeAckOf(std::uint64_t identifier) {
    return controlOf(olvista::ControlMessage::make<olvista::ControlMessage::Kind::closeAck>({identifier}));
}

// The host: the native listener, whose interactive handler runs a session connection over the
// client's interactive stream and answers pings as the session's owner does.
struct SessionHost {
    using Code = QUICInteractiveConnectionError::Code;

    // The destructor settles this context, so the host must not outlive it.
    asio::io_context& context;
    // One manual clock, given to the listener and to each session.
    fakes::ManualClock manual;
    platform::testing::Certificate certificate = platform::testing::makeCertificate();
    // Filled by the listener's port callback; connect dereferences it, so a test checks it after
    // listen and before connect.
    std::optional<std::uint16_t> port;
    // Pushed by serve for every accepted connection; ended is pushed by recordEnd, so equal sizes
    // mean each connection has ended.
    std::vector<std::shared_ptr<QUICNativeConnection>> connections;
    std::vector<std::shared_ptr<QUICNativeConnection>> ended;
    platform::Task<void> listenerTask;
    // Supplies the resolver and signer to each host handshake.
    quictest::HandshakeRun run;
    // Holds only the most recent session; a later interactive stream would replace it.
    std::shared_ptr<QUICSessionConnection> session;
    // Filled in order by approve ("admission") and authenticated ("authenticated").
    std::vector<std::string> events;
    Messages controls;
    std::vector<QUICInteractiveConnectionError> closes;
    bool runEnded = false;
    std::string runError;
    // What the host offers, and what a test adds to each session and its native connection.
    std::vector<std::string> hostFeatures = olvista::testing::closedSelection({"quic-priority-control"});
    // configure runs on each Configuration just before the session is made, so it can override any
    // field; wire runs after the priority handler is installed. Both are optional.
    std::function<void(QUICSessionConnection::Configuration&, const std::shared_ptr<QUICNativeConnection>&)>
        configure;
    std::function<void(const std::shared_ptr<QUICNativeConnection>&, std::weak_ptr<QUICSessionConnection>)>
        wire;

    explicit SessionHost(asio::io_context& context) : context(context) {}

    // isCurrent and pathPolicy accept everything, and localAddress matches the address connect
    // dials; settle lets the listener task run before listen returns.
    void listen() {
        QUICNativeListenerParameters parameters;
        parameters.port = [this](std::optional<std::uint16_t> value) { port = value; };
        parameters.handler = [this](std::shared_ptr<QUICNativeConnection> connection) {
            return serve(this, connection);
        };
        parameters.connectionEnded = [this](std::shared_ptr<QUICNativeConnection> connection) {
            return recordEnd(this, connection);
        };
        parameters.identity = platform::TlsIdentity::make(certificate.der, certificate.keyDer);
        parameters.peerToPeerIncluded = true;
        parameters.clock = manual.clock();
        parameters.isCurrent = [] { return true; };
        parameters.pathPolicy = [](const platform::NetPath&) { return true; };
        parameters.localAddress = "::1";
        listenerTask = platform::Task<void>::start(context, runQUICNativeListener(std::move(parameters)));
        settle(context);
    }

    // Cancels the listener, then settles 20 times so coroutines still holding this can finish
    // while the fields they write are alive.
    ~SessionHost() {
        listenerTask.cancel();
        for (int i = 0; i < 20; ++i) {
            settle(context);
        }
    }

    // Called through connectionEnded for each connection that ends.
    static asio::awaitable<void> recordEnd(SessionHost* self,
                                           std::shared_ptr<QUICNativeConnection> connection) {
        self->ended.push_back(connection);
        co_return;
    }

    // Ignores the prefix: every admission gets the same reply, the bytes 'o','k' with the fixed
    // session identifier.
    static asio::awaitable<std::optional<QUICDirectAdmissionReply>> grant(QUICDirectAdmissionPrefix) {
        QUICDirectAdmissionReply reply;
        reply.bytes = {'o', 'k'};
        reply.sessionIdentifier = quictest::sessionIdentifier();
        co_return reply;
    }

    // The interactive handler captures a weak pointer, so the handler kept by the connection does
    // not keep that connection alive. Any failure while serving is swallowed; the test sees the
    // end through recordEnd instead.
    static asio::awaitable<void> serve(SessionHost* self, std::shared_ptr<QUICNativeConnection> connection) {
        self->connections.push_back(connection);
        QUICNativeConnection::AdmissionAnswer answer = [](QUICDirectAdmissionPrefix prefix,
                                                          const platform::SecureBytes&) {
            return grant(std::move(prefix));
        };
        std::weak_ptr<QUICNativeConnection> weak = connection;
        QUICNativeConnection::InteractiveHandler onInteractive =
            [self, weak](olvista::UUID, std::shared_ptr<SessionByteTransport> transport) {
                return runSession(self, weak.lock(), std::move(transport));
            };
        try {
            auto serving = connection->waitForFirstStream(std::move(answer), std::move(onInteractive));
            co_await std::move(serving);
        } catch (...) {
        }
    }

    // Approves every client hello and logs "admission".
    static asio::awaitable<bool> approve(SessionHost* self) {
        self->events.push_back("admission");
        co_return true;
    }
    static asio::awaitable<void> authenticated(SessionHost* self) {
        self->events.push_back("authenticated");
        co_return;
    }
    // Logs every control before acting on it; a ping is answered with a pong with the same
    // identifier through the session's send, so the host answers as the session's owner does.
    static asio::awaitable<void> received(SessionHost* self, olvista::QUICControlMessage message) {
        self->controls.push_back(message);
        const auto* control = std::get_if<olvista::ControlMessage>(&message.value);
        if (control && control->kind() == olvista::ControlMessage::Kind::ping) {
            Messages answer{pongOf(control->payload<olvista::ControlMessage::Kind::ping>().identifier)};
            co_await self->session->send(std::move(answer));
        }
    }
    static asio::awaitable<void> closed(SessionHost* self, QUICInteractiveConnectionError error) {
        self->closes.push_back(error);
        co_return;
    }
    // A connection that is already gone fails the authorization with cancelled; otherwise the
    // connection is checked with ensureUsable and its state marked authenticated.
    static asio::awaitable<void> authorize(std::weak_ptr<QUICNativeConnection> weak) {
        auto connection = weak.lock();
        if (!connection) {
            throw QUICInteractiveConnectionError(Code::cancelled);
        }
        connection->ensureUsable();
        connection->state()->markAuthenticated();
        co_return;
    }
    // Follows the same rule as authorize: no connection left means cancelled.
    static asio::awaitable<QUICTransferStream> openPriority(std::weak_ptr<QUICNativeConnection> weak,
                                                            olvista::QUICStreamHeader header) {
        auto connection = weak.lock();
        if (!connection) {
            throw QUICInteractiveConnectionError(Code::cancelled);
        }
        co_return co_await connection->openPriorityStream(header);
    }
    // A stream that arrives after the session is gone is dropped without being accepted.
    static asio::awaitable<void> acceptPriority(std::weak_ptr<QUICSessionConnection> weak,
                                                olvista::QUICStreamHeader header, QUICTransferStream stream) {
        if (auto session = weak.lock()) {
            co_await session->acceptPriorityStream(header, stream);
        }
    }

    // Builds the host handshake with the identifiers and generation the client uses, offering hevc
    // then h264 video, no audio and hostFeatures. The native connection is held only weakly by the
    // configuration's callbacks. Authority stays current while that connection exists and has no
    // terminal error.
    static asio::awaitable<void> runSession(SessionHost* self,
                                            std::shared_ptr<QUICNativeConnection> connection,
                                            std::shared_ptr<SessionByteTransport> transport) {
        using VideoCodec = olvista::control_message::VideoCodec;
        std::weak_ptr<QUICNativeConnection> weak = connection;
        olvista::QUICHostHandshake host(quictest::sessionIdentifier(), quictest::clientIdentifier(),
                                        olvista::QUICHandshakePurpose::normalSession, {true, false},
                                        quictest::binding(), quictest::secret(0x33),
                                        quictest::framedHostGeneration, {VideoCodec::hevc, VideoCodec::h264},
                                        {}, self->hostFeatures, self->run.resolver(), self->run.signer(),
                                        [] { return quictest::filled(0x22); });
        QUICSessionConnection::Configuration configuration;
        configuration.transport = std::move(transport);
        configuration.generation = quictest::framedHostGeneration;
        configuration.clock = self->manual.clock();
        configuration.authorityIsCurrent = [weak] {
            auto native = weak.lock();
            return native && !native->state()->terminalError();
        };
        configuration.credentialIsCurrent = [] { return true; };
        configuration.pathPolicy = [](const std::optional<platform::NetPath>&) { return true; };
        configuration.authorizeSessionChannels = [weak] { return authorize(weak); };
        configuration.cancelParent = [] {};
        configuration.transportFailure = [] { return std::optional<QUICInteractiveConnectionError>(); };
        configuration.onSendPressureChange = [](bool) {};
        configuration.openPriorityStream = [weak](olvista::QUICStreamHeader header) {
            return openPriority(weak, header);
        };
        configuration.handshake.emplace(std::move(host), quictest::sessionIdentifier(),
                                        quictest::framedHostGeneration);
        // configure comes after every default, so anything it sets wins.
        if (self->configure) {
            self->configure(configuration, connection);
        }
        QUICSessionConnection::Handlers handlers;
        handlers.onHostAdmission = [self](olvista::QUICClientHello) { return approve(self); };
        handlers.onAuthenticated = [self](std::shared_ptr<QUICSessionConnection>,
                                          olvista::AuthenticatedSessionCapabilities) {
            return authenticated(self);
        };
        handlers.onControl = [self](olvista::QUICControlMessage message) {
            return received(self, std::move(message));
        };
        handlers.onClose = [self](QUICInteractiveConnectionError error) { return closed(self, error); };
        // session is stored before the priority handler is installed, so received and
        // acceptPriority can reach it once the handler is in place.
        self->session = QUICSessionConnection::make(self->context.get_executor(), std::move(configuration),
                                                    std::move(handlers));
        std::weak_ptr<QUICSessionConnection> weakSession = self->session;
        connection->setPriorityHandler(
            olvista::QUICStreamOpener::host,
            [weakSession](olvista::QUICStreamHeader header, QUICTransferStream stream) {
                return acceptPriority(weakSession, header, stream);
            });
        if (self->wire) {
            self->wire(connection, weakSession);
        }
        // run's exception message is kept in runError; runEnded is set on both paths, so a test
        // can always wait on it.
        try {
            co_await self->session->run();
        } catch (const std::exception& error) {
            self->runError = error.what();
        }
        self->runEnded = true;
    }

    // Pins the test certificate's SHA-256 so the client accepts the host's self-signed identity;
    // port must already be set.
    std::shared_ptr<platform::QuicConnection> connect() {
        platform::ClientParameters parameters;
        parameters.quic = platform::testing::testOptions();
        parameters.verifyPeer = platform::pinCertificateSha256(certificate.sha256);
        auto connection = platform::QuicConnection::connect(
            context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("::1"), *port),
            std::move(parameters));
        connection->start();
        return connection;
    }
};

// The client: its framed handshake over the interactive stream, up to its interactive session.
struct Client {
    // The client's side of the framed handshake, built with the client generation and the shared
    // session identifier.
    olvista::QUICFramedHandshake handshake;
    // Empty until runHandshake has verified the host.
    std::optional<olvista::QUICInteractiveSession> session;
    std::shared_ptr<platform::QuicStream> interactive;
    Messages received;

    explicit Client(std::vector<std::string> features = quictest::sessionFeatures())
        : handshake(makeHandshake(std::move(features))) {}

    static olvista::QUICFramedHandshake makeHandshake(std::vector<std::string> features) {
        quictest::SessionSetup setup;
        setup.features = std::move(features);
        return olvista::QUICFramedHandshake(quictest::makeClientHandshake(setup),
                                            quictest::sessionIdentifier(), quictest::framedClientGeneration);
    }

    // Sends the handshake's start framed through a Pipe, then answers each chunk the host sends
    // until the handshake is verified; the host ending the stream first is an error. Records that
    // came in with the last handshake bytes are drained into received before it returns.
    static asio::awaitable<void> runHandshake(Client* self,
                                              std::shared_ptr<platform::QuicConnection> connection) {
        self->interactive = co_await connection->openStream(true);
        auto first = quictest::Pipe{};
        first.write(self->handshake.start());
        co_await self->interactive->send(first.bytes, false);
        while (!self->handshake.isVerified()) {
            auto chunk = co_await self->interactive->receive(1, 65'536);
            auto answers = self->handshake.receiveForInteractiveSession(chunk.bytes);
            for (auto& answer : answers) {
                co_await self->interactive->send(std::move(answer), false);
            }
            if (chunk.isComplete) {
                throw std::runtime_error("the host ended the interactive stream");
            }
        }
        self->session.emplace(
            self->handshake.takeInteractiveSessionAfterAdmission(quictest::framedClientGeneration));
        while (self->session->hasPendingBytes()) {
            if (auto message = self->session->receivePending(quictest::framedClientGeneration)) {
                self->received.push_back(std::move(*message));
            }
        }
    }

    // Decodes records until count messages are held in total; one chunk may carry several records,
    // each receive consuming from offset. It stops early if the stream ends, so received can hold
    // fewer than count.
    static asio::awaitable<void> read(Client* self, std::size_t count) {
        while (self->received.size() < count) {
            auto chunk = co_await self->interactive->receive(1, 65'536);
            std::int64_t offset = 0;
            while (offset < static_cast<std::int64_t>(chunk.bytes.size())) {
                auto result = self->session->receive(chunk.bytes, offset, quictest::framedClientGeneration);
                offset += result.consumedByteCount;
                if (result.message) {
                    self->received.push_back(std::move(*result.message));
                }
            }
            if (chunk.isComplete) {
                break;
            }
        }
    }

    // Concatenates one record per message; it needs session, so it works only after runHandshake.
    std::vector<std::uint8_t> encode(const Messages& messages) {
        std::vector<std::uint8_t> bytes;
        for (const auto& message : messages) {
            auto record = session->encode(message, quictest::framedClientGeneration);
            bytes.insert(bytes.end(), record.begin(), record.end());
        }
        return bytes;
    }
};

// Sends an admission record with the body {1, 2, 3} on a new stream and returns all that the host
// writes back.
inline asio::awaitable<std::vector<std::uint8_t>> admitClient(
    std::shared_ptr<platform::QuicConnection> client) {
    std::vector<std::uint8_t> body{1, 2, 3};
    auto record = admissionRecord(uuidOf(0x21), body);
    auto stream = co_await openAndSend(client, true, std::move(record), false);
    co_return co_await platform::testing::readAll(stream);
}

// Accepts the next stream the host opens toward the client and reads count bytes from it.
inline asio::awaitable<std::vector<std::uint8_t>> readHostLane(
    std::shared_ptr<platform::QuicConnection> client, std::size_t count) {
    auto stream = co_await client->acceptStream();
    co_return co_await readCount(stream, count);
}

}  // namespace kestrand::testing
