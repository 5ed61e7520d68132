/*
 * Runs real loopback QUIC clients against the assembled locked-host network service: the fixture
 * provisions two paired clients in a temporary state directory, starts the service and reports its
 * direct port, and each client arrives, runs the session handshake and then reads control records
 * from a coroutine. `arrive` connects with the certificate pinned, sends an admission request on
 * its own stream and stores the prepared handshake. `runHandshake` opens the interactive stream
 * and installs the interactive session that `readControl` and the send helpers then use, so these
 * must run in that order. Every coroutine is launched on the fixture's io_context and makes
 * progress only while the test pumps it through `runUntil`.
 */
#pragma once

// A paired client of the assembled network service over real QUIC on loopback, built on the
// library's client halves: direct admission, the session handshake, then control records both ways
// on the interactive stream. Everything runs on the test's io_context.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/locked-session/LockedHostNetworkServiceAssembly.hpp"
#include "kestrand/locked-session/LockedHostQUICNetworkService.hpp"
#include "kestrand/quic-service/LockedHostQUICIdentity.hpp"
#include "olvista/quic-session/QUICDirectAdmissionClientExchange.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/kestrand/quic-transport/LoopbackHost.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"
#include "tests/olvista/quic-session/QUICSessionPipe.hpp"
#include "tests/shared/LockedHostProvisionFixture.hpp"

namespace kestrand::testing {

using Kind = olvista::ControlMessage::Kind;
namespace Identifiers = olvista::ProtocolIdentifiers::QUIC;
using quictest::Bytes;

// One client: its connection, its interactive stream after the handshake and what it has read.
struct LoopbackPairedClient {
    std::string clientIdentifier;
    // The 32-byte secret the fixture's credential cache holds for this client; `newClient` fills
    // it with the byte n, and `arrive` copies it into SecureBytes for both admission and the
    // handshake.
    Bytes secret;
    std::shared_ptr<platform::QuicConnection> connection;
    // Set only by a successful `arrive`; `runHandshake` dereferences it without checking, so
    // `arrive` must have returned true first.
    std::optional<olvista::QUICFramedHandshake> handshake;
    std::shared_ptr<platform::QuicStream> stream;
    // Empty until `runHandshake` completes; `readControl`, `sendMessage` and so every send helper
    // dereference it.
    std::optional<olvista::QUICInteractiveSession> interactive;
    // Only ControlMessage alternatives are kept, in arrival order; any other value a record
    // decodes to is dropped.
    std::vector<olvista::ControlMessage> received;
    // Set by `readControl` however the reading stops, whether the stream completed or an exception
    // was caught; `sendUntilClosed` polls it.
    bool ended = false;
    // What ended the reading when the stream failed (the connection closed under it, say).
    std::string failure;

    // A linear scan over everything read so far; `sendUntilClosed` calls it with Kind::close on
    // every round.
    std::size_t countOf(Kind kind) const {
        return static_cast<std::size_t>(std::count_if(received.begin(), received.end(),
                                                      [kind](const auto& m) { return m.kind() == kind; }));
    }
    // Returns a copy of the earliest matching message in arrival order, or nullopt when none of
    // that kind has been read.
    std::optional<olvista::ControlMessage> first(Kind kind) const {
        for (const auto& message : received) {
            if (message.kind() == kind) {
                return message;
            }
        }
        return std::nullopt;
    }
};

// Connects, is granted a session and prepares the client's side of the handshake; false when any
// step fails.
inline bool arrive(asio::io_context& context, LoopbackPairedClient& client,
                   const LockedHostProvision& provision, std::uint16_t port) {
    using platform::testing::runUntil;
    // The host's shared QUIC identity is loaded or created, with the current time given in seconds
    // as a double; the SHA-256 of its certificate becomes the pin, so the client accepts a host
    // presenting that same certificate.
    const auto material = LockedHostQUICIdentity::shared().loadOrCreate(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    platform::ClientParameters parameters;
    parameters.quic = platform::testing::testOptions();
    parameters.verifyPeer = platform::pinCertificateSha256(platform::Sha256::hash(material.certificateDER));
    client.connection = platform::QuicConnection::connect(
        context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("::1"), port),
        std::move(parameters));
    client.connection->start();
    // If `runUntil` gives up before the connection reports ready, the client is left connected but
    // unusable and `arrive` reports failure.
    if (!runUntil(context, [&] {
            return client.connection->state().kind == platform::QuicConnection::State::Kind::ready;
        })) {
        client.failure = "the QUIC connection did not become ready";
        return false;
    }
    const auto request = uuidOf(0x41);
    // The admission exporter is derived from this connection with the admission label and the
    // request identifier, which ties the admission request to this QUIC connection.
    const auto exporter = clientExporter(*client.connection, Identifiers::admissionExporterLabel, request);
    // The exchange holds the client secret, the host identifier and the host's public key; it
    // encodes the request and later checks the host's answer against that same state.
    const olvista::QUICDirectAdmissionClientExchange exchange(
        olvista::QUICDirectAdmissionKind::session, request, client.clientIdentifier,
        platform::SecureBytes(client.secret), provision.hostIdentifier, provision.hostIdentityKey.publicKey,
        olvista::QUICEndpointRole::lockedAccess, quictest::filled(0x11),
        olvista::QUICSessionPolicy{true, false}, exporter);
    // Admission uses its own new stream: the encoded request is sent and the whole reply is read
    // until the host ends the stream.
    auto answer = launch(
        context, [](std::shared_ptr<platform::QuicConnection> c, Bytes record) -> asio::awaitable<Bytes> {
            auto stream = co_await openAndSend(c, true, std::move(record), false);
            co_return co_await platform::testing::readAll(stream);
        }(client.connection, exchange.request().encoded()));
    // The reply splits into a 48-byte header and a body, so it must be longer than 48 bytes; a
    // reply of exactly 48 leaves no body and counts as no answer.
    if (!runUntil(context, [&] { return answer->done; }) || !answer->value || answer->value->size() <= 48) {
        client.failure = "no admission answer";
        return false;
    }
    const auto header = olvista::QUICDirectAdmissionHeader::decode(std::span(*answer->value).first(48));
    // The body is checked against the decoded header and the exchange; an empty `grant()` means
    // the host refused the admission.
    const auto response = exchange.response(header, std::span(*answer->value).subspan(48));
    if (!response.grant()) {
        client.failure = "admission refused";
        return false;
    }
    const auto session = response.grant()->sessionIdentifier();
    quictest::ClientHelloFields fields;
    fields.session = session;
    fields.client = client.clientIdentifier;
    fields.host = provision.hostIdentifier;
    // Without priority control every control message stays on the interactive stream.
    const auto features = olvista::testing::closedSelection({"quic-direct-admission"});
    fields.features = features;
    // The binding carries the host identity, the transport key fingerprint and key generation from
    // the shared identity, and the listener generation from the grant.
    olvista::QUICTransportBinding binding(
        provision.hostIdentifier, provision.hostIdentityKey.publicKey,
        std::vector<std::uint8_t>(material.publicKeySHA256.begin(), material.publicKeySHA256.end()),
        material.transportKeyGeneration, response.grant()->listenerGeneration(),
        olvista::QUICEndpointRole::lockedAccess);
    // A second exporter, this one using the session label and the granted session identifier,
    // keeps the handshake's keying distinct from the admission's.
    const auto sessionExporter =
        clientExporter(*client.connection, Identifiers::sessionExporterLabel, session);
    using VideoCodec = olvista::control_message::VideoCodec;
    olvista::QUICClientHandshake handshake(
        fields.make(), binding, platform::SecureBytes(client.secret), platform::SecureBytes(sessionExporter),
        quictest::framedClientGeneration, {VideoCodec::h264, VideoCodec::hevc},
        {olvista::SystemAudioCodec::linearPCMInt16}, features);
    // The handshake is only stored here; its first bytes go out in `runHandshake`.
    client.handshake.emplace(std::move(handshake), session, quictest::framedClientGeneration);
    return true;
}

// Runs the session handshake on a new interactive stream until the client holds its session.
inline asio::awaitable<void> runHandshake(LoopbackPairedClient* client) {
    // A second bidirectional stream, separate from the admission stream, which stays open
    // afterwards to carry control records.
    client->stream = co_await client->connection->openStream(true);
    quictest::Pipe first;
    // `start()` yields the client's opening handshake records, which are gathered in a pipe and
    // sent as one write.
    first.write(client->handshake->start());
    co_await client->stream->send(first.bytes, false);
    while (!client->handshake->isVerified()) {
        // Each receive yields between 1 and 65,536 bytes; any answers the handshake produces for a
        // chunk are sent back before the next read.
        auto chunk = co_await client->stream->receive(1, 65'536);
        for (auto& answer : client->handshake->receiveForInteractiveSession(chunk.bytes)) {
            co_await client->stream->send(std::move(answer), false);
        }
        // Checked after the chunk is handled, so an ended stream throws even when that last chunk
        // completed verification.
        if (chunk.isComplete) {
            throw std::runtime_error("the host ended the interactive stream");
        }
    }
    // Moves the interactive session out of the handshake, using the same generation the handshake
    // was built with.
    client->interactive.emplace(
        client->handshake->takeInteractiveSessionAfterAdmission(quictest::framedClientGeneration));
}

// Reads control records until the stream ends or fails; what arrives is kept in order.
inline asio::awaitable<void> readControl(LoopbackPairedClient* client) {
    const auto generation = quictest::framedClientGeneration;
    try {
        // Records that arrived together with the final handshake bytes are already buffered in the
        // session, so they are drained before waiting on the stream.
        while (auto pending = client->interactive->receivePending(generation)) {
            if (auto* message = std::get_if<olvista::ControlMessage>(&pending->value)) {
                client->received.push_back(*message);
            }
        }
        for (;;) {
            auto chunk = co_await client->stream->receive(1, 65'536);
            std::int64_t offset = 0;
            // A chunk may hold several records or only part of one; for example, 100 bytes holding
            // records of 40 and 60 move the offset 0, then 40, then 100, and the loop ends.
            while (offset < static_cast<std::int64_t>(chunk.bytes.size())) {
                auto result = client->interactive->receive(chunk.bytes, offset, generation);
                offset += result.consumedByteCount;
                if (result.message) {
                    if (auto* message = std::get_if<olvista::ControlMessage>(&result.message->value)) {
                        client->received.push_back(*message);
                    }
                }
                // When nothing is consumed, the loop stops instead of spinning on the same offset
                // and waits for more bytes.
                if (result.consumedByteCount == 0) {
                    break;
                }
            }
            if (chunk.isComplete) {
                break;
            }
        }
    } catch (const std::exception& error) {
        // Any exception, such as the connection closing under the stream, is kept as text instead
        // of escaping the launched coroutine.
        client->failure = error.what();
    }
    client->ended = true;
}

inline asio::awaitable<void> sendMessage(LoopbackPairedClient* client, olvista::QUICControlMessage message) {
    // Encodes with the client generation and sends without finishing the stream, so the stream
    // stays usable for later records.
    auto record = client->interactive->encode(message, quictest::framedClientGeneration);
    co_await client->stream->send(std::move(record), false);
}

inline asio::awaitable<void> sendControl(LoopbackPairedClient* client, olvista::ControlMessage message) {
    // A named message: GCC 12 destroys an aggregate built inside a co_await expression twice.
    olvista::QUICControlMessage wrapped{std::move(message)};
    co_await sendMessage(client, std::move(wrapped));
}

// Sends `message` again and again, one after the other, until the client has read a close or its
// stream has ended: a client that has not yet heard that the host is ending its session.
inline asio::awaitable<void> sendUntilClosed(LoopbackPairedClient* client, olvista::ControlMessage message,
                                             std::size_t* sent) {
    try {
        // Rechecked before each send; the loop ends only once `readControl`, running on the same
        // context, has stored a close or marked the stream ended.
        while (!client->ended && client->countOf(Kind::close) == 0) {
            co_await sendControl(client, message);
            // Counts only sends that completed; a send that throws leaves the count unchanged.
            ++*sent;
            // Yields to the executor between sends so the reader and the service get a turn to
            // run.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    } catch (const std::exception&) {
        // The connection ended under the sender.
    }
}

// The assembled network service, provisioned with paired clients 1 and 2, listening on loopback.
// Its client sessions run on a manual clock; the controller's end-of-session handler can be made
// to wait until the test lets it go, as the real one waits for the agent.
class NetworkServiceLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` replaces the XXXXXX in place, and STATE_DIRECTORY is then overwritten so the
        // service keeps its state in that directory.
        char pattern[] = "/tmp/brivon-sessionloop-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        ::setenv("STATE_DIRECTORY", directory.c_str(), 1);
        LockedHostNetworkService::Configuration configuration;
        configuration.provision = fixtures::provision(hostKey, 2);
        // A copy is kept because the configuration is moved into the factory below, while
        // `connect` still needs the provision.
        provision = configuration.provision.copy();
        configuration.identitySigner =
            std::make_shared<LockedHostIdentitySigner>(configuration.provision.hostIdentityKey);
        HostCredentialCache::Secrets secrets;
        // The secret for client n is 32 bytes all equal to n, matching what `newClient` gives that
        // client, so the client and host credentials agree.
        for (std::uint8_t n : {1, 2}) {
            secrets.emplace(fixtures::clientIdentifier(n), platform::SecureBytes(Bytes(32, n)));
        }
        configuration.credentialCache =
            std::make_shared<HostCredentialCache>(configuration.provision.hostIdentifier, secrets);
        configuration.handlers.onFailure = [this](std::string message) {
            failures.push_back(std::move(message));
        };
        configuration.handlers.onAuthenticated = [this](olvista::control_message::VideoCodec,
                                                        std::string client) -> asio::awaitable<void> {
            authenticatedClients.push_back(std::move(client));
            co_return;
        };
        configuration.handlers.onSessionEnded = [this]() -> asio::awaitable<void> { return windDown(this); };
        service = LockedHostNetworkServiceAssembly::factory(context.get_executor(),
                                                            manual.clock())(std::move(configuration));
        // Start is pumped until it has finished and the service is listening; on failure the
        // collected failure messages are printed.
        auto started = launch(context, service->start());
        ASSERT_TRUE(platform::testing::runUntil(context, [&] {
            return started->done && service->isListening();
        })) << ::testing::PrintToString(failures);
    }

    void TearDown() override {
        // Parking is turned off before stopping, so a session end begun during `stop` does not
        // wait; ends already parked are resumed first.
        parksSessionEnd = false;
        releaseSessionEnds();
        for (auto& client : clients) {
            if (client.connection) {
                client.connection->cancel();
            }
        }
        // Client connections are cancelled before the service stops, and the state directory is
        // removed only after the service is released.
        auto stopped = launch(context, service->stop(false, std::nullopt));
        platform::testing::runUntil(context, [&] { return stopped->done; });
        service.reset();
        std::filesystem::remove_all(directory);
    }

    // The controller's end of a session: it waits for the agent's reply in a coroutine of its own.
    static asio::awaitable<void> windDown(NetworkServiceLoopback* self) {
        // `sessionEndsBegun` counts before any parking and `sessionEndsCompleted` counts after it,
        // so a test sees begun greater than completed while an end is held.
        ++self->sessionEndsBegun;
        if (self->parksSessionEnd) {
            auto waiter = platform::Waiter<void>::make();
            self->parkedSessionEnds.push_back(waiter);
            co_await waiter->wait();
        }
        ++self->sessionEndsCompleted;
    }
    void releaseSessionEnds() {
        // Parked ends resume in the order they began.
        while (!parkedSessionEnds.empty()) {
            parkedSessionEnds.front()->resume();
            parkedSessionEnds.pop_front();
        }
    }

    std::shared_ptr<LockedHostQUICNetworkService> quicService() const {
        // Null when the service is not the QUIC implementation, in which case `port()` reports 0.
        return std::dynamic_pointer_cast<LockedHostQUICNetworkService>(service);
    }
    std::uint16_t port() const {
        auto quic = quicService();
        // 0 also when the QUIC service or its direct port is missing.
        return quic && quic->quicService() ? quic->quicService()->directPort().value_or(0) : 0;
    }

    // A new client of paired client n (1 or 2).
    LoopbackPairedClient& newClient(std::uint8_t n) {
        // A deque, so references returned by earlier calls stay valid as more clients are added.
        clients.emplace_back();
        clients.back().clientIdentifier = fixtures::clientIdentifier(n);
        clients.back().secret = Bytes(32, n);
        return clients.back();
    }

    // Arrives, runs the handshake and starts reading; true once the handshake has completed.
    bool connect(LoopbackPairedClient& client) {
        if (!arrive(context, client, provision, port())) {
            return false;
        }
        auto running = launch(context, runHandshake(&client));
        if (!platform::testing::runUntil(context, [&] { return running->done; })) {
            client.failure = "the handshake did not finish";
            return false;
        }
        // The launched error is rethrown only to recover its message for `failure`.
        if (running->error) {
            try {
                std::rethrow_exception(running->error);
            } catch (const std::exception& error) {
                client.failure = std::string("the handshake failed: ") + error.what();
            }
            return false;
        }
        // The reader handle is kept in `reading` for the fixture's lifetime, while the reader
        // keeps filling the client's fields.
        reading.push_back(launch(context, readControl(&client)));
        return true;
    }

    // A client admitted as the service's session (the controller heard of it).
    bool admit(LoopbackPairedClient& client) {
        // The count is taken first so that earlier admissions do not satisfy the wait.
        const auto before = authenticatedClients.size();
        return connect(client) && platform::testing::runUntil(context, [&] {
                   // Both the controller's callback and the QUIC service's own state must report
                   // the session before the client counts as admitted.
                   return authenticatedClients.size() > before && quicService()->hasAuthenticatedSession();
               });
    }

    void send(LoopbackPairedClient& client, olvista::ControlMessage message) {
        sendRaw(client, {std::move(message)});
    }
    void sendRaw(LoopbackPairedClient& client, olvista::QUICControlMessage message) {
        // EXPECT rather than ASSERT: a send that fails is reported without stopping the test.
        auto sent = launch(context, sendMessage(&client, std::move(message)));
        EXPECT_TRUE(platform::testing::runUntil(context, [&] { return sent->done; }));
        EXPECT_FALSE(sent->error) << "the client could not send";
    }

    bool runUntil(const std::function<bool()>& done) { return platform::testing::runUntil(context, done); }

    asio::io_context context;
    fakes::ManualClock manual{1'000'000'000};
    std::filesystem::path directory;
    platform::P256SigningKey hostKey = fixtures::hostKey();
    LockedHostProvision provision;
    std::shared_ptr<LockedHostNetworkService> service;
    std::vector<std::string> failures;
    std::vector<std::string> authenticatedClients;
    // When true, each session end waits in `windDown` until `releaseSessionEnds` or TearDown lets
    // it go.
    bool parksSessionEnd = false;
    int sessionEndsBegun = 0;
    int sessionEndsCompleted = 0;
    std::deque<std::shared_ptr<platform::Waiter<void>>> parkedSessionEnds;
    std::deque<LoopbackPairedClient> clients;
    std::vector<std::shared_ptr<Launched<void>>> reading;
};

}  // namespace kestrand::testing
