// The paired owner, 400 ms away each way with 4 % of its datagrams lost, comes in while machines
// that share its network attack the host's admission, or while another device of its own keeps
// trying: neighbours in its IPv6 /64 (a hotel, campus or hotspot network), neighbours behind its
// IPv4 address (a home router, a carrier-grade NAT), the owner away from home while its home /64's
// neighbours flood, and two devices of the owner behind one address. The IPv6 tests need a network
// namespace (root) whose loopback takes the addresses of the owner's /64s; they skip where it cannot
// be set up.
#include <gtest/gtest.h>

#include "tests/integration/remote-login/LongPathAdmissionFixture.hpp"
#include "tools/remote-login-rig/DeviceKeepsTrying.hpp"

namespace integration {
namespace {

using testclient::AttackBehaviour;
using testclient::SourceSpace;

// The owner's home /64, and the networks it comes from when away (never seen by the host).
constexpr const char* homeSlash64 = "2001:db8:b:1";
const std::string homeAddress = std::string(homeSlash64) + "::1";
constexpr const char* firstAwayAddress = "2001:db8:2001::1";
constexpr const char* secondAwayAddress = "2001:db8:2002::1";

class AdmissionBesideNeighboursTest : public LongPathAdmissionFixture {};

class AdmissionBesideIPv6NeighboursTest : public LongPathAdmissionFixture {
protected:
    AdmissionBesideIPv6NeighboursTest() {
        localIpv6Prefixes = {"2001:db8:b::/48", "2001:db8:2000::/36"};
        mustAnswer = {homeAddress, SourceSpace::slash64Neighbours(homeSlash64).address(0xffff'ffff),
                      firstAwayAddress, secondAwayAddress};
    }
};

TEST_F(AdmissionBesideIPv6NeighboursTest, TheOwnerComesInWhileItsSlash64NeighboursStallHandshakes) {
    remotelogin::OwnerTries owner(loop, *rig, longPath, true, homeAddress, 11);
    const auto bound = boundAfterUnattackedTry(owner);
    ASSERT_TRUE(bound);

    auto wave = startWave(AttackBehaviour::stall, 20, SourceSpace::slash64Neighbours(homeSlash64));
    letTheAttackSettle(*wave);
    expectAdmittedWithin(owner, *bound);
    const auto counts = endWave(*wave);
    EXPECT_GT(counts.started, 20u) << "the attack kept coming";
    EXPECT_EQ(counts.unbindable, 0u) << "the namespace takes every address of the /64";
}

TEST_F(AdmissionBesideIPv6NeighboursTest, TheOwnerAwayFromHomeComesInWhileItsHomeNeighboursFlood) {
    // Admitted at home first, as it was the day before.
    remotelogin::OwnerTries atHome(loop, *rig, longPath, true, homeAddress, 12);
    const auto home = atHome.tryOnce(giveUpAfter);
    ASSERT_TRUE(home.admittedAfter) << "kept out at home with no attack: " << home.lastFailure;
    // Then from networks of its own the host has never seen.
    remotelogin::OwnerTries away(loop, *rig, longPath, true, firstAwayAddress, 13);
    const auto bound = boundAfterUnattackedTry(away);
    ASSERT_TRUE(bound);

    auto wave = startWave(AttackBehaviour::silent, 20, SourceSpace::slash64Neighbours(homeSlash64));
    letTheAttackSettle(*wave);
    remotelogin::OwnerTries elsewhere(loop, *rig, longPath, true, secondAwayAddress, 14);
    expectAdmittedWithin(elsewhere, *bound);
    const auto counts = endWave(*wave);
    EXPECT_GT(counts.started, 20u) << "the attack kept coming";
}

TEST_F(AdmissionBesideNeighboursTest, TheOwnerComesInWhileNeighboursBehindItsAddressKeepSilentHandshakes) {
    remotelogin::OwnerTries owner(loop, *rig, longPath, false, "127.0.0.1", 15);
    const auto bound = boundAfterUnattackedTry(owner);
    ASSERT_TRUE(bound);

    auto wave = startWave(AttackBehaviour::silent, 20, SourceSpace::behindOneAddress("127.0.0.1"));
    letTheAttackSettle(*wave);
    expectAdmittedWithin(owner, *bound);
    const auto counts = endWave(*wave);
    EXPECT_GT(counts.started, 20u) << "the attack kept coming";
}

TEST_F(AdmissionBesideNeighboursTest, TheOwnerComesInWhileItsOtherDeviceBehindTheSameAddressKeepsTrying) {
    remotelogin::OwnerTries owner(loop, *rig, longPath, false, "127.0.0.1", 16);
    const auto bound = boundAfterUnattackedTry(owner);
    ASSERT_TRUE(bound);

    // The owner's other device keeps trying from the same address as a person's second device
    // does: it comes in now and then, and after each of its sessions leaves the host alone for 2 s
    // (the host serves one session at a time, so the owner's try may wait out one of them).
    auto other = remotelogin::DeviceKeepsTrying::start(loop, *rig, longPath, false, "127.0.0.1", 1, 17);
    loop.runFor(attackFirst);
    expectAdmittedWithin(owner, *bound);
    other->stop();
    EXPECT_TRUE(runUntil([&] { return other->isFinished(); }));
    EXPECT_GT(other->counts().attempts, 0u);
}

}  // namespace
}  // namespace integration
