// What a server connection counts as its peer's progress: only what the peer could not have sent
// without taking part. Replays, bytes sent again and datagrams that do not decrypt change nothing.
#include <gtest/gtest.h>

#include "tests/platform/quic/DatagramRelay.hpp"
#include "tests/platform/quic/QuicTestSupport.hpp"

namespace platform {
namespace {

using namespace platform::testing;
using Kind = QuicConnection::State::Kind;
using Progress = QuicConnection::InboundProgress;

// A QUIC variable-length integer at `offset`, moving past it.
std::optional<std::uint64_t> readQuicVarint(const std::vector<std::uint8_t>& bytes, std::size_t& offset) {
    if (offset >= bytes.size()) {
        return std::nullopt;
    }
    const std::size_t length = std::size_t{1} << (bytes[offset] >> 6);
    if (bytes.size() - offset < length) {
        return std::nullopt;
    }
    std::uint64_t value = bytes[offset] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 8) | bytes[offset + i];
    }
    offset += length;
    return value;
}

// The datagram with one bit of the authentication tag of each of its packets flipped (the last byte
// of a long-header packet, or of the datagram for a short-header one): nothing in it decrypts.
std::vector<std::uint8_t> withEveryPacketAltered(std::vector<std::uint8_t> datagram) {
    std::size_t offset = 0;
    while (offset < datagram.size()) {
        if ((datagram[offset] & 0x80) == 0) {
            datagram.back() ^= 0x01;
            break;
        }
        const bool initial = ((datagram[offset] >> 4) & 0x03) == 0;
        std::size_t cursor = offset + 5;
        for (int id = 0; id < 2 && cursor < datagram.size(); ++id) {
            cursor += 1 + datagram[cursor];
        }
        if (initial) {
            const auto tokenLength = readQuicVarint(datagram, cursor);
            cursor += tokenLength.value_or(datagram.size());
        }
        const auto length = readQuicVarint(datagram, cursor);
        if (!length || cursor + *length > datagram.size()) {
            ADD_FAILURE() << "not a QUIC datagram";
            break;
        }
        offset = cursor + static_cast<std::size_t>(*length);
        datagram[offset - 1] ^= 0x01;
    }
    return datagram;
}

// A server on ::1 and a client that reaches it through a relay; the server's progress reports are
// counted, each with the progress it saw.
struct RelayedPair {
    LoopbackPair pair;
    std::optional<DatagramRelay> relay;
    std::shared_ptr<QuicConnection> client;
    std::vector<Progress> reports;

    RelayedPair() {
        pair.listen(pair.listenerParameters());
        relay.emplace(pair.context,
                      asio::ip::udp::endpoint(asio::ip::make_address("::1"), *pair.listener->port()));
    }
    ~RelayedPair() {
        if (client) {
            client->cancel();
        }
    }

    void connect() {
        ClientParameters parameters;
        parameters.quic = testOptions();
        parameters.verifyPeer = pinCertificateSha256(pair.certificate.sha256);
        client =
            QuicConnection::connect(pair.context.get_executor(), relay->endpoint(), std::move(parameters));
        client->start();
    }
    // The server connection, once the listener handed it out; its reports are recorded from then on.
    const std::shared_ptr<QuicConnection>& server() {
        EXPECT_TRUE(runUntil(pair.context, [&] { return pair.server != nullptr; }));
        if (pair.server && !listening_) {
            listening_ = true;
            pair.server->onProgress([this] { reports.push_back(pair.server->progress()); });
        }
        return pair.server;
    }
    // Sends each datagram and waits until the server has read all of them and reported what they
    // changed.
    void sendAndSettle(const std::vector<std::vector<std::uint8_t>>& datagrams) {
        const auto before = server()->packetsReceived();
        for (const auto& datagram : datagrams) {
            relay->toHost(datagram);
        }
        ASSERT_TRUE(
            runUntil(pair.context, [&] { return server()->packetsReceived() >= before + datagrams.size(); }));
        pair.context.restart();
        pair.context.poll();
    }

private:
    bool listening_ = false;
};

TEST(QuicProgressTest, NothingOfTheHandshakeCounts) {
    RelayedPair relayed;
    auto& relay = *relayed.relay;
    relayed.connect();
    // The client's first Initial reaches the server; everything after it waits.
    ASSERT_TRUE(runUntil(relayed.pair.context, [&] { return !relay.fromClient().empty(); }));
    relay.hold();
    const auto server = relayed.server();
    const auto clientHello = relay.fromClient().front();

    // The ClientHello again, the client's second flight altered, the genuine flight that completes
    // the handshake, and every datagram of the client's once more, as an attacker who saw them would
    // send them: none of it is progress.
    ASSERT_TRUE(runUntil(relayed.pair.context, [&] {
        return relayed.client->state().kind == Kind::ready && relay.fromClient().size() > 1;
    }));
    std::vector<std::vector<std::uint8_t>> altered;
    for (std::size_t i = 1; i < relay.fromClient().size(); ++i) {
        altered.push_back(withEveryPacketAltered(relay.fromClient()[i]));
    }
    relayed.sendAndSettle({clientHello});
    relayed.sendAndSettle(altered);
    EXPECT_NE(server->state().kind, Kind::ready);
    relay.release();
    ASSERT_TRUE(runUntil(relayed.pair.context, [&] { return server->state().kind == Kind::ready; }));
    relayed.sendAndSettle(relay.fromClient());
    EXPECT_EQ(server->progress(), QuicConnection::InboundProgress{});
    EXPECT_TRUE(relayed.reports.empty());
}

TEST(QuicProgressTest, FirstStreamBytesCountOnceAndTheirHeadIsReadableBeforeTheStream) {
    RelayedPair relayed;
    auto& relay = *relayed.relay;
    auto& context = relayed.pair.context;
    relayed.connect();
    const auto server = relayed.server();
    ASSERT_TRUE(runUntil(context, [&] {
        return relayed.client->state().kind == Kind::ready && server->state().kind == Kind::ready;
    }));
    EXPECT_EQ(server->firstStreamHead(64), std::vector<std::uint8_t>{});

    const auto request = pattern(100, 7);
    auto opened = spawn(context, relayed.client->openStream(true));
    ASSERT_TRUE(runUntil(context, [&] { return opened->done; }));
    ASSERT_TRUE(opened->value);
    auto stream = *opened->value;
    context.poll();
    const auto reportsBefore = relayed.reports.size();

    // The first bytes wait in the relay while copies that do not decrypt go ahead: nothing counts.
    relay.hold();
    const auto sentBefore = relay.fromClient().size();
    auto sent =
        spawn(context, stream->send(std::vector<std::uint8_t>(request.begin(), request.begin() + 60), false));
    ASSERT_TRUE(runUntil(context, [&] { return sent->done && relay.fromClient().size() > sentBefore; }));
    const std::vector<std::vector<std::uint8_t>> carriers(
        relay.fromClient().begin() + static_cast<std::ptrdiff_t>(sentBefore), relay.fromClient().end());
    std::vector<std::vector<std::uint8_t>> altered;
    for (const auto& datagram : carriers) {
        altered.push_back(withEveryPacketAltered(datagram));
    }
    relayed.sendAndSettle(altered);
    EXPECT_EQ(server->progress().firstStreamBytes, 0u);
    EXPECT_EQ(relayed.reports.size(), reportsBefore);

    relay.release();
    ASSERT_TRUE(runUntil(context, [&] { return server->progress().firstStreamBytes == 60; }));
    context.poll();
    const auto reportsAfterFirst = relayed.reports.size();
    EXPECT_GT(reportsAfterFirst, reportsBefore);

    // Nobody has read the stream; its head is there all the same, as far as it came.
    EXPECT_EQ(server->firstStreamHead(10), std::vector<std::uint8_t>(request.begin(), request.begin() + 10));
    EXPECT_EQ(server->firstStreamHead(64), std::vector<std::uint8_t>(request.begin(), request.begin() + 60));

    // The datagrams that carried them, sent again, add nothing.
    relayed.sendAndSettle(carriers);
    EXPECT_EQ(server->progress().firstStreamBytes, 60u);
    EXPECT_EQ(relayed.reports.size(), reportsAfterFirst);

    // The rest with the end of the stream, while the server's acknowledgments are lost: the client
    // sends it again on its probe timeout, and the server counts it once.
    relay.dropFromHost(true);
    const auto packetsBefore = server->packetsReceived();
    auto rest =
        spawn(context, stream->send(std::vector<std::uint8_t>(request.begin() + 60, request.end()), true));
    ASSERT_TRUE(runUntil(context, [&] { return rest->done && server->progress().firstStreamFinished; }));
    ASSERT_TRUE(runUntil(context, [&] { return server->packetsReceived() >= packetsBefore + 3; }))
        << "the client sent nothing again";
    context.poll();
    EXPECT_EQ(server->progress().firstStreamBytes, 100u);
    EXPECT_EQ(server->firstStreamHead(64), std::vector<std::uint8_t>(request.begin(), request.begin() + 64));
    EXPECT_EQ(server->firstStreamHead(200).size(), QuicConnection::firstStreamHeadCapacity);
    ASSERT_FALSE(relayed.reports.empty());
    EXPECT_EQ(relayed.reports.back(), server->progress());
    relay.dropFromHost(false);

    // Reading the stream afterwards still gets every byte once.
    auto accepted = spawn(context, server->acceptStream());
    ASSERT_TRUE(runUntil(context, [&] { return accepted->done; }));
    ASSERT_TRUE(accepted->value && *accepted->value);
    auto read = spawn(context, readAll(*accepted->value));
    ASSERT_TRUE(runUntil(context, [&] { return read->done; }));
    ASSERT_TRUE(read->value);
    EXPECT_EQ(*read->value, request);
}

}  // namespace
}  // namespace platform
