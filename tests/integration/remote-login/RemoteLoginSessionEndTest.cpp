// How a remote login ends, with the real programs: the host's close is acknowledged and the next
// client gets in; a client whose pairing is revoked while it keeps sending is told to pair again;
// a client's own close completes as a close, every time.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "olvista/messages/ControlMessage.hpp"
#include "tests/support/LeakCheckPause.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"
#include "tools/test-client/TestClient.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace integration {
namespace {

using namespace std::chrono_literals;
using remotelogin::RemoteLoginRig;
using testclient::TestClient;
using testclient::TestClientError;
using testclient::TestClientOptions;
using Kind = olvista::ControlMessageKind;

std::string describe(const std::optional<olvista::Termination>& termination) {
    if (!termination) {
        return " (no termination)";
    }
    return " (termination " + std::to_string(termination->code.rawValue) + ", retry " +
           std::to_string(termination->retryDisposition.rawValue) + ", \"" +
           termination->diagnostic.value_or("") + "\")";
}

class SessionEndTest : public ::testing::Test {
protected:
    // The test client's connections outlive their tests (see LeakCheckPause).
    testsupport::LeakCheckPause leakCheckPause;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::unique_ptr<RemoteLoginRig> rig;
    std::vector<std::shared_ptr<TestClient>> clients;

    void SetUp() override {
        if (!RemoteLoginRig::xvfbIsAvailable()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        rig = std::make_unique<RemoteLoginRig>();
    }

    void TearDown() override {
        clients.clear();
        context.run_for(10ms);
        rig.reset();
    }

    // Runs the clients' loop until `done` holds or `limit` passes.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            context.run_for(5ms);
        }
        return true;
    }

    template <class T>
    T await(asio::awaitable<T> operation, std::chrono::milliseconds limit = 20s) {
        struct Outcome {
            std::optional<T> value;
            std::exception_ptr error;
            bool done = false;
        };
        auto outcome = std::make_shared<Outcome>();
        asio::co_spawn(context, std::move(operation), [outcome](std::exception_ptr error, T value) {
            outcome->error = error;
            if (!error) {
                outcome->value.emplace(std::move(value));
            }
            outcome->done = true;
        });
        if (!runUntil([&] { return outcome->done; }, limit)) {
            throw std::runtime_error("an operation of the client did not finish in time");
        }
        if (outcome->error) {
            std::rethrow_exception(outcome->error);
        }
        return std::move(*outcome->value);
    }
    void await(asio::awaitable<void> operation, std::chrono::milliseconds limit = 20s) {
        await(
            [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
                co_await std::move(inner);
                co_return true;
            }(std::move(operation)),
            limit);
    }

    std::shared_ptr<TestClient> connect(std::size_t credential = 0, TestClientOptions options = {}) {
        auto client = await(TestClient::connect(context.get_executor(), rig->endpoint(),
                                                rig->credential(credential), std::move(options)));
        clients.push_back(client);
        return client;
    }

    bool seesAFrame(TestClient& client) {
        return runUntil([&] { return client.tryNextFrame().has_value() || client.hasEnded(); }) &&
               !client.hasEnded();
    }

    // Runs a call of the rig on another thread while the clients' loop goes on here.
    void whileClientsRun(const std::function<void()>& call) {
        auto done = std::async(std::launch::async, call);
        ASSERT_TRUE(runUntil([&] { return done.wait_for(0s) == std::future_status::ready; }, 60s));
        done.get();
    }

    // The host has wound the last session down: no client, the access record closed.
    bool hostIsFree() {
        return runUntil([&] {
            const auto status = rig->status();
            return !status.hasAuthenticatedClient && !status.activeConnection && status.lastConnection;
        });
    }
};

// The agent cannot reach the screen when capture starts: the host ends the new session with the
// capture failure, the client acknowledges, and once the screen is back the next client is admitted.
TEST_F(SessionEndTest, AHostCloseIsAcknowledgedAndTheNextClientIsAdmitted) {
    rig->refuseNewDisplayConnections(true);
    auto first = connect();
    EXPECT_TRUE(runUntil([&] { return first->hasEnded(); })) << "the session did not end";
    const auto termination = first->observedTermination();
    ASSERT_TRUE(termination.has_value()) << first->endReason();
    EXPECT_EQ(termination->code, olvista::TerminationCode::internalError) << describe(termination);
    EXPECT_EQ(termination->retryDisposition, olvista::RetryDisposition::retry);
    EXPECT_EQ(termination->diagnostic, "lock-screen capture unavailable");
    ASSERT_TRUE(hostIsFree()) << "the host still holds the session";
    EXPECT_TRUE(rig->status().lastError.has_value());

    rig->refuseNewDisplayConnections(false);
    auto next = connect(1);
    EXPECT_TRUE(seesAFrame(*next)) << next->endReason() << describe(next->observedTermination());
}

// The client goes away while the agent starts capturing: the session ends, and its end is not
// reported as the host's failure.
TEST_F(SessionEndTest, AClientLostWhileCaptureStartsLeavesNoErrorBehind) {
    auto client = connect();
    client->abort();
    ASSERT_TRUE(hostIsFree()) << "the host still holds the session";
    EXPECT_FALSE(rig->status().lastError.has_value()) << *rig->status().lastError;
    auto next = connect(1);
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
    asio::co_spawn(context, client->sendRepeatedly(GetParam().message, sent), asio::detached);
    ASSERT_TRUE(runUntil([&] { return *sent >= 20 || client->hasEnded(); }));
    whileClientsRun([&] { rig->revoke(0); });
    EXPECT_TRUE(runUntil([&] { return client->hasEnded(); })) << "the session did not end";
    const auto termination = client->observedTermination();
    ASSERT_TRUE(termination.has_value()) << "no close before the end: " << client->endReason();
    EXPECT_EQ(termination->code, olvista::TerminationCode::pairingRequired);
    EXPECT_EQ(termination->retryDisposition, olvista::RetryDisposition::rePair);
    RecordProperty("sentBeforeTheClose", std::to_string(*sent));

    // The provision changed, so the host listens afresh; only the other client gets a session.
    ASSERT_TRUE(runUntil([&] { return rig->waitUntilListening(0ms); }));
    EXPECT_THROW(connect(0), TestClientError);
    auto other = connect(1);
    EXPECT_TRUE(seesAFrame(*other)) << other->endReason();
}

INSTANTIATE_TEST_SUITE_P(
    Chatter, RevocationWhileSendingTest,
    ::testing::Values(Chatter{"Pings", {olvista::ControlMessage::make<Kind::ping>({1})}},
                      Chatter{"PointerMovesBackToBack",
                              {olvista::ControlMessage::make<Kind::inputEvent>(olvista::InputEvent::MouseMove{
                                  .x = 300, .y = 200, .modifiers = {}})}}),
    [](const auto& info) { return std::string(info.param.name); });

// The client's close is acknowledged and its connection ends as a close, not as a reset.
TEST_F(SessionEndTest, AClientsOwnCloseCompletesFiftyTimesInARow) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto client = connect(static_cast<std::size_t>(round % 2));
        // The host reads the close once capture has started, which takes seconds under the sanitizers.
        await(client->close({olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, {}, {}},
                            15s));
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
