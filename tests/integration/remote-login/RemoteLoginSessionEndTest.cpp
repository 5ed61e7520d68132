// How a remote login ends, with the real programs: the host's close is acknowledged and the next
// client gets in; a client whose pairing is revoked while it keeps sending, or while another client
// asks for a session, is told to pair again; a client's own close completes as a close, every time.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <future>
#include <optional>

#include "olvista/messages/ControlMessage.hpp"
#include "tests/integration/remote-login/RemoteLoginFixture.hpp"

namespace integration {
namespace {

using Kind = olvista::ControlMessageKind;

class SessionEndTest : public RemoteLoginFixture {
protected:
    // A decoded frame arrives, and the session still runs.
    bool seesAFrame(TestClient& client) { return nextFrame(client).has_value() && !client.hasEnded(); }
};

// The agent cannot reach the screen when capture starts: the host ends the new session with the
// capture failure, the client acknowledges, and once the screen is back the next client is admitted.
TEST_F(SessionEndTest, AHostCloseIsAcknowledgedAndTheNextClientIsAdmitted) {
    rig->refuseNewDisplayConnections(true);
    auto first = connect();
    const auto termination = awaitEnd(*first);
    ASSERT_TRUE(termination.has_value()) << first->endReason();
    EXPECT_EQ(termination->code, olvista::TerminationCode::internalError) << describe(termination);
    EXPECT_EQ(termination->retryDisposition, olvista::RetryDisposition::retry);
    EXPECT_EQ(termination->diagnostic, "lock-screen capture unavailable");
    ASSERT_TRUE(hostIsFree()) << "the host still holds the session";
    EXPECT_TRUE(rig->status().lastError.has_value());

    rig->refuseNewDisplayConnections(false);
    auto next = connect({}, 1);
    EXPECT_TRUE(seesAFrame(*next)) << next->endReason() << describe(next->observedTermination());
}

// The client goes away while the agent starts capturing: the session ends, and its end is not
// reported as the host's failure.
TEST_F(SessionEndTest, AClientLostWhileCaptureStartsLeavesNoErrorBehind) {
    auto client = connect();
    client->abort();
    ASSERT_TRUE(hostIsFree()) << "the host still holds the session";
    EXPECT_FALSE(rig->status().lastError.has_value()) << *rig->status().lastError;
    auto next = connect({}, 1);
    EXPECT_TRUE(seesAFrame(*next)) << next->endReason();
}

struct Chatter {
    const char* name;
    olvista::QUICControlMessage message;
};
void PrintTo(const Chatter& chatter, std::ostream* out) {
    *out << chatter.name;
}

class RevocationWhileSendingTest : public SessionEndTest, public ::testing::WithParamInterface<Chatter> {};

TEST_P(RevocationWhileSendingTest, TheClientIsToldToPairAgainAndAnotherClientIsAdmitted) {
    auto client = connect();
    ASSERT_TRUE(seesAFrame(*client)) << client->endReason();
    auto sent = std::make_shared<std::size_t>(0);
    asio::co_spawn(loop.executor(), client->sendRepeatedly(GetParam().message, sent), asio::detached);
    ASSERT_TRUE(runUntil([&] { return *sent >= 20 || client->hasEnded(); }));
    whileClientsRun([&] { rig->revoke(0); });
    const auto termination = awaitEnd(*client);
    ASSERT_TRUE(termination.has_value()) << "no close before the end: " << client->endReason();
    EXPECT_EQ(termination->code, olvista::TerminationCode::pairingRequired);
    EXPECT_EQ(termination->retryDisposition, olvista::RetryDisposition::rePair);
    RecordProperty("sentBeforeTheClose", std::to_string(*sent));

    // The provision changed, so the host listens afresh; only the other client gets a session.
    ASSERT_TRUE(listensAgain());
    EXPECT_THROW(connect(), TestClientError);
    auto other = connect({}, 1);
    EXPECT_TRUE(seesAFrame(*other)) << other->endReason();
}

INSTANTIATE_TEST_SUITE_P(
    Chatter, RevocationWhileSendingTest,
    ::testing::Values(Chatter{"Pings", {olvista::ControlMessage::make<Kind::ping>({1})}},
                      Chatter{"PointerMovesBackToBack",
                              {olvista::ControlMessage::make<Kind::inputEvent>(olvista::InputEvent::MouseMove{
                                  .x = 300, .y = 200, .modifiers = {}})}}),
    [](const auto& info) { return std::string(info.param.name); });

// The host's close to a client whose pairing was revoked runs until the client acknowledges it or
// its 2 s deadline passes. Another paired client asking for a session meanwhile must not cut that
// connection: this client never acknowledges, so it may end no sooner than 2 s after the
// revocation began, and only after it heard why.
TEST_F(SessionEndTest, ARevokedClientsCloseIsHeardWhileAnotherClientAsksForASession) {
    TestClientOptions silent;
    silent.staysSilent = true;
    auto revoked = connect(silent);
    ASSERT_TRUE(statusReaches([](const auto& status) { return status.hasAuthenticatedClient; }));
    const auto revocationBegan = std::chrono::steady_clock::now();
    auto revocation = std::async(std::launch::async, [&] { rig->revoke(0); });
    const auto close = controlMessage(*revoked, Kind::close);
    ASSERT_TRUE(close.has_value()) << "no close: " << revoked->endReason();

    // The host still holds the revoked session, so the other client is turned away for now.
    try {
        connect({}, 1);
    } catch (const TestClientError&) {
    }
    ASSERT_TRUE(runUntil([&] { return revoked->hasEnded(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - revocationBegan, 2s)
        << "the revoked client's connection was cut during its close: " << revoked->endReason();
    ASSERT_TRUE(revoked->observedTermination().has_value());
    EXPECT_EQ(revoked->observedTermination()->code, olvista::TerminationCode::pairingRequired);
    EXPECT_EQ(revoked->observedTermination()->retryDisposition, olvista::RetryDisposition::rePair);

    ASSERT_TRUE(runUntil([&] { return revocation.wait_for(0s) == std::future_status::ready; }, 60s));
    revocation.get();
    ASSERT_TRUE(listensAgain());
    auto other = connect({}, 1);
    EXPECT_TRUE(seesAFrame(*other)) << other->endReason();
}

// The client's close is acknowledged and its connection ends as a close, not as a reset.
TEST_F(SessionEndTest, AClientsOwnCloseCompletesFiftyTimesInARow) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto client = connect({}, static_cast<std::size_t>(round % 2));
        // The host reads the close once capture has started, which takes seconds under the sanitizers.
        await(client->close(normalClose()), 15s);
        bool acknowledged = false;
        while (auto message = client->tryNextControlMessage()) {
            const auto* control = std::get_if<olvista::ControlMessage>(&message->value);
            acknowledged = acknowledged || (control && control->kind() == Kind::closeAck);
        }
        EXPECT_TRUE(acknowledged) << client->endReason();
        EXPECT_EQ(client->endReason(), "closed by the client") << describe(client->observedTermination());
        EXPECT_FALSE(client->observedTermination().has_value());
        ASSERT_TRUE(hostIsFree());
        clients.clear();
    }
}

}  // namespace
}  // namespace integration
