// The assembled network service over real QUIC on loopback, with a paired client built on the
// library's client halves: admission, the session handshake, a ping and the client's close.

#include "tests/kestrand/locked-session/LoopbackPairedClient.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand::testing {
namespace {

using LockedHostNetworkServiceSessionLoopbackTest = NetworkServiceLoopback;

TEST_F(LockedHostNetworkServiceSessionLoopbackTest, aPairedClientIsAdmittedAnsweredAndClosesCleanly) {
    auto& client = newClient(1);
    ASSERT_TRUE(admit(client)) << ::testing::PrintToString(failures);
    EXPECT_EQ(authenticatedClients, std::vector<std::string>{client.clientIdentifier});
    EXPECT_EQ(sessionEndsBegun, 0);

    send(client, olvista::ControlMessage::make<Kind::ping>({7}));
    ASSERT_TRUE(runUntil([&] { return client.countOf(Kind::pong) > 0; }))
        << ::testing::PrintToString(failures);
    EXPECT_EQ(client.first(Kind::pong)->payload<Kind::pong>().identifier, 7u);

    olvista::ControlMessage::Close close{11,
                                         olvista::CloseIntent::endSession,
                                         {olvista::TerminationCode::normal,
                                          olvista::RetryDisposition::doNotRetry, std::nullopt, std::nullopt}};
    send(client, olvista::ControlMessage::make<Kind::close>(close));
    ASSERT_TRUE(runUntil([&] { return client.countOf(Kind::closeAck) > 0 && sessionEndsBegun == 1; }))
        << ::testing::PrintToString(failures);
    EXPECT_EQ(client.first(Kind::closeAck)->payload<Kind::closeAck>().identifier, 11u);
    EXPECT_EQ(client.countOf(Kind::close), 0u);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    // The host is listening again for the next client.
    EXPECT_TRUE(service->isListening());
}

}  // namespace
}  // namespace kestrand::testing
