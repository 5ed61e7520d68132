// The paired owner, 400 ms away each way with 4 % of its datagrams lost, comes in while a wave of
// hostile connections attacks the host's admission, 100 a second from 256 addresses each in a /24 of
// its own: a test for each thing the attackers do. The host's and the agent's real programs run in
// their own processes; the bound is LongPathAdmissionFixture's.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/remote-login/LongPathAdmissionFixture.hpp"

namespace integration {
namespace {

using testclient::AttackBehaviour;

class AdmissionOnALongPathTest : public LongPathAdmissionFixture,
                                 public ::testing::WithParamInterface<AttackBehaviour> {};

TEST_P(AdmissionOnALongPathTest, TheOwnerIsAdmittedEveryTimeWithinAMultipleOfItsUnattackedTime) {
    const auto behaviour = GetParam();
    remotelogin::OwnerTries owner(loop, *rig, longPath, false, "127.0.0.1",
                                  static_cast<std::uint64_t>(behaviour) + 1);
    const auto bound = boundAfterUnattackedTry(owner);
    ASSERT_TRUE(bound);

    const auto hostBefore = hostCountsNow();
    auto wave = startWave(behaviour, 100, testclient::SourceSpace::ipv4RoundRobin(3));
    letTheAttackSettle(*wave);
    expectAdmittedWithin(owner, *bound);
    const auto counts = endWave(*wave);
    // The host's own counts bear out what the attackers saw of it: a Retry for every connection
    // that got one, and a connection for every one it began a handshake with.
    const auto hostAfter = hostCountsNow();
    EXPECT_GE(hostAfter.retriesSent - hostBefore.retriesSent, counts.retries);
    EXPECT_GE(hostAfter.connectionsAccepted - hostBefore.connectionsAccepted, counts.hostHandshakes);
    EXPECT_GT(counts.started, 200u) << "the attack kept coming";
    EXPECT_GT(counts.retries, 0u) << "the busy host asked the attackers to prove their addresses";
    if (behaviour == AttackBehaviour::resendingStall) {
        EXPECT_GT(counts.resent, 0u);
    } else if (behaviour != AttackBehaviour::stall) {
        EXPECT_GT(counts.handshakesCompleted, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Behaviours, AdmissionOnALongPathTest,
                         ::testing::Values(AttackBehaviour::stall, AttackBehaviour::resendingStall,
                                           AttackBehaviour::silent, AttackBehaviour::closeEarly,
                                           AttackBehaviour::trickle, AttackBehaviour::wrongRequest),
                         [](const ::testing::TestParamInfo<AttackBehaviour>& info) {
                             return std::string(testclient::attackBehaviourName(info.param));
                         });

}  // namespace
}  // namespace integration
