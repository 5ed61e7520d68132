// The paired client keeps its way in while hostile clients, each from its own loopback address,
// hold the host's connection slots or flood it with failed admissions; the host's and the agent's
// real programs run in their own processes. These are the short versions: the minute-long flood
// and stalls run in bench/admission-flood.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "tests/support/LeakCheckPause.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"
#include "tools/test-client/AdmissionAttacker.hpp"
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
using Clock = std::chrono::steady_clock;

// Stalled slots give way after two seconds; a host that kept them for the six seconds of the
// first-stream wait (or the ten of the handshake) would miss this.
constexpr auto admissionLimit = 5s;

template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

class AdmissionUnderAttackTest : public ::testing::Test {
protected:
    // The test client's connections outlive their tests (see LeakCheckPause).
    testsupport::LeakCheckPause leakCheckPause;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::unique_ptr<RemoteLoginRig> rig;

    void SetUp() override {
        if (!RemoteLoginRig::xvfbIsAvailable()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        rig = std::make_unique<RemoteLoginRig>();
    }

    void TearDown() override {
        context.run_for(10ms);
        rig.reset();
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (done()) {
                return true;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
            context.run_for(5ms);
        }
    }

    template <class T>
    T await(asio::awaitable<T> operation, std::chrono::milliseconds limit = 20s) {
        auto outcome = std::make_shared<Outcome<T>>();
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

    // The paired client from `from` (any address when empty), trying again every 100 ms while the
    // host turns it away; the failures it met on the way are kept in `refusals`.
    std::shared_ptr<TestClient> admitPaired(std::optional<std::string> from = std::nullopt) {
        const auto deadline = Clock::now() + admissionLimit;
        for (;;) {
            TestClientOptions options;
            options.localAddress = from;
            try {
                return await(TestClient::connect(context.get_executor(), rig->endpoint(), rig->credential(0),
                                                 std::move(options)));
            } catch (const TestClientError& error) {
                refusals.push_back(error.code);
                if (Clock::now() >= deadline) {
                    ADD_FAILURE() << "the paired client was kept out: " << error.what();
                    return nullptr;
                }
            }
            context.run_for(100ms);
        }
    }

    // Whether a decoded frame arrives before the session ends.
    bool receivesAFrame(TestClient& client) {
        bool received = false;
        runUntil([&] {
            received = received || client.tryNextFrame().has_value();
            return received || client.hasEnded();
        });
        return received;
    }

    // Ends the paired client's session and waits until the host can take the next one.
    void endSession(const std::shared_ptr<TestClient>& client) {
        await(
            client->close({olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, {}, {}}));
        EXPECT_TRUE(runUntil([&] { return !rig->status().hasAuthenticatedClient; }));
    }

    // One admission that fails (a credential the host does not know) from `from`.
    void failOnce(const std::string& from) {
        TestClientOptions options;
        options.localAddress = from;
        auto attempt = [](asio::any_io_executor executor, asio::ip::udp::endpoint host,
                          const olvista::PairingCredential& credential,
                          TestClientOptions options) -> asio::awaitable<bool> {
            co_await TestClient::requestIdentity(executor, host, credential, std::move(options));
            co_return true;
        };
        EXPECT_THROW(await(attempt(context.get_executor(), rig->endpoint(), rig->unpairedCredential(),
                                   std::move(options))),
                     TestClientError);
    }

    std::vector<TestClientError::Code> refusals;
};

TEST_F(AdmissionUnderAttackTest, StalledSlotsDoNotKeepThePairedClientOut) {
    // Four connections that finish their handshake and never open the admission stream hold every
    // slot; four more senders get no further than their first Initial.
    std::vector<std::shared_ptr<platform::QuicConnection>> silent;
    for (std::size_t index = 0; index < 4; ++index) {
        silent.push_back(await(testclient::openSilentConnection(context.get_executor(), rig->endpoint(),
                                                                testclient::loopbackSource(index))));
    }
    for (std::size_t index = 4; index < 8; ++index) {
        testclient::sendFirstInitialOnly(context.get_executor(), rig->endpoint(),
                                         testclient::loopbackSource(index));
    }
    auto client = admitPaired();
    ASSERT_TRUE(client);
    // Turned away while the four were held for less than two seconds (unless opening them took that
    // long): the host's transport refused the connection (CONNECTION_REFUSED), which the client sees
    // as a failed connection.
    for (const auto code : refusals) {
        EXPECT_EQ(code, TestClientError::Code::connectionFailed);
    }
    EXPECT_TRUE(receivesAFrame(*client)) << client->endReason();
    endSession(client);
    for (auto& connection : silent) {
        connection->cancel();
    }

    // A stream of them: four sources that stall again as soon as the host ends their connection,
    // and a first Initial from a fresh source every 20 ms. The client still comes in.
    auto stalls =
        testclient::StallStream::start(context.get_executor(), rig->endpoint(),
                                       {testclient::loopbackSource(10), testclient::loopbackSource(11),
                                        testclient::loopbackSource(12), testclient::loopbackSource(13)},
                                       20ms, 100);
    ASSERT_TRUE(runUntil([&] { return stalls->counts().silentOpened >= 4; }));
    auto next = admitPaired();
    ASSERT_TRUE(next);
    endSession(next);
    stalls->stop();
    EXPECT_TRUE(runUntil([&] { return stalls->isFinished(); }));
    EXPECT_GT(stalls->counts().firstInitialsSent, 0u);
}

TEST_F(AdmissionUnderAttackTest, SourcesFailingAdmissionDoNotKeepThePairedClientOut) {
    // 300 sources with one failure each: more than the 256 the host tracks.
    auto crowd = testclient::AdmissionFlood::start(context.get_executor(), rig->endpoint(),
                                                   rig->unpairedCredential().copy(), 300, 4, 1000);
    ASSERT_TRUE(runUntil([&] { return crowd->attempts() >= 300; }, 60s));
    crowd->stop();
    ASSERT_TRUE(runUntil([&] { return crowd->isFinished(); }));
    auto client = admitPaired();
    ASSERT_TRUE(client) << "refused after 300 sources failed once each";
    endSession(client);

    // A flood from 400 sources (the 300 and 100 more): the client comes in during it and right after
    // it, from an address never seen.
    auto flood = testclient::AdmissionFlood::start(context.get_executor(), rig->endpoint(),
                                                   rig->unpairedCredential().copy(), 400, 8, 1000);
    ASSERT_TRUE(runUntil([&] { return flood->attempts() >= 150; }, 60s));
    auto during = admitPaired();
    ASSERT_TRUE(during) << "refused during the flood";
    endSession(during);
    flood->stop();
    ASSERT_TRUE(runUntil([&] { return flood->isFinished(); }));
    auto after = admitPaired(testclient::loopbackSource(5000));
    ASSERT_TRUE(after) << "refused after the flood, from an address never seen";
    endSession(after);
}

TEST_F(AdmissionUnderAttackTest, ASourceWithEightFailuresInAMinuteIsRefusedEvenWithAGoodCredential) {
    const auto offender = testclient::loopbackSource(7000);
    for (int attempt = 0; attempt < 8; ++attempt) {
        failOnce(offender);
    }
    TestClientOptions options;
    options.localAddress = offender;
    try {
        await(TestClient::connect(context.get_executor(), rig->endpoint(), rig->credential(0),
                                  std::move(options)));
        ADD_FAILURE() << "the ninth attempt of a source with eight failures was admitted";
    } catch (const TestClientError& error) {
        // The host ends the connection right after its handshake, before it reads the request: the
        // client's admission fails on a closed connection.
        EXPECT_EQ(error.code, TestClientError::Code::admissionFailed) << error.what();
    }
    EXPECT_FALSE(rig->status().hasAuthenticatedClient);
    // Another address is welcome.
    auto client = admitPaired();
    ASSERT_TRUE(client);
    endSession(client);
}

}  // namespace
}  // namespace integration
