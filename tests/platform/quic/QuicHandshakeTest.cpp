#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "tests/platform/quic/QuicTestSupport.hpp"

namespace platform {
namespace {

using namespace platform::testing;
using Kind = QuicConnection::State::Kind;

TEST(QuicHandshakeTest, PinnedCertificateAndAlpnGiveAReadyTls13ConnectionOnBothEnds) {
    for (const std::string host : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        LoopbackPair pair;
        auto parameters = pair.listenerParameters();
        parameters.localAddress.reset();  // dual stack, so both families reach it
        pair.listen(std::move(parameters));
        pair.client = pair.connect(testOptions(), nullptr, host);
        ASSERT_TRUE(runUntil(pair.context, [&] {
            return pair.client->state().kind == Kind::ready && pair.server &&
                   pair.server->state().kind == Kind::ready;
        }));
        for (const auto& end : {pair.client, pair.server}) {
            EXPECT_EQ(end->negotiatedAlpn(), "brivon");
            EXPECT_EQ(end->negotiatedTlsVersion(), 0x0304);
            EXPECT_FALSE(end->earlyDataAccepted());
        }
        const auto serverSeen = pair.server->remoteEndpoint();
        ASSERT_TRUE(serverSeen);
        EXPECT_EQ(serverSeen->address().to_string(), host);
        const auto path = pair.server->currentPath();
        ASSERT_TRUE(path);
        EXPECT_EQ(path->status, NetPath::Status::satisfied);
        ASSERT_EQ(path->availableInterfaces.size(), 1u);
        EXPECT_EQ(path->availableInterfaces[0].type, InterfaceType::loopback);
    }
}

TEST(QuicHandshakeTest, ExporterIsEqualOnBothEndsAndDiffersForAnotherLabelOrContext) {
    LoopbackPair pair;
    pair.establish();
    const std::vector<std::uint8_t> context(16, 0x5a);
    const std::vector<std::uint8_t> otherContext(16, 0x5b);
    const std::string label = "EXPORTER-Brivon-QUIC-Session-1";
    auto clientSecret = pair.client->exportKeyingMaterial(label, context, 32);
    auto serverSecret = pair.server->exportKeyingMaterial(label, context, 32);
    ASSERT_TRUE(clientSecret && serverSecret);
    EXPECT_EQ(clientSecret->size(), 32u);
    EXPECT_TRUE(*clientSecret == *serverSecret);
    auto otherLabel = pair.server->exportKeyingMaterial("EXPORTER-Brivon-QUIC-Admission-1", context, 32);
    auto otherBytes = pair.server->exportKeyingMaterial(label, otherContext, 32);
    EXPECT_FALSE(*otherLabel == *serverSecret);
    EXPECT_FALSE(*otherBytes == *serverSecret);
}

TEST(QuicHandshakeTest, ExporterGivesNothingBeforeTheHandshake) {
    LoopbackPair pair;
    pair.listen(pair.listenerParameters());
    ClientParameters parameters;
    parameters.quic = testOptions();
    parameters.verifyPeer = pinCertificateSha256(pair.certificate.sha256);
    auto client = QuicConnection::connect(
        pair.context.get_executor(),
        asio::ip::udp::endpoint(asio::ip::make_address("::1"), *pair.listener->port()), parameters);
    EXPECT_FALSE(client->exportKeyingMaterial("EXPORTER-x", {}, 32));
}

TEST(QuicHandshakeTest, WrongPinOrWrongAlpnFailsTheHandshakeOnBothEnds) {
    struct Case {
        const char* name;
        bool wrongPin;
        std::vector<std::string> clientAlpn;
    };
    for (const auto& c : {Case{"wrong pin", true, {"brivon"}}, Case{"wrong alpn", false, {"h3"}}}) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        pair.listen(pair.listenerParameters());
        auto options = testOptions();
        options.alpn = c.clientAlpn;
        auto pin = pair.certificate.sha256;
        if (c.wrongPin) {
            pin[0] ^= 0xff;
        }
        pair.client = pair.connect(options, pinCertificateSha256(pin));
        auto ready = spawn(pair.context, pair.client->ready());
        ASSERT_TRUE(
            runUntil(pair.context, [&] { return ready->done && pair.server && pair.server->isTerminal(); }));
        EXPECT_EQ(pair.client->state().kind, Kind::failed);
        ASSERT_TRUE(ready->netError);
        EXPECT_EQ(ready->netError->domain, NetError::Domain::tls);
        // 42 bad_certificate from our own check, 120 no_application_protocol from the server.
        EXPECT_EQ(ready->netError->code, c.wrongPin ? 42 : 120);
        EXPECT_EQ(pair.server->state().kind, Kind::failed);
        EXPECT_EQ(pair.server->state().error->domain, NetError::Domain::tls);
    }
}

TEST(QuicHandshakeTest, ClientWithoutACertificateCheckIsRefused) {
    ClientParameters parameters;
    parameters.quic = testOptions();
    asio::io_context context;
    EXPECT_THROW(
        QuicConnection::connect(context.get_executor(),
                                asio::ip::udp::endpoint(asio::ip::make_address("::1"), 9), parameters),
        NetError);
}

TEST(QuicHandshakeTest, ConnectionLeftUnstartedByTheHandlerIsRefused) {
    LoopbackPair pair;
    pair.startAccepted = false;
    pair.listen(pair.listenerParameters());
    pair.client = pair.connect();
    auto ready = spawn(pair.context, pair.client->ready());
    ASSERT_TRUE(runUntil(pair.context, [&] { return ready->done; }));
    ASSERT_TRUE(ready->netError);
    EXPECT_TRUE(ready->netError->isPosix(ECONNREFUSED)) << ready->netError->what();
    ASSERT_EQ(pair.accepted.size(), 1u);
    EXPECT_EQ(pair.accepted[0]->state().kind, Kind::cancelled);
    EXPECT_EQ(pair.listener->connectionCount(), 0u);
}

TEST(QuicHandshakeTest, CapacityRefusesOneConnectionTooMany) {
    LoopbackPair pair;
    auto parameters = pair.listenerParameters();
    parameters.maximumConnections = 2;
    pair.listen(std::move(parameters));
    auto first = pair.connect();
    auto second = pair.connect();
    ASSERT_TRUE(runUntil(pair.context, [&] {
        return first->state().kind == Kind::ready && second->state().kind == Kind::ready;
    }));
    auto third = pair.connect();
    auto ready = spawn(pair.context, third->ready());
    ASSERT_TRUE(runUntil(pair.context, [&] { return ready->done; }));
    ASSERT_TRUE(ready->netError);
    EXPECT_TRUE(ready->netError->isPosix(ECONNREFUSED)) << ready->netError->what();
    EXPECT_EQ(pair.listener->connectionCount(), 2u);

    // A slot freed by a close is available again.
    first->cancel();
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.listener->connectionCount() == 1; }));
    auto fourth = pair.connect();
    ASSERT_TRUE(runUntil(pair.context, [&] { return fourth->state().kind == Kind::ready; }));
    second->cancel();
    fourth->cancel();
}

TEST(QuicHandshakeTest, ApplicationCloseCodeIsSeenByThePeer) {
    LoopbackPair pair;
    pair.establish();
    auto accept = spawn(pair.context, pair.server->acceptStream());
    pair.client->cancel(0x42, "done");
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.server->isTerminal() && accept->done; }));
    EXPECT_EQ(pair.client->state().kind, Kind::cancelled);
    EXPECT_EQ(pair.server->state().kind, Kind::failed);
    const auto& error = *pair.server->state().error;
    EXPECT_TRUE(error.isPosix(ECONNRESET));
    EXPECT_EQ(error.applicationCode, 0x42);
    ASSERT_TRUE(pair.server->peerClose());
    EXPECT_TRUE(pair.server->peerClose()->isApplication);
    EXPECT_EQ(pair.server->peerClose()->reason, "done");
    ASSERT_TRUE(accept->netError);
    EXPECT_EQ(accept->netError->applicationCode, 0x42);
}

TEST(QuicHandshakeTest, ListenerReportsItsStatesAndPort) {
    LoopbackPair pair;
    std::vector<QuicListener::State::Kind> seen;
    pair.listen(pair.listenerParameters());
    pair.listener->onStateUpdate([&](const QuicListener::State& state) { seen.push_back(state.kind); });
    ASSERT_TRUE(runUntil(pair.context, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen.back(), QuicListener::State::Kind::ready);
    EXPECT_NE(pair.listener->port().value_or(0), 0);
    pair.listener->cancel();
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.listenerTask.isFinished(); }));
    EXPECT_EQ(seen.back(), QuicListener::State::Kind::cancelled);
    EXPECT_FALSE(pair.listener->port());
}

// Starts the connection, then waits for something that never comes until it is cancelled.
asio::awaitable<void> serveUntilCancelled(std::shared_ptr<QuicConnection> connection, bool* waiting,
                                          bool* ended) {
    connection->start();
    auto never = Waiter<void>::make();
    *waiting = true;
    try {
        co_await never->wait();
    } catch (const std::system_error&) {
    }
    *ended = true;
}

TEST(QuicHandshakeTest, TheEndOfTheRunEndsTheHandlersStillRunning) {
    struct Case {
        const char* name;
        bool cancelsTheRunsTask;
    };
    for (const Case& c :
         {Case{"the run's task is cancelled", true}, Case{"the listener is cancelled", false}}) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        pair.listener = QuicListener::make(pair.context.get_executor(), pair.listenerParameters());
        bool waiting = false;
        bool ended = false;
        pair.listenerTask = Task<void>::start(
            pair.context, pair.listener->run([&](std::shared_ptr<QuicConnection> connection) {
                return serveUntilCancelled(std::move(connection), &waiting, &ended);
            }));
        pair.client = pair.connect();
        ASSERT_TRUE(
            runUntil(pair.context, [&] { return waiting && pair.client->state().kind == Kind::ready; }));
        if (c.cancelsTheRunsTask) {
            pair.listenerTask.cancel();
        } else {
            pair.listener->cancel();
        }
        ASSERT_TRUE(runUntil(pair.context, [&] { return pair.listenerTask.isFinished(); }));
        // The run returned only after its handler had.
        EXPECT_TRUE(ended);
    }
}

TEST(QuicHandshakeTest, ListenerWaitsWhileNoInterfaceItMayUseIsUp) {
    LoopbackPair pair;
    auto parameters = pair.listenerParameters();
    parameters.restrictions.requiredInterface = NetInterface{"absent0", 0x7ffffff0, InterfaceType::wifi};
    auto listener = QuicListener::make(pair.context.get_executor(), parameters);
    EXPECT_EQ(listener->state().kind, QuicListener::State::Kind::waiting);
    ASSERT_TRUE(listener->state().error);
    EXPECT_TRUE(listener->state().error->isPosix(ENETDOWN));
    listener->cancel();
}

// A client's first packet in a version the host does not speak, padded to `size` bytes, with the
// given connection IDs.
std::vector<std::uint8_t> unknownVersionInitial(std::size_t size, std::uint8_t dcidSeed,
                                                std::uint8_t scidSeed) {
    std::vector<std::uint8_t> packet{0xC0, 0x1A, 0x2A, 0x3A, 0x4A, 8};
    packet.insert(packet.end(), 8, dcidSeed);
    packet.push_back(8);
    packet.insert(packet.end(), 8, scidSeed);
    packet.resize(size, 0);
    return packet;
}

// A client's first datagram, made with the QUIC library directly so that it can carry an address
// validation token (which this host never hands out).
std::vector<std::uint8_t> clientInitialWithToken(const asio::ip::udp::endpoint& from,
                                                 const asio::ip::udp::endpoint& to) {
    struct Client {
        ngtcp2_conn* conn = nullptr;
        gnutls_session_t tls = nullptr;
        gnutls_certificate_credentials_t credentials = nullptr;
        ngtcp2_crypto_conn_ref ref{};
        ~Client() {
            ngtcp2_conn_del(conn);
            gnutls_deinit(tls);
            gnutls_certificate_free_credentials(credentials);
        }
    } client;
    client.ref.user_data = &client;
    client.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Client*>(ref->user_data)->conn;
    };
    gnutls_init(&client.tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set_direct(client.tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                               nullptr);
    ngtcp2_crypto_gnutls_configure_client_session(client.tls);
    gnutls_certificate_allocate_credentials(&client.credentials);
    gnutls_credentials_set(client.tls, GNUTLS_CRD_CERTIFICATE, client.credentials);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("brivon")), 6};
    gnutls_alpn_set_protocols(client.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_session_set_ptr(client.tls, &client.ref);

    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = [](std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
    };
    callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                         std::size_t length, void*) {
        cid->datalen = length;
        gnutls_rnd(GNUTLS_RND_NONCE, cid->data, length);
        gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    };
    ngtcp2_cid dcid{};
    ngtcp2_cid scid{};
    dcid.datalen = scid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
    const auto ts = static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now().time_since_epoch())
                                                   .count());
    std::vector<std::uint8_t> token(48, 0x5a);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = ts;
    settings.token = {token.data(), token.size()};
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    auto local = from;
    auto remote = to;
    ngtcp2_path path{{local.data(), static_cast<ngtcp2_socklen>(local.size())},
                     {remote.data(), static_cast<ngtcp2_socklen>(remote.size())},
                     nullptr};
    if (ngtcp2_conn_client_new(&client.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                               &params, nullptr, &client) != 0) {
        return {};
    }
    ngtcp2_conn_set_tls_native_handle(client.conn, client.tls);
    std::vector<std::uint8_t> packet(1500);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_pkt(client.conn, &ps.path, &pi, packet.data(), packet.size(), ts);
    packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return packet;
}

// The host issues no tokens, so a token in a client's first packet is only bytes from outside: the
// connection starts as any other (the handler starts it after the receive buffer moved on), and the
// unvalidated address is still sent at most three times what it sent.
TEST(QuicHandshakeTest, ClientInitialCarryingATokenIsServedLikeAnyOther) {
    LoopbackPair pair;
    pair.listen(pair.listenerParameters());
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.listener->port().has_value(); }));
    asio::ip::udp::socket socket(pair.context, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
    const asio::ip::udp::endpoint host(asio::ip::make_address("::1"), *pair.listener->port());
    const auto initial = clientInitialWithToken(socket.local_endpoint(), host);
    ASSERT_GE(initial.size(), 1200u);
    socket.send_to(asio::buffer(initial), host);

    std::size_t answered = 0;
    std::vector<std::uint8_t> buffer(65536);
    socket.non_blocking(true);
    auto drain = [&] {
        std::error_code error;
        while (std::size_t n = socket.receive(asio::buffer(buffer), 0, error)) {
            answered += n;
        }
    };
    ASSERT_TRUE(runUntil(pair.context, [&] {
        drain();
        return answered > 0;
    })) << "the host did not answer";
    runUntil(
        pair.context,
        [&] {
            drain();
            return false;
        },
        std::chrono::milliseconds(50));
    ASSERT_EQ(pair.accepted.size(), 1u);
    EXPECT_TRUE(pair.accepted[0]->isStarted());
    EXPECT_FALSE(pair.accepted[0]->isTerminal());
    EXPECT_LE(answered, 3 * initial.size());
}

TEST(QuicHandshakeTest, UnknownVersionIsAnsweredWithTheVersionsTheHostSpeaks) {
    LoopbackPair pair;
    pair.listen(pair.listenerParameters());
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.listener->port().has_value(); }));
    asio::ip::udp::socket socket(pair.context, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
    const asio::ip::udp::endpoint host(asio::ip::make_address("::1"), *pair.listener->port());

    // Too small to be a client's first datagram: unanswered, so the first answer is the second's.
    socket.send_to(asio::buffer(unknownVersionInitial(1199, 0x11, 0x22)), host);
    socket.send_to(asio::buffer(unknownVersionInitial(1200, 0x33, 0x44)), host);
    std::vector<std::uint8_t> answer(1500);
    std::size_t received = 0;
    socket.async_receive(asio::buffer(answer),
                         [&](std::error_code error, std::size_t n) { received = error ? 0 : n; });
    ASSERT_TRUE(runUntil(pair.context, [&] { return received > 0; })) << "no version negotiation";
    answer.resize(received);

    // Long header with version 0; the connection IDs swapped; the one version is QUIC v1.
    ASSERT_EQ(answer.size(), 1u + 4 + 1 + 8 + 1 + 8 + 4);
    EXPECT_NE(answer[0] & 0x80, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 1, answer.begin() + 5),
              std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(answer[5], 8);
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 6, answer.begin() + 14),
              std::vector<std::uint8_t>(8, 0x44));
    EXPECT_EQ(answer[14], 8);
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 15, answer.begin() + 23),
              std::vector<std::uint8_t>(8, 0x33));
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 23, answer.end()),
              (std::vector<std::uint8_t>{0, 0, 0, 1}));
}

}  // namespace
}  // namespace platform
