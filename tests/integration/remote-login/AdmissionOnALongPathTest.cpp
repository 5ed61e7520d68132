// The paired owner, 400 ms away each way with 4 % of its datagrams lost, comes in while a wave of
// hostile connections attacks the host's admission, 100 a second from 256 addresses each in a /24 of
// its own: a test for each thing the attackers do. The host's and the agent's real programs run in
// their own processes. The owner's time from its first attempt to the host's admission answer is
// held to a multiple of its time with no attack, measured first in the same test; the bound is
// capped below the time after which a try gives up, so a host that keeps the owner out always fails.
// The whole sweep of rates, addresses and paths runs in bench/admission-flood.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "tests/integration/remote-login/RemoteLoginFixture.hpp"
#include "tools/remote-login-rig/OwnerTries.hpp"
#include "tools/test-client/AttackWave.hpp"

namespace integration {
namespace {

using testclient::AttackBehaviour;

const remotelogin::OwnerPath slowestPath{"400ms_loss4", 400ms, 0.04};
constexpr auto giveUpAfter = 20s;
// An attacked admission takes a round trip more than an unattacked one (the host asks a busy
// client to prove its address first), and a loss on the way can cost a few more.
constexpr double boundMultiple = 4;
constexpr auto boundCap = 12s;

class AdmissionOnALongPathTest : public RemoteLoginFixture,
                                 public ::testing::WithParamInterface<AttackBehaviour> {};

TEST_P(AdmissionOnALongPathTest, TheOwnerIsAdmittedEveryTimeWithinAMultipleOfItsUnattackedTime) {
    const auto behaviour = GetParam();
    remotelogin::OwnerTries owner(loop, *rig, slowestPath, false, "127.0.0.1",
                                  static_cast<std::uint64_t>(behaviour) + 1);
    const auto unattacked = owner.tryOnce(giveUpAfter);
    ASSERT_TRUE(unattacked.admittedAfter) << "kept out with no attack: " << unattacked.lastFailure;
    const double bound = std::min(boundMultiple * *unattacked.admittedAfter,
                                  std::chrono::duration<double, std::milli>(boundCap).count());

    testclient::AttackWaveOptions options;
    options.host = rig->endpoint();
    options.behaviour = behaviour;
    options.connectionsPerSecond = 100;
    options.sources = testclient::SourceSpace::ipv4RoundRobin(3);
    options.unknownCredential =
        std::make_shared<olvista::PairingCredential>(rig->unpairedCredential().copy());
    auto wave = testclient::AttackWave::start(options);
    loop.runFor(1'000ms);  // the attack under way first

    const auto attacked = owner.tryOnce(giveUpAfter);
    ASSERT_TRUE(attacked.admittedAfter)
        << "kept out for " << std::chrono::duration_cast<std::chrono::seconds>(giveUpAfter).count() << " s, "
        << attacked.attempts << " attempts: " << attacked.lastFailure;
    EXPECT_LE(*attacked.admittedAfter, bound)
        << attacked.attempts << " attempts; unattacked " << *unattacked.admittedAfter << " ms";
    wave->stop();
    EXPECT_TRUE(runUntil([&] { return wave->isFinished(); }));
    // A connection is counted when it ends: a wrong request still waiting for its answer when the
    // owner came in is counted only now.
    const auto counts = wave->counts();
    EXPECT_GT(counts.started, 200u) << "the attack kept coming";
    EXPECT_GT(counts.retries, 0u) << "the busy host asked the attackers to prove their addresses";
    if (behaviour != AttackBehaviour::stall) {
        EXPECT_GT(counts.handshakesCompleted, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Behaviours, AdmissionOnALongPathTest,
                         ::testing::Values(AttackBehaviour::stall, AttackBehaviour::silent,
                                           AttackBehaviour::closeEarly, AttackBehaviour::trickle,
                                           AttackBehaviour::wrongRequest),
                         [](const ::testing::TestParamInfo<AttackBehaviour>& info) {
                             return std::string(testclient::attackBehaviourName(info.param));
                         });

}  // namespace
}  // namespace integration
