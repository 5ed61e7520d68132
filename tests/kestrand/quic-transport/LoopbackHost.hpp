/*
 * Runs the QUIC native listener on loopback over a manual clock and records what it sees, so
 * transport tests can drive a real client against it. listen() starts the listener and learns its
 * port and listener object through callbacks. serve() answers each connection's first stream
 * through answerAdmission. On an interactive session, echo() sends back every byte it receives and
 * installs readTransfer, which collects each transfer stream whole into transfers. Free helpers
 * build the client's admission record and stream headers, export keying material, and turn
 * callback transports into awaitables through a Waiter. connect() needs listen() to have run
 * first, and advance() moves the manual clock between settles.
 */
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"
#include "platform/async/Waiter.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/kestrand/quic-transport/TransportTestSupport.hpp"
#include "tests/platform/quic/QuicTestSupport.hpp"

namespace kestrand::testing {

// Fills every byte with seed, giving fixed identifiers such as the default granted session.
inline olvista::UUID uuidOf(std::uint8_t seed) {
    olvista::UUID uuid;
    uuid.bytes.fill(seed);
    return uuid;
}

// One receive of a byte transport, awaited.
struct ByteReceive {
    std::optional<std::vector<std::uint8_t>> bytes;
    bool isComplete = false;
    std::optional<platform::NetError> error;
};

inline asio::awaitable<ByteReceive> receiveFrom(std::shared_ptr<SessionByteTransport> transport) {
    // The completion resumes the waiter with all three values, so the awaiting coroutine gets
    // exactly what the transport reported, error included.
    auto waiter = platform::Waiter<ByteReceive>::make();
    SessionByteTransport::ReceiveCompletion completion =
        [waiter](std::optional<std::vector<std::uint8_t>> bytes, bool isComplete,
                 std::optional<platform::NetError> error) {
            waiter->resume(ByteReceive{std::move(bytes), isComplete, std::move(error)});
        };
    transport->receive(std::move(completion));
    co_return co_await waiter->wait();
}

inline asio::awaitable<std::optional<platform::NetError>> sendTo(
    std::shared_ptr<SessionByteTransport> transport, std::vector<std::uint8_t> bytes) {
    // Resumes with nullopt on success or with the transport's error; echo stops on any error
    // value.
    auto waiter = platform::Waiter<std::optional<platform::NetError>>::make();
    SessionByteTransport::SendCompletion completion = [waiter](std::optional<platform::NetError> error) {
        waiter->resume(std::move(error));
    };
    transport->send(std::move(bytes), std::move(completion));
    co_return co_await waiter->wait();
}

// The host side of the tests: the listener runner over a manual clock, with a stand-in admission
// answerer that grants `grantedSession`, an interactive handler that echoes everything it receives,
// and a transfer handler that reads each stream to its end.
struct LoopbackHost {
    asio::io_context& context;
    fakes::ManualClock manual;
    platform::testing::Certificate certificate = platform::testing::makeCertificate();
    olvista::UUID grantedSession = uuidOf(0x5a);
    std::vector<std::uint8_t> replyBytes{'g', 'r', 'a', 'n', 't'};
    // When false, every answer carries the reply bytes but no session identifier.
    bool grantsSession = true;
    // A request answered without a session all the same, as one with a credential the host does not
    // know would be.
    std::optional<olvista::UUID> refusedRequest;
    // How long the answer to an admission request takes, on the manual clock.
    std::chrono::nanoseconds answerDelay{0};
    // The attempt limiter's door, asked before each handshake (none: every source may try).
    std::function<bool(const std::string&)> sourceAllowed;

    // Set by the listener's port callback. connect() dereferences it, so it must be filled before
    // any client connects.
    std::optional<std::uint16_t> port;
    std::optional<std::string> localAddress = "::1";
    std::shared_ptr<platform::QuicListener> listener;
    std::vector<std::shared_ptr<QUICNativeConnection>> connections;
    // Connections the listener reported through connectionEnded, in the order reported.
    std::vector<std::shared_ptr<QUICNativeConnection>> ended;
    // Exceptions that escaped serve, kept here for the test even though serve also rethrows them.
    std::vector<std::exception_ptr> bodyErrors;
    std::optional<QUICDirectAdmissionPrefix> admission;
    std::optional<std::vector<std::uint8_t>> admissionExporter;
    std::optional<olvista::UUID> interactiveSession;
    bool interactiveRunning = false;
    bool interactiveEnded = false;
    // One entry for each transfer stream read to its end, in completion order, holding its header
    // and all of its bytes.
    std::vector<std::pair<olvista::QUICStreamHeader, std::vector<std::uint8_t>>> transfers;
    platform::Task<void> listenerTask;

    explicit LoopbackHost(asio::io_context& context) : context(context) {}

    void listen() {
        QUICNativeListenerParameters parameters;
        parameters.port = [this](std::optional<std::uint16_t> value) { port = value; };
        parameters.handler = [this](std::shared_ptr<QUICNativeConnection> connection) {
            return serve(connection);
        };
        parameters.connectionEnded = [this](std::shared_ptr<QUICNativeConnection> connection) {
            return recordEnd(connection);
        };
        parameters.identity = platform::TlsIdentity::make(certificate.der, certificate.keyDer);
        parameters.peerToPeerIncluded = true;
        parameters.clock = manual.clock();
        // Every connection counts as current and every path is accepted, so neither check refuses
        // anything here.
        parameters.isCurrent = [] { return true; };
        parameters.pathPolicy = [](const platform::NetPath&) { return true; };
        parameters.localAddress = localAddress;
        parameters.onListener = [this](std::shared_ptr<platform::QuicListener> value) { listener = value; };
        parameters.sourceAllowed = sourceAllowed;
        listenerTask = platform::Task<void>::start(context, runQUICNativeListener(std::move(parameters)));
        // Lets the new task run until it blocks, so its start-up callbacks get the chance to fire
        // before listen() returns.
        settle(context);
    }

    asio::awaitable<void> recordEnd(std::shared_ptr<QUICNativeConnection> connection) {
        ended.push_back(connection);
        co_return;
    }

    asio::awaitable<void> serve(std::shared_ptr<QUICNativeConnection> connection) {
        connections.push_back(connection);
        QUICNativeConnection::AdmissionAnswer answer = [this](QUICDirectAdmissionPrefix prefix,
                                                              const platform::SecureBytes& exporter) {
            // The exporter arrives by reference, but answerAdmission is a coroutine that may
            // sleep, so it is given its own copy.
            return answerAdmission(std::move(prefix), exporter.copy());
        };
        // The handler holds only a weak reference; echo gets whatever lock() yields when the
        // interactive session begins.
        std::weak_ptr<QUICNativeConnection> weak = connection;
        QUICNativeConnection::InteractiveHandler onInteractive =
            [this, weak](olvista::UUID session, std::shared_ptr<SessionByteTransport> transport) {
                return echo(weak.lock(), session, std::move(transport));
            };
        try {
            auto serving = connection->waitForFirstStream(std::move(answer), std::move(onInteractive));
            co_await std::move(serving);
        } catch (...) {
            // Records the failure and rethrows it, so the listener still sees the connection fail.
            bodyErrors.push_back(std::current_exception());
            throw;
        }
    }

    asio::awaitable<std::optional<QUICDirectAdmissionReply>> answerAdmission(QUICDirectAdmissionPrefix prefix,
                                                                             platform::SecureBytes exporter) {
        // An unset refusedRequest never matches, because an empty optional compared with a value
        // is false.
        const bool refused = refusedRequest == prefix.header.requestIdentifier();
        // Recorded before any delay, so a test can inspect the prefix and exporter while the
        // answer is still pending.
        admission = prefix;
        admissionExporter = std::vector<std::uint8_t>(exporter.view().begin(), exporter.view().end());
        if (answerDelay.count() > 0) {
            // Sleeps on the manual clock, so the answer stays pending until the test advances past
            // answerDelay.
            co_await manual.clock().sleep(answerDelay);
        }
        QUICDirectAdmissionReply reply;
        reply.bytes = replyBytes;
        // If grantsSession is true and the request is not the refused one, the reply carries
        // grantedSession. Otherwise it carries only replyBytes.
        if (grantsSession && !refused) {
            reply.sessionIdentifier = grantedSession;
        }
        co_return reply;
    }

    asio::awaitable<void> echo(std::shared_ptr<QUICNativeConnection> connection, olvista::UUID session,
                               std::shared_ptr<SessionByteTransport> transport) {
        interactiveSession = session;
        interactiveRunning = true;
        // The session layer marks the connection authenticated once its handshake is done.
        connection->state()->markAuthenticated();
        // From here on, transfer streams under the host opener go to readTransfer.
        connection->setTransferHandler(olvista::QUICStreamOpener::host,
                                       [this](olvista::QUICStreamHeader header, QUICTransferStream stream) {
                                           return readTransfer(header, stream);
                                       });
        transport->start();
        for (;;) {
            auto received = co_await receiveFrom(transport);
            // An error, or a receive with no bytes at all, ends the echo.
            if (received.error || !received.bytes) {
                break;
            }
            // An empty chunk is not echoed, but the loop still checks whether it completed the
            // stream.
            if (!received.bytes->empty()) {
                auto sendError = co_await sendTo(transport, *received.bytes);
                if (sendError) {
                    break;
                }
            }
            // A completing receive is echoed before the loop stops, so its last bytes still reach
            // the peer.
            if (received.isComplete) {
                break;
            }
        }
        interactiveRunning = false;
        interactiveEnded = true;
    }

    asio::awaitable<void> readTransfer(olvista::QUICStreamHeader header, QUICTransferStream stream) {
        std::vector<std::uint8_t> all;
        for (;;) {
            // Reads at most 65,536 bytes at a time until nullopt marks the end. If a receive
            // throws, nothing is recorded for the stream.
            auto chunk = co_await stream.receive(65'536);
            if (!chunk) {
                break;
            }
            all.insert(all.end(), chunk->begin(), chunk->end());
        }
        transfers.emplace_back(header, std::move(all));
    }

    std::shared_ptr<platform::QuicConnection> connect(const std::string& address = "::1",
                                                      std::optional<std::string> fromAddress = std::nullopt) {
        platform::ClientParameters parameters;
        parameters.quic = platform::testing::testOptions();
        // The client accepts only a peer whose certificate digest matches the host's certificate.
        parameters.verifyPeer = platform::pinCertificateSha256(certificate.sha256);
        parameters.localAddress = std::move(fromAddress);
        auto connection = platform::QuicConnection::connect(
            context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address(address), *port),
            std::move(parameters));
        connection->start();
        return connection;
    }

    void advance(std::chrono::nanoseconds step) {
        // Settling first lets pending work reach its sleeps. Settling after the step lets whatever
        // it woke run.
        settle(context);
        manual.advance(step);
        settle(context);
    }

    ~LoopbackHost() {
        // Cancels the listener, then settles twenty rounds so the cancellation can unwind while
        // the host and its captured this still exist.
        listenerTask.cancel();
        for (int i = 0; i < 20; ++i) {
            settle(context);
        }
    }
};

// The client's admission request on its first stream.
inline std::vector<std::uint8_t> admissionRecord(const olvista::UUID& requestIdentifier,
                                                 const std::vector<std::uint8_t>& body) {
    // The header announces the body's length and the body follows it directly, so an N-byte body
    // gives the encoded header plus N bytes.
    const olvista::QUICDirectAdmissionHeader header(olvista::QUICDirectAdmissionRecordKind::sessionRequest,
                                                    requestIdentifier, body.size());
    const auto encoded = header.encoded();
    std::vector<std::uint8_t> bytes(encoded.begin(), encoded.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

inline std::vector<std::uint8_t> streamHeaderBytes(const olvista::QUICStreamHeader& header) {
    const auto encoded = olvista::QUICReliableStreamCodec::encode(header);
    return {encoded.begin(), encoded.end()};
}

inline std::vector<std::uint8_t> clientExporter(const platform::QuicConnection& client,
                                                std::string_view label, const olvista::UUID& identifier) {
    const auto context = olvista::QUICSessionAuthentication::exporterContext(identifier);
    // Asks for 32 bytes with a context derived from the identifier. A failed export yields an
    // empty vector rather than an error.
    auto secret = client.exportKeyingMaterial(label, context, 32);
    return secret ? std::vector<std::uint8_t>(secret->view().begin(), secret->view().end())
                  : std::vector<std::uint8_t>{};
}

// Opens a bidirectional stream, sends `bytes` (ending the side when asked) and returns the stream.
inline asio::awaitable<std::shared_ptr<platform::QuicStream>> openAndSend(
    std::shared_ptr<platform::QuicConnection> client, bool bidirectional, std::vector<std::uint8_t> bytes,
    bool endOfStream) {
    auto stream = co_await client->openStream(bidirectional);
    co_await stream->send(std::move(bytes), endOfStream);
    co_return stream;
}

inline asio::awaitable<std::vector<std::uint8_t>> readCount(std::shared_ptr<platform::QuicStream> stream,
                                                            std::size_t count) {
    std::vector<std::uint8_t> all;
    while (all.size() < count) {
        // Passes the count still missing, so a 10-byte read that gets 4 bytes next passes 6. A
        // completing chunk stops the loop early, so the result can be shorter than count.
        auto chunk = co_await stream->receive(1, count - all.size());
        all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
        if (chunk.isComplete) {
            break;
        }
    }
    co_return all;
}

}  // namespace kestrand::testing
