// Random sequences of deliveries, approvals, credential changes, replays, garbage, stale calls and
// cancellations against a client and a host handshake, with invariants checked after every step.

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeRun.hpp"

namespace olvista {
namespace {

using namespace quictest;
using HostState = QUICHostHandshake::State;
using ClientState = QUICClientHandshake::State;
// The model always uses the run's generations; event 17 checks that a generation off by one is
// refused.
constexpr auto hostGeneration = HandshakeRun::hostGeneration;
constexpr auto clientGeneration = HandshakeRun::clientGeneration;

// Verified is not final: a stray message or a cancel can still move a verified side to failed or
// cancelled.
bool isFinal(HostState state) {
    return state == HostState::failed || state == HostState::cancelled;
}
bool isFinal(ClientState state) {
    return state == ClientState::failed || state == ClientState::cancelled;
}

// Holds one client and one host joined by two queues that stand for messages in flight. Events
// pick which queue to drain, so messages can arrive late, be replayed or be mixed with garbage.
struct Model {
    HandshakeRun run;
    QUICHostHandshake host = run.makeHost();
    QUICClientHandshake client = HandshakeRun::makeClient();
    std::deque<Bytes> toHost;
    std::deque<Bytes> toClient;
    // Remembers the last message handed to the host, so event 16 can replay it.
    std::optional<Bytes> lastToHost;
    bool credentialChanged = false;
    bool misusedApproval = false;

    // The client's first message is queued at construction, so the host has something to receive
    // from the first step on.
    Model() { toHost.push_back(client.start(clientGeneration)); }

    void deliverToHost() {
        if (toHost.empty()) {
            return;
        }
        lastToHost = toHost.front();
        toHost.pop_front();
        // Failures are expected here, since garbage, replays and misuse can end either side. The
        // model only checks states afterwards, so exceptions are dropped.
        try {
            for (auto& message : host.receive(*lastToHost, hostGeneration)) {
                toClient.push_back(std::move(message));
            }
        } catch (const std::exception&) {
        }
    }
    void deliverToClient() {
        if (toClient.empty()) {
            return;
        }
        const Bytes message = toClient.front();
        toClient.pop_front();
        try {
            if (auto answer = client.receive(message, clientGeneration)) {
                toHost.push_back(std::move(*answer));
            }
        } catch (const std::exception&) {
        }
    }
    void approve() {
        // Approving at any other time is a misuse that fails the host, as any out-of-order call.
        misusedApproval = misusedApproval || host.state() != HostState::awaitingLocalApproval;
        try {
            toClient.push_back(host.completeAfterLocalApproval(hostGeneration));
        } catch (const std::exception&) {
        }
    }
    void changeCredential(std::mt19937& random) {
        // Clears the store, or sets the client's secret to one of two fixed values. Either way the
        // run counts as disturbed, because the value may differ from the one the handshake started
        // with.
        switch (random() % 3) {
            case 0:
                run.store->secrets.clear();
                break;
            case 1:
                run.store->secrets[clientIdentifier()] = filled(0x45);
                break;
            default:
                run.store->secrets[clientIdentifier()] = filled(0x44);
                break;
        }
        credentialChanged = true;
    }
};

// Runs after every step. Final sides must hold no secrets and expose no hello, and a verified
// client must agree with a host that is still verified.
void checkInvariants(const Model& m) {
    if (isFinal(m.host.state())) {
        EXPECT_FALSE(m.host.holdsSecrets());
        EXPECT_FALSE(m.host.authenticatedHello().has_value());
        EXPECT_FALSE(m.host.negotiatedHello().has_value());
    }
    if (isFinal(m.client.state())) {
        EXPECT_FALSE(m.client.holdsSecrets());
        EXPECT_FALSE(m.client.negotiatedHello().has_value());
    }
    if (m.client.state() == ClientState::verified) {
        EXPECT_FALSE(m.client.holdsSecrets());
        ASSERT_TRUE(m.client.negotiatedHello().has_value());
        // Only a host that completed can have produced the completion the client accepted; a stray
        // message or a cancel may have ended it since.
        EXPECT_TRUE(m.host.state() == HostState::verified || isFinal(m.host.state()));
        if (m.host.state() == HostState::verified) {
            EXPECT_EQ(m.client.negotiatedHello(), m.host.negotiatedHello());
        }
    }
    if (m.host.state() == HostState::verified) {
        EXPECT_FALSE(m.host.holdsSecrets());
        EXPECT_TRUE(m.host.authenticatedHello().has_value());
    }
    // However the events fall, one run may consult the credential store at most three times.
    EXPECT_LE(m.run.store->lookups, 3);
}

TEST(QUICHandshakeModelTest, RandomEventSequencesKeepTheInvariants) {
    // Fixed seeds make a failure repeatable, and SCOPED_TRACE prints the seed of the failing run.
    constexpr unsigned firstSeed = 20261212;
    int verifiedRuns = 0;
    for (unsigned seed = firstSeed; seed < firstSeed + 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        Model m;
        bool hostCancelled = false;
        bool replayed = false;
        for (int step = 0; step < 30; ++step) {
            const HostState hostBefore = m.host.state();
            const ClientState clientBefore = m.client.state();
            // Out of 20 values: 0 to 6 deliver to the host, 7 to 13 to the client, 14 and 15
            // approve, 16 interferes, 17 makes stale calls, 18 cancels one time in three, and 19
            // does nothing.
            const unsigned event = random() % 20;
            if (event < 7) {
                m.deliverToHost();
            } else if (event < 14) {
                m.deliverToClient();
            } else if (event < 16) {
                m.approve();
            } else if (event == 16) {
                if (random() % 3 == 0) {
                    m.changeCredential(random);
                } else if (m.lastToHost && random() % 2 == 0) {
                    m.toHost.push_back(*m.lastToHost);  // a replay
                    replayed = true;
                } else {
                    // Garbage is 0 to 59 copies of one random byte, sent to the client.
                    m.toClient.push_back(Bytes(random() % 60, static_cast<std::uint8_t>(random())));
                }
            } else if (event == 17) {
                // Calls with a generation off by one must be refused as stale and must not change
                // either side's state.
                EXPECT_EQ(thrown([&] { (void)m.host.receive(Bytes(8, 0), hostGeneration + 1); }),
                          text(QUICHandshakeStateError::Code::staleGeneration));
                EXPECT_EQ(thrown([&] { m.client.cancel(clientGeneration - 1); }),
                          text(QUICHandshakeStateError::Code::staleGeneration));
                EXPECT_EQ(m.host.state(), hostBefore);
                EXPECT_EQ(m.client.state(), clientBefore);
            } else if (event == 18 && random() % 3 == 0) {
                if (random() % 2 == 0) {
                    m.host.cancel(hostGeneration);
                    hostCancelled = true;
                } else {
                    m.client.cancel(clientGeneration);
                }
            }
            // Final states stay final; only cancel leaves them.
            if (isFinal(hostBefore)) {
                EXPECT_TRUE(isFinal(m.host.state()));
            }
            if (isFinal(clientBefore)) {
                EXPECT_TRUE(isFinal(m.client.state()));
            }
            if (hostBefore == HostState::cancelled) {
                EXPECT_EQ(m.host.state(), HostState::cancelled);
            }
            checkInvariants(m);
        }
        // A run without interference from the test reaches verified on both sides.
        if (!hostCancelled && !replayed && !m.credentialChanged && !m.misusedApproval &&
            m.client.state() == ClientState::verified) {
            // With no cancel, replay, credential change or misused approval, a verified client
            // implies the host verified too.
            EXPECT_EQ(m.host.state(), HostState::verified);
        }
        // Counted so the last check can show that the invariants for verified states were reached
        // in more than a few runs.
        verifiedRuns += m.client.state() == ClientState::verified ? 1 : 0;
    }
    // The sequences must also reach the end often enough to test its invariants.
    EXPECT_GT(verifiedRuns, 10);
}

}  // namespace
}  // namespace olvista
