// The paired client keeps its way in while hostile clients, each from its own loopback address,
// hold the host's connection slots or flood it with failed admissions; the host's and the agent's
// real programs run in their own processes. These are the short versions: the minute-long flood
// and stalls run in bench/admission-flood.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tests/integration/remote-login/RemoteLoginFixture.hpp"
#include "tools/test-client/AdmissionAttacker.hpp"

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;

// Stalled slots give way after half a second; a host that kept them for the six seconds of the
// first-stream wait (or the ten of the handshake) would miss this.
constexpr auto admissionLimit = 5s;

class AdmissionUnderAttackTest : public RemoteLoginFixture {
protected:
    // The paired client from `from` (any address when empty), trying again every 100 ms while the
    // host turns it away; the failures it met on the way are kept in `refusals`.
    std::shared_ptr<TestClient> admitPaired(std::optional<std::string> from = std::nullopt) {
        const auto deadline = Clock::now() + admissionLimit;
        for (;;) {
            TestClientOptions options;
            options.localAddress = from;
            try {
                return connect(std::move(options));
            } catch (const TestClientError& error) {
                refusals.push_back(error.code);
                if (Clock::now() >= deadline) {
                    ADD_FAILURE() << "the paired client was kept out: " << error.what();
                    return nullptr;
                }
            }
            loop.runFor(100ms);
        }
    }

    // Ends the paired client's session and waits until the host can take the next one.
    void endSession(const std::shared_ptr<TestClient>& client) {
        await(client->close(normalClose()));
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
        EXPECT_THROW(
            await(attempt(loop.executor(), rig->endpoint(), rig->unpairedCredential(), std::move(options))),
            TestClientError);
    }

    std::vector<TestClientError::Code> refusals;
};

TEST_F(AdmissionUnderAttackTest, StalledSlotsDoNotKeepThePairedClientOut) {
    // Four connections that finish their handshake and never open the admission stream hold every
    // slot; four more senders get no further than their first Initial.
    std::vector<std::shared_ptr<platform::QuicConnection>> silent;
    for (std::size_t index = 0; index < 4; ++index) {
        silent.push_back(await(testclient::openSilentConnection(loop.executor(), rig->endpoint(),
                                                                testclient::loopbackSource(index))));
    }
    for (std::size_t index = 4; index < 8; ++index) {
        testclient::sendFirstInitialOnly(loop.executor(), rig->endpoint(), testclient::loopbackSource(index));
    }
    auto client = admitPaired();
    ASSERT_TRUE(client);
    // Turned away while the four were held for less than two seconds (unless opening them took that
    // long): the host's transport refused the connection (CONNECTION_REFUSED), which the client sees
    // as a failed connection.
    for (const auto code : refusals) {
        EXPECT_EQ(code, TestClientError::Code::connectionFailed);
    }
    EXPECT_TRUE(nextFrame(*client).has_value()) << client->endReason();
    endSession(client);
    for (auto& connection : silent) {
        connection->cancel();
    }

    // A stream of them: four sources that stall again as soon as the host ends their connection,
    // and a first Initial from a fresh source every 20 ms. The client still comes in.
    auto stalls =
        testclient::StallStream::start(loop.executor(), rig->endpoint(),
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

TEST_F(AdmissionUnderAttackTest, AttackersWithRealAddressesDoNotKeepThePairedClientOut) {
    // What an admission takes on this machine with no one attacking: on a busy machine, or under the
    // sanitizers, that alone can be a second or more.
    auto unattacked = admitPaired();
    ASSERT_TRUE(unattacked);
    const auto ordinaryAdmission = std::chrono::nanoseconds(unattacked->statistics().admittedAt -
                                                            unattacked->statistics().connectStartedAt);
    endSession(unattacked);

    // All at once: four sources refresh a stalled handshake every 0.6 s, eight hold silent
    // connections and eight send their admission request a byte every half second, each coming
    // back as soon as the host ends it.
    std::vector<std::string> stalled;
    std::vector<std::string> silentSources;
    std::vector<std::string> tricklingSources;
    for (std::size_t index = 0; index < 8; ++index) {
        if (index < 4) {
            stalled.push_back(testclient::loopbackSource(300 + index));
        }
        silentSources.push_back(testclient::loopbackSource(310 + index));
        tricklingSources.push_back(testclient::loopbackSource(320 + index));
    }
    auto stalls = testclient::HandshakeRefresher::start(loop.executor(), rig->endpoint(), stalled, 600ms);
    auto silent = testclient::StallStream::start(loop.executor(), rig->endpoint(), silentSources, 0ms, 0);
    auto trickles =
        testclient::TrickleStream::start(loop.executor(), rig->endpoint(), tricklingSources, 500ms);
    ASSERT_TRUE(runUntil([&] {
        return silent->counts().silentOpened >= 8 && trickles->connectionsOpened() >= 8 &&
               stalls->hostPackets().retries >= 8;
    }));

    // The paired client, trying again every 200 ms while turned away, is admitted every time within
    // `admissionLimit` of its first try, beyond what twice an ordinary admission takes here (the
    // listener's own tests hold it to one second of its clock; here the machine may be busy).
    for (int round = 0; round < 5; ++round) {
        const auto firstTry = Clock::now();
        std::shared_ptr<TestClient> client;
        while (!client && Clock::now() - firstTry < 10s) {
            try {
                client = connect();
            } catch (const TestClientError& error) {
                refusals.push_back(error.code);
                loop.runFor(200ms);
            }
        }
        ASSERT_TRUE(client) << "round " << round << ": kept out for ten seconds";
        const auto admittedAt = Clock::time_point(std::chrono::nanoseconds(client->statistics().admittedAt));
        EXPECT_LE(admittedAt - firstTry, admissionLimit + 2 * ordinaryAdmission)
            << "round " << round << ", turned away " << refusals.size()
            << " times so far; an ordinary admission took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ordinaryAdmission).count() << " ms";
        endSession(client);
    }
    // The host keeps a silent connection apart from the slots, so the rounds need not wait for it
    // to go; it ends it by its deadline for the request all the same, and its source comes back.
    EXPECT_TRUE(runUntil([&] { return silent->counts().silentOpened + silent->counts().silentRefused > 8; }))
        << "the host held silent connections without end";
    EXPECT_GT(trickles->bytesSent(), 8u);
    stalls->stop();
    silent->stop();
    trickles->stop();
    EXPECT_TRUE(
        runUntil([&] { return stalls->isFinished() && silent->isFinished() && trickles->isFinished(); }));
}

TEST_F(AdmissionUnderAttackTest, SourcesFailingAdmissionDoNotKeepThePairedClientOut) {
    // 300 sources with one failure each: more than the 256 the host tracks.
    auto crowd = testclient::AdmissionFlood::start(loop.executor(), rig->endpoint(),
                                                   rig->unpairedCredential().copy(), 300, 4, 1000);
    ASSERT_TRUE(runUntil([&] { return crowd->attempts() >= 300; }, 60s));
    crowd->stop();
    ASSERT_TRUE(runUntil([&] { return crowd->isFinished(); }));
    auto client = admitPaired();
    ASSERT_TRUE(client) << "refused after 300 sources failed once each";
    endSession(client);

    // A flood from 400 sources (the 300 and 100 more): the client comes in during it and right after
    // it, from an address never seen.
    auto flood = testclient::AdmissionFlood::start(loop.executor(), rig->endpoint(),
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
        connect(std::move(options));
        ADD_FAILURE() << "the ninth attempt of a source with eight failures was admitted";
    } catch (const TestClientError& error) {
        // The host refuses it before any handshake (CONNECTION_REFUSED): a refused source costs it
        // no more than its Retry.
        EXPECT_EQ(error.code, TestClientError::Code::connectionFailed) << error.what();
    }
    EXPECT_FALSE(rig->status().hasAuthenticatedClient);
    // Another address is welcome.
    auto client = admitPaired();
    ASSERT_TRUE(client);
    endSession(client);
}

}  // namespace
}  // namespace integration
