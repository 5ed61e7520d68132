// Address validation with a QUIC Retry: the token, the listener's policy, and clients following it.
#include <gtest/gtest.h>

#include "platform/quic/QuicAddressValidator.hpp"
#include "tests/platform/quic/QuicTestSupport.hpp"

namespace platform {
namespace {

using namespace platform::testing;
using Kind = QuicConnection::State::Kind;
using Verdict = QuicAddressValidator::Verdict;

ngtcp2_cid cid(std::uint8_t seed) {
    ngtcp2_cid id{};
    id.datalen = UdpEndpoint::connectionIdLength;
    std::fill(id.data, id.data + id.datalen, seed);
    return id;
}

std::vector<std::uint8_t> bytesOf(const ngtcp2_cid& id) {
    return {id.data, id.data + id.datalen};
}

asio::ip::udp::endpoint endpoint(const char* address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

// The fields of a Retry packet (long header of type 3): its connection IDs and its token (what is
// left before the 16-byte integrity tag).
struct RetryFields {
    std::vector<std::uint8_t> destination;
    std::vector<std::uint8_t> source;
    std::vector<std::uint8_t> token;
};

std::optional<RetryFields> parseRetry(const std::vector<std::uint8_t>& packet) {
    if (packet.size() < 7 || (packet[0] & 0xf0) != 0xf0) {
        return std::nullopt;
    }
    std::size_t at = 5;
    auto take = [&](std::size_t count) {
        std::vector<std::uint8_t> out(packet.begin() + static_cast<std::ptrdiff_t>(at),
                                      packet.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
        return out;
    };
    RetryFields fields;
    fields.destination = take(packet[at++]);
    fields.source = take(packet[at++]);
    if (packet.size() < at + 16) {
        return std::nullopt;
    }
    fields.token = take(packet.size() - at - 16);
    return fields;
}

constexpr ngtcp2_tstamp second = 1'000'000'000;

TEST(QuicAddressValidatorTest, OnlyTheClientThatReceivedTheRetryAtItsAddressComesBackValid) {
    QuicAddressValidator validator;
    ngtcp2_pkt_hd first{};
    first.version = NGTCP2_PROTO_VER_V1;
    first.dcid = cid(0x11);
    first.scid = cid(0x22);
    const auto client = endpoint("127.0.0.9", 4000);
    const ngtcp2_tstamp sent = 100 * second;
    const auto retry =
        validator.retryPacket(first, client.data(), static_cast<socklen_t>(client.size()), sent);
    const auto fields = parseRetry(retry);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->destination, bytesOf(first.scid));
    ASSERT_FALSE(fields->token.empty());
    EXPECT_EQ(fields->token[0], NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY);
    EXPECT_NE(fields->source, bytesOf(first.dcid)) << "the Retry names a fresh server connection ID";

    // The client's next Initial: to the Retry's connection ID, with the token.
    ngtcp2_cid retrySource{};
    retrySource.datalen = fields->source.size();
    std::copy(fields->source.begin(), fields->source.end(), retrySource.data);
    QuicAddressValidator otherValidator;
    const std::vector<std::uint8_t> regularToken{NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR, 1, 2, 3};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> token;
        asio::ip::udp::endpoint from;
        ngtcp2_cid destination;
        ngtcp2_tstamp at;
        const QuicAddressValidator* judge;
        Verdict verdict;
    };
    const auto lifetime =
        static_cast<ngtcp2_tstamp>(QuicAddressValidator::retryTokenLifetime.count()) * second;
    const Case cases[] = {
        {"the same client", fields->token, client, retrySource, sent + second / 1000, &validator,
         Verdict::valid},
        {"at the end of the token's life", fields->token, client, retrySource, sent + lifetime - 1,
         &validator, Verdict::valid},
        {"too late", fields->token, client, retrySource, sent + lifetime, &validator, Verdict::invalid},
        // A client on a path with a round trip of seconds, or coming back with a third Initial.
        {"9 s old", fields->token, client, retrySource, sent + 9 * second, &validator, Verdict::valid},
        {"11 s old", fields->token, client, retrySource, sent + 11 * second, &validator, Verdict::invalid},
        {"another port", fields->token, endpoint("127.0.0.9", 4001), retrySource, sent, &validator,
         Verdict::invalid},
        {"another address", fields->token, endpoint("127.0.0.10", 4000), retrySource, sent, &validator,
         Verdict::invalid},
        {"another connection ID", fields->token, client, cid(0x33), sent, &validator, Verdict::invalid},
        {"another listener's secret", fields->token, client, retrySource, sent, &otherValidator,
         Verdict::invalid},
        {"no token", {}, client, retrySource, sent, &validator, Verdict::absent},
        {"a token of another kind", regularToken, client, retrySource, sent, &validator, Verdict::absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ngtcp2_pkt_hd next{};
        next.version = NGTCP2_PROTO_VER_V1;
        next.dcid = c.destination;
        next.scid = first.scid;
        auto token = c.token;
        next.token = {token.data(), token.size()};
        const auto check = c.judge->check(next, c.from.data(), static_cast<socklen_t>(c.from.size()), c.at);
        EXPECT_EQ(check.verdict, c.verdict);
        if (c.verdict == Verdict::valid) {
            EXPECT_EQ(bytesOf(check.originalDestination), bytesOf(first.dcid));
        }
    }
}

TEST(QuicRetryTest, AClientFollowsTheRetryAndTheConnectionCarriesData) {
    LoopbackPair pair;
    auto parameters = pair.listenerParameters();
    parameters.addressValidation = AddressValidation::always;
    pair.listen(std::move(parameters));
    pair.client = pair.connect();
    ASSERT_TRUE(runUntil(pair.context, [&] {
        return pair.client->state().kind == Kind::ready && pair.server &&
               pair.server->state().kind == Kind::ready;
    }));
    EXPECT_EQ(pair.listener->statistics().retriesSent, 1u);
    EXPECT_TRUE(pair.server->addressIsValidated());

    // Past the handshake, packets to the server's own connection IDs still reach it.
    auto accepted = spawn(pair.context, pair.server->acceptStream());
    auto sent = spawn(pair.context, [](std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        auto stream = co_await client->openStream(true);
        std::vector<std::uint8_t> bytes{1, 2, 3};
        co_await stream->send(std::move(bytes), true);
    }(pair.client));
    ASSERT_TRUE(runUntil(pair.context, [&] { return accepted->done && sent->done; }));
    ASSERT_TRUE(accepted->value && *accepted->value);
    auto chunk = spawn(pair.context, (*accepted->value)->receive(3, 3));
    ASSERT_TRUE(runUntil(pair.context, [&] { return chunk->done; }));
    ASSERT_TRUE(chunk->value);
    EXPECT_EQ(chunk->value->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

// While the listener holds no connection a client is answered at once; beside a held one, a new
// client (from its own loopback address) first proves its address.
TEST(QuicRetryTest, WhenBusyOnlyAClientBesideAHeldConnectionIsAskedForItsAddress) {
    LoopbackPair pair;
    auto parameters = pair.listenerParameters();
    parameters.localAddress = "127.0.0.1";
    parameters.addressValidation = AddressValidation::whenBusy;
    pair.listen(std::move(parameters));
    auto connectFrom = [&](const char* local) {
        ClientParameters client;
        client.quic = testOptions();
        client.verifyPeer = pinCertificateSha256(pair.certificate.sha256);
        client.localAddress = local;
        auto connection = QuicConnection::connect(pair.context.get_executor(),
                                                  endpoint("127.0.0.1", *pair.listener->port()), client);
        connection->start();
        return connection;
    };
    auto first = connectFrom("127.0.0.21");
    ASSERT_TRUE(runUntil(pair.context, [&] { return first->state().kind == Kind::ready; }));
    EXPECT_EQ(pair.listener->statistics().retriesSent, 0u);
    auto second = connectFrom("127.0.0.22");
    ASSERT_TRUE(runUntil(pair.context, [&] { return second->state().kind == Kind::ready; }));
    EXPECT_EQ(pair.listener->statistics().retriesSent, 1u);
    ASSERT_EQ(pair.accepted.size(), 2u);
    EXPECT_FALSE(pair.accepted[0]->addressIsValidated());
    EXPECT_TRUE(pair.accepted[1]->addressIsValidated());
    EXPECT_EQ(pair.accepted[0]->remoteEndpoint()->address().to_string(), "127.0.0.21");
    EXPECT_EQ(pair.accepted[1]->remoteEndpoint()->address().to_string(), "127.0.0.22");
    first->cancel();
    second->cancel();

    ClientParameters mismatched;
    mismatched.quic = testOptions();
    mismatched.verifyPeer = pinCertificateSha256(pair.certificate.sha256);
    mismatched.localAddress = "::1";
    EXPECT_THROW(QuicConnection::connect(pair.context.get_executor(), endpoint("127.0.0.1", 9), mismatched),
                 NetError);
}

// A token that claims to be this listener's Retry token and is not gets a close (INVALID_TOKEN),
// no more than one small packet, and no connection.
TEST(QuicRetryTest, AForgedRetryTokenIsRefusedWithoutAConnection) {
    LoopbackPair pair;
    auto parameters = pair.listenerParameters();
    parameters.addressValidation = AddressValidation::always;
    pair.listen(std::move(parameters));
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.listener->port().has_value(); }));
    asio::ip::udp::socket socket(pair.context, endpoint("::1", 0));
    const auto host = endpoint("::1", *pair.listener->port());

    std::vector<std::uint8_t> forged(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN, 0x5a);
    forged[0] = NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
    const auto initial = clientInitialWithToken(socket.local_endpoint(), host, forged);
    ASSERT_GE(initial.size(), 1200u);
    socket.send_to(asio::buffer(initial), host);
    std::vector<std::uint8_t> answer(1500);
    std::size_t received = 0;
    socket.async_receive(asio::buffer(answer),
                         [&](std::error_code error, std::size_t n) { received = error ? 0 : n; });
    ASSERT_TRUE(runUntil(pair.context, [&] { return received > 0; })) << "no answer";
    EXPECT_LT(received, initial.size());
    EXPECT_EQ(pair.listener->statistics().invalidTokensRefused, 1u);
    EXPECT_EQ(pair.listener->statistics().retriesSent, 0u);
    EXPECT_TRUE(pair.accepted.empty());
}

// A client on its own socket that answers the listener's Retry, for tests that send its datagrams
// themselves: `tokenInitial` is the Initial that carries the Retry token.
struct ProvenClient {
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint host;
    RawClient client;
    std::vector<std::uint8_t> tokenInitial;

    ProvenClient(LoopbackPair& pair)
        : socket(pair.context, endpoint("::1", 0)),
          host(endpoint("::1", *pair.listener->port())),
          client(socket.local_endpoint(), host) {
        socket.non_blocking(true);
        send(client.write());
        const auto retry = next(pair.context);
        if (!retry || client.read(*retry) != 0) {
            ADD_FAILURE() << "no Retry";
            return;
        }
        tokenInitial = client.write();
    }
    void send(const std::vector<std::uint8_t>& datagram) { socket.send_to(asio::buffer(datagram), host); }
    // The next datagram from the listener; none within the bound.
    std::optional<std::vector<std::uint8_t>> next(asio::io_context& context) {
        std::vector<std::uint8_t> datagram(65'536);
        std::size_t length = 0;
        const bool arrived = runUntil(context, [&] {
            std::error_code error;
            length = socket.receive(asio::buffer(datagram), 0, error);
            return !error && length > 0;
        });
        if (!arrived) {
            return std::nullopt;
        }
        datagram.resize(length);
        return datagram;
    }
    void drain() {
        std::vector<std::uint8_t> datagram(65'536);
        std::error_code error;
        while (socket.receive(asio::buffer(datagram), 0, error) > 0) {
        }
    }
};

// Once the connection a token started is gone, the client's Initial with that token (resent by it,
// or replayed by anyone) starts nothing more: it is refused as an invalid token would be. While the
// connection lives, the Initial reaches it.
TEST(QuicRetryTest, ARetryTokenStartsOneHandshakeAtMost) {
    LoopbackPair pair;
    auto parameters = pair.listenerParameters();
    parameters.addressValidation = AddressValidation::always;
    parameters.quic.handshakeTimeout = std::chrono::milliseconds(300);
    pair.listen(std::move(parameters));
    ProvenClient proven(pair);
    ASSERT_FALSE(proven.tokenInitial.empty());
    proven.send(proven.tokenInitial);
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.server != nullptr; }));
    const auto server = pair.server;
    EXPECT_TRUE(server->addressIsValidated());

    const auto read = server->packetsReceived();
    proven.send(proven.tokenInitial);
    proven.send(proven.tokenInitial);
    ASSERT_TRUE(runUntil(pair.context, [&] { return server->packetsReceived() == read + 2; }));
    EXPECT_EQ(pair.accepted.size(), 1u);

    // The client never finishes: the handshake times out, and nothing is left to route to.
    ASSERT_TRUE(runUntil(pair.context, [&] { return server->isTerminal(); }));
    EXPECT_EQ(pair.listener->connectionCount(), 0u);
    proven.drain();
    proven.send(proven.tokenInitial);
    const auto answer = proven.next(pair.context);
    ASSERT_TRUE(answer);
    EXPECT_EQ(proven.client.read(*answer), NGTCP2_ERR_DRAINING);
    EXPECT_EQ(proven.client.closeCode(), NGTCP2_INVALID_TOKEN);
    EXPECT_EQ(pair.accepted.size(), 1u);
    const auto& statistics = pair.listener->statistics();
    EXPECT_EQ(statistics.spentTokensRefused, 1u);
    EXPECT_EQ(statistics.invalidTokensRefused, 0u);
    EXPECT_EQ(statistics.retriesSent, 1u);
}

// A connection the handler left unstarted (the host turned it away) spent nothing: it is refused
// with CONNECTION_REFUSED, and the client's Initial sent again competes again, once.
TEST(QuicRetryTest, ATokenWhoseConnectionWasTurnedAwayUnstartedCompetesAgain) {
    LoopbackPair pair;
    pair.startAccepted = false;
    auto parameters = pair.listenerParameters();
    parameters.addressValidation = AddressValidation::always;
    pair.listen(std::move(parameters));
    ProvenClient proven(pair);
    ASSERT_FALSE(proven.tokenInitial.empty());
    proven.send(proven.tokenInitial);
    const auto refusal = proven.next(pair.context);
    ASSERT_TRUE(refusal);
    ASSERT_EQ(pair.accepted.size(), 1u);
    EXPECT_EQ(pair.accepted[0]->state().kind, Kind::cancelled);
    EXPECT_LT(refusal->size(), 100u) << "one small close";

    pair.startAccepted = true;
    proven.send(proven.tokenInitial);
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.server != nullptr; }));
    EXPECT_EQ(pair.accepted.size(), 2u);
    EXPECT_TRUE(pair.server->addressIsValidated());
    EXPECT_EQ(proven.client.read(*refusal), NGTCP2_ERR_DRAINING);
    EXPECT_EQ(proven.client.closeCode(), NGTCP2_CONNECTION_REFUSED);

    const auto read = pair.server->packetsReceived();
    proven.send(proven.tokenInitial);
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.server->packetsReceived() == read + 1; }));
    EXPECT_EQ(pair.accepted.size(), 2u);
    EXPECT_EQ(pair.listener->statistics().spentTokensRefused, 0u);
}

TEST(QuicRetryTest, ATokenTurnedAwaySilentlyHearsNothingAndCompetesAgainWhenSentAgain) {
    LoopbackPair pair;
    pair.startAccepted = false;
    auto parameters = pair.listenerParameters();
    parameters.addressValidation = AddressValidation::always;
    parameters.turnAway = TurnAway::silently;
    pair.listen(std::move(parameters));
    ProvenClient proven(pair);
    ASSERT_FALSE(proven.tokenInitial.empty());
    proven.send(proven.tokenInitial);
    ASSERT_TRUE(runUntil(pair.context, [&] {
        return pair.accepted.size() == 1 && pair.accepted[0]->state().kind == Kind::cancelled;
    }));
    // A close would be sent as the connection was turned away, once the work it queued ran: on
    // loopback it would be waiting then.
    for (int round = 0; round < 100 && (pair.context.restart(), pair.context.poll() > 0); ++round) {
    }
    EXPECT_EQ(proven.socket.available(), 0u) << "nothing for the client";

    // Its Initial sent again, as on its probe timeout, is weighed as a newcomer again.
    pair.startAccepted = true;
    proven.send(proven.tokenInitial);
    ASSERT_TRUE(runUntil(pair.context, [&] { return pair.server != nullptr; }));
    EXPECT_EQ(pair.accepted.size(), 2u);
    EXPECT_TRUE(pair.server->addressIsValidated());
    EXPECT_EQ(pair.listener->statistics().spentTokensRefused, 0u);
}

}  // namespace
}  // namespace platform
