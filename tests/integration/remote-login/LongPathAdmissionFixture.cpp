/*
 * Drives the long-path admission tests. SetUp may move the test into a network namespace of its
 * own before the rig starts. Waves of hostile connections are started, given time to settle and
 * then ended, and the host's listener counts are read only once a fresh reading exists. The
 * owner's unattacked try must come first in a test, because its result sets the bound its attacked
 * try is held to.
 */
#include "tests/integration/remote-login/LongPathAdmissionFixture.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "tools/remote-login-rig/PrivateNetwork.hpp"

namespace integration {

const remotelogin::OwnerPath LongPathAdmissionFixture::longPath{"400ms_loss4", 400ms, 0.04};

void LongPathAdmissionFixture::SetUp() {
    remotelogin::PrivateNetwork::raiseDescriptorLimit();
    if (!localIpv6Prefixes.empty()) {
        const auto whyNot = remotelogin::PrivateNetwork::enter({localIpv6Prefixes, mustAnswer});
        if (!whyNot.empty()) {
            GTEST_SKIP() << "no network namespace of the test's own: " << whyNot;
        }
    }
    // Runs last so the rig's programs start inside the namespace entered above; a skip returns
    // before it, so no rig starts.
    RemoteLoginFixture::SetUp();
}

std::unique_ptr<testclient::AttackWave> LongPathAdmissionFixture::startWave(
    testclient::AttackBehaviour behaviour, double rate, testclient::SourceSpace sources) {
    testclient::AttackWaveOptions options;
    options.host = rig->endpoint(sources.isIPv6());
    options.behaviour = behaviour;
    options.connectionsPerSecond = rate;
    options.sources = std::move(sources);
    options.unknownCredential =
        std::make_shared<olvista::PairingCredential>(rig->unpairedCredential().copy());
    return testclient::AttackWave::start(std::move(options));
}

void LongPathAdmissionFixture::letTheAttackSettle(const testclient::AttackWave& wave) {
    loop.runFor(attackFirst);
    if (wave.options().behaviour == testclient::AttackBehaviour::resendingStall) {
        // The limit here is 8 s − 1 s = 7 s, so the whole settling waits at most
        // `steadyResendsWithin`; running out is not a failure.
        runUntil([&] { return wave.counts().endedByHost > 0; }, steadyResendsWithin - attackFirst);
    }
}

testclient::AttackWaveCounts LongPathAdmissionFixture::endWave(testclient::AttackWave& wave) {
    wave.stop();
    EXPECT_TRUE(runUntil([&] { return wave.isFinished(); }));
    return wave.counts();
}

remotelogin::HostListenerCounts LongPathAdmissionFixture::hostCountsNow() {
    // Only a reading whose writtenAtNanoseconds is later than this moment counts, so a stale
    // reading from before the call is passed over.
    const auto asked = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    std::optional<remotelogin::HostListenerCounts> counts;
    EXPECT_TRUE(runUntil([&] {
        counts = rig->hostListenerCounts();
        return counts && counts->writtenAtNanoseconds > asked;
    })) << "the host's program wrote no fresh counts of its listeners";
    // On a time-out the failure is already recorded, and empty counts are returned.
    return counts.value_or(remotelogin::HostListenerCounts{});
}

std::optional<double> LongPathAdmissionFixture::boundAfterUnattackedTry(remotelogin::OwnerTries& owner) {
    const auto unattacked = owner.tryOnce(giveUpAfter);
    if (!unattacked.admittedAfter) {
        ADD_FAILURE() << "kept out with no attack: " << unattacked.lastFailure;
        return std::nullopt;
    }
    // For example, 900 ms unattacked gives min(4 × 900, 12000) = 3600 ms, while 3.5 s would give
    // 14000, capped to 12000.
    return std::min(boundMultiple * *unattacked.admittedAfter,
                    std::chrono::duration<double, std::milli>(boundCap).count());
}

void LongPathAdmissionFixture::expectAdmittedWithin(remotelogin::OwnerTries& owner, double bound) {
    const auto attacked = owner.tryOnce(giveUpAfter);
    if (!attacked.admittedAfter) {
        ADD_FAILURE() << "kept out for "
                      << std::chrono::duration_cast<std::chrono::seconds>(giveUpAfter).count() << " s, "
                      << attacked.attempts << " attempts: " << attacked.lastFailure;
        return;
    }
    EXPECT_LE(*attacked.admittedAfter, bound)
        << attacked.attempts << " attempts; the bound is " << boundMultiple
        << " times the unattacked time; last failure: " << attacked.lastFailure;
}

}  // namespace integration
