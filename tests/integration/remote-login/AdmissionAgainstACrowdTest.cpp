// The paired owner, 400 ms away each way with 4 % of its datagrams lost, comes in from a network
// the host has never admitted it from (its phone moved on) while a crowd attacks the host's
// admission: 100 new connections a second from 2,000 networks, one address each, round-robin, each
// resending its stalled Initial: IPv4 /24s, and IPv6 /32s, none of them the owner's. Its time with
// no attack is measured first, from home. The IPv6 crowd needs a network namespace (root) whose
// loopback takes the addresses of 3fff::/20 and the owner's; it skips where that cannot be set up.
#include <gtest/gtest.h>

#include "tests/integration/remote-login/LongPathAdmissionFixture.hpp"

namespace integration {
namespace {

using testclient::AttackBehaviour;
using testclient::SourceSpace;

constexpr std::uint32_t crowdSize = 2'000;

class AdmissionAgainstACrowdTest : public LongPathAdmissionFixture {};

class AdmissionAgainstAnIPv6CrowdTest : public LongPathAdmissionFixture {
protected:
    static SourceSpace crowd() { return SourceSpace::ipv6Slash32s("3fff", 0, crowdSize); }
    static constexpr const char* homeAddress = "2001:db8:b:1::1";
    static constexpr const char* newNetworkAddress = "2001:db8:2001::1";

    AdmissionAgainstAnIPv6CrowdTest() {
        localIpv6Prefixes = {"2001:db8:b::/48", "2001:db8:2000::/36", "3fff::/20"};
        mustAnswer = {homeAddress, newNetworkAddress, crowd().address(crowdSize - 1)};
    }
};

TEST_F(AdmissionAgainstACrowdTest,
       TheOwnerOnANewNetworkComesInWhileTwoThousandSlash24sResendStalledInitials) {
    remotelogin::OwnerTries atHome(loop, *rig, longPath, false, "127.0.0.1", 21);
    const auto bound = boundAfterUnattackedTry(atHome);
    ASSERT_TRUE(bound);

    // 127.64.0.7 to 127.71.207.7: eight second bytes, none the owner's 127.0.
    auto wave =
        startWave(AttackBehaviour::resendingStall, 100, SourceSpace::ipv4Slash24s(64 * 256, crowdSize));
    letTheAttackSettle(*wave);
    remotelogin::OwnerTries onANewNetwork(loop, *rig, longPath, false, "127.0.9.1", 22);
    expectAdmittedWithin(onANewNetwork, *bound);
    const auto counts = endWave(*wave);
    EXPECT_GT(counts.started, 200u) << "the attack kept coming";
    EXPECT_GT(counts.resent, 0u);
}

TEST_F(AdmissionAgainstAnIPv6CrowdTest,
       TheOwnerOnANewNetworkComesInWhileTwoThousandSlash32sResendStalledInitials) {
    remotelogin::OwnerTries atHome(loop, *rig, longPath, true, homeAddress, 23);
    const auto bound = boundAfterUnattackedTry(atHome);
    ASSERT_TRUE(bound);

    auto wave = startWave(AttackBehaviour::resendingStall, 100, crowd());
    letTheAttackSettle(*wave);
    remotelogin::OwnerTries onANewNetwork(loop, *rig, longPath, true, newNetworkAddress, 24);
    expectAdmittedWithin(onANewNetwork, *bound);
    const auto counts = endWave(*wave);
    EXPECT_GT(counts.started, 200u) << "the attack kept coming";
    EXPECT_EQ(counts.unbindable, 0u) << "the namespace takes every address of 3fff::/20";
    EXPECT_GT(counts.resent, 0u);
}

}  // namespace
}  // namespace integration
