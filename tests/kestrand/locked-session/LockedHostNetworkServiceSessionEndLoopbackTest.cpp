// How sessions of the assembled network service end, over real QUIC on loopback: whichever road
// the end takes, the controller's end-of-session steps run to their end (here they wait for the
// test, as the real ones wait for the agent), the one session slot is freed and the next paired
// client is admitted; a client whose pairing is revoked while it keeps sending is told to pair
// again.

#include <map>

#include "tests/kestrand/locked-session/LoopbackPairedClient.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand::testing {
namespace {

using namespace std::chrono_literals;
using State = LockedHostClientSession::State;

enum class Road { hostCloseAcknowledged, pingCrossingTheClose, refusedInboundKind, livenessTimeOut };

struct EndRoad {
    const char* name;
    Road road;
};
void PrintTo(const EndRoad& road, std::ostream* out) {
    *out << road.name;
}

class SessionEndTest : public NetworkServiceLoopback, public ::testing::WithParamInterface<EndRoad> {
protected:
    // The controller ends the session as it does when the agent's capture fails.
    void endFromTheController() {
        launch(context,
               service->endSession("lock-screen capture unavailable", olvista::TerminationCode::internalError,
                                   olvista::RetryDisposition::retry));
    }
    bool sessionIs(State::Case kind) {
        const auto& state = quicService()->sessionState();
        return state && state->is(kind);
    }
    void acknowledgeTheClose(LoopbackPairedClient& client) {
        ASSERT_TRUE(runUntil([&] { return client.countOf(Kind::close) > 0; }))
            << "no close reached the client: " << client.failure;
        send(client, olvista::ControlMessage::make<Kind::closeAck>(
                         {client.first(Kind::close)->payload<Kind::close>().identifier}));
    }
};

TEST_P(SessionEndTest, TheSlotIsFreedAndTheNextClientIsAdmitted) {
    parksSessionEnd = true;
    auto& first = newClient(1);
    ASSERT_TRUE(admit(first));
    switch (GetParam().road) {
        case Road::hostCloseAcknowledged:
            endFromTheController();
            acknowledgeTheClose(first);
            break;
        case Road::pingCrossingTheClose:
            endFromTheController();
            ASSERT_TRUE(runUntil([&] { return sessionIs(State::Case::closing); }));
            // Sent as if the client had not read the close yet.
            send(first, olvista::ControlMessage::make<Kind::ping>({3}));
            acknowledgeTheClose(first);
            break;
        case Road::refusedInboundKind:
            // The acknowledgment of a video configuration the host never announced.
            sendRaw(first, olvista::QUICControlMessage{
                               olvista::QUICControlMessage::VideoConfigurationAcknowledgment{9, 0}});
            break;
        case Road::livenessTimeOut:
            // Silent for 15 s of the sessions' clock: probes, then the time-out's close. Each tick's
            // sends go out before the clock moves on.
            for (int tick = 0; tick < 20 && !sessionIs(State::Case::closing); ++tick) {
                manual.advance(1s);
                ASSERT_TRUE(runUntil([&] {
                    const auto next = manual.nextDeadline();
                    return next && *next > manual.now() && quicService()->session()->sendsInFlight() == 0;
                })) << "tick "
                    << tick;
            }
            EXPECT_GE(first.countOf(Kind::ping), 10u);
            acknowledgeTheClose(first);
            break;
    }
    ASSERT_TRUE(runUntil([&] { return sessionEndsBegun == 1; })) << "the controller did not hear of the end";

    // While the controller winds the session down, the session still holds the host: a client
    // arriving now has its handshake cut off (the connection closed, no termination) and may try
    // again.
    auto& early = newClient(2);
    EXPECT_FALSE(connect(early));
    EXPECT_NE(early.failure.find("closed by peer"), std::string::npos) << early.failure;
    EXPECT_EQ(authenticatedClients.size(), 1u);

    releaseSessionEnds();
    ASSERT_TRUE(runUntil([&] { return sessionEndsCompleted == 1 && !quicService()->hasSession(); }))
        << "ends completed: " << sessionEndsCompleted << ", slot held: " << quicService()->hasSession();
    const std::map<Road, std::string> reasons{
        {Road::hostCloseAcknowledged, "lock-screen capture unavailable"},
        {Road::pingCrossingTheClose, "lock-screen capture unavailable"},
        {Road::refusedInboundKind, LockedHostClientSession::controlFailedReason},
        {Road::livenessTimeOut, LockedHostClientSession::livenessTimedOutText},
    };
    EXPECT_EQ(quicService()->sessionState(), State::disconnected(reasons.at(GetParam().road)));

    auto& next = newClient(2);
    ASSERT_TRUE(admit(next)) << ::testing::PrintToString(failures);
    EXPECT_EQ(authenticatedClients.back(), next.clientIdentifier);

    const auto close = first.first(Kind::close);
    switch (GetParam().road) {
        case Road::hostCloseAcknowledged:
        case Road::pingCrossingTheClose:
            ASSERT_TRUE(close);
            EXPECT_EQ(close->payload<Kind::close>().termination.code,
                      olvista::TerminationCode::internalError);
            EXPECT_EQ(close->payload<Kind::close>().termination.diagnostic,
                      "lock-screen capture unavailable");
            break;
        case Road::refusedInboundKind:
            EXPECT_FALSE(close);
            break;
        case Road::livenessTimeOut:
            ASSERT_TRUE(close);
            EXPECT_EQ(close->payload<Kind::close>().termination.code,
                      olvista::TerminationCode::livenessTimeout);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, SessionEndTest,
                         ::testing::Values(EndRoad{"HostCloseAcknowledged", Road::hostCloseAcknowledged},
                                           EndRoad{"PingCrossingTheClose", Road::pingCrossingTheClose},
                                           EndRoad{"RefusedInboundKind", Road::refusedInboundKind},
                                           EndRoad{"LivenessTimeOut", Road::livenessTimeOut}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Chatter {
    const char* name;
    olvista::ControlMessage message;
};
void PrintTo(const Chatter& chatter, std::ostream* out) {
    *out << chatter.name;
}

class RevocationTest : public NetworkServiceLoopback, public ::testing::WithParamInterface<Chatter> {};

TEST_P(RevocationTest, AClientRevokedWhileItKeepsSendingIsToldToPairAgain) {
    auto& client = newClient(1);
    ASSERT_TRUE(admit(client));
    std::size_t sent = 0;
    auto sending = launch(context, sendUntilClosed(&client, GetParam().message, &sent));
    ASSERT_TRUE(runUntil([&] { return sent >= 20; }));
    auto revoking = launch(context, service->revokeClients({client.clientIdentifier}));
    ASSERT_TRUE(runUntil([&] { return client.countOf(Kind::close) > 0 || client.ended; }));
    const auto close = client.first(Kind::close);
    ASSERT_TRUE(close) << "the connection ended without the close: " << client.failure;
    EXPECT_EQ(close->payload<Kind::close>().termination.code, olvista::TerminationCode::pairingRequired);
    EXPECT_EQ(close->payload<Kind::close>().termination.retryDisposition, olvista::RetryDisposition::rePair);
    ASSERT_TRUE(runUntil([&] { return sending->done; }));
    send(client, olvista::ControlMessage::make<Kind::closeAck>({close->payload<Kind::close>().identifier}));
    ASSERT_TRUE(runUntil([&] { return revoking->done && !quicService()->hasSession(); }));
    EXPECT_EQ(quicService()->sessionState(), State::disconnected("pairing revoked"));

    auto& other = newClient(2);
    EXPECT_TRUE(admit(other));
}

INSTANTIATE_TEST_SUITE_P(
    Chatter, RevocationTest,
    ::testing::Values(Chatter{"Pings", olvista::ControlMessage::make<Kind::ping>({1})},
                      Chatter{"PointerMoves",
                              olvista::ControlMessage::make<Kind::inputEvent>(olvista::InputEvent::MouseMove{
                                  .x = 40, .y = 30, .modifiers = {}})},
                      // Characters long enough to live on the heap.
                      Chatter{"KeyPresses",
                              olvista::ControlMessage::make<Kind::inputEvent>(olvista::InputEvent::Key{
                                  .keyCode = 4,
                                  .pressed = true,
                                  .modifiers = {},
                                  .characters = "typed at the login window"})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrand::testing
