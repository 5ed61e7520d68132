#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/remote-login/RemoteLoginFixture.hpp"
#include "tools/remote-login-rig/OwnerTries.hpp"
#include "tools/test-client/AttackWave.hpp"

namespace integration {

// The paired owner 400 ms away each way with 4 % of its datagrams lost comes in while hostile
// clients attack the host's admission: what the tests of each kind of attacker share. Its time from
// its first attempt to the host's admission answer is held to a multiple of its time with no attack,
// measured first in the same test; the bound is capped below the time after which a try gives up,
// so a host that keeps the owner out always fails. The whole sweep of rates, addresses and paths
// runs in bench/admission-flood.
class LongPathAdmissionFixture : public RemoteLoginFixture {
protected:
    static const remotelogin::OwnerPath longPath;
    static constexpr auto giveUpAfter = 20s;
    // An attacked admission takes a round trip more than an unattacked one (the host asks a busy
    // client to prove its address first), and a loss on the way can cost a few more.
    static constexpr double boundMultiple = 4;
    static constexpr auto boundCap = 12s;
    // The attack runs this long before the owner's attacked try, and resending stalls until the
    // host has ended the first of them (until then the host holds more of them each moment than
    // it ever will after), at most `steadyResendsWithin`.
    static constexpr auto attackFirst = 1'000ms;
    static constexpr auto steadyResendsWithin = 8s;

    // Raises the descriptor limit (waves hold hundreds of connections open) and, for a test whose
    // `localIpv6Prefixes` are not empty, first moves its thread, and so the rig's programs, into a
    // network namespace of its own whose loopback takes them; skips the test with the reason where
    // that cannot be set up. Then starts the rig.
    void SetUp() override;
    std::vector<std::string> localIpv6Prefixes;
    // Addresses that must answer in that namespace.
    std::vector<std::string> mustAnswer;

    std::unique_ptr<testclient::AttackWave> startWave(testclient::AttackBehaviour behaviour, double rate,
                                                      testclient::SourceSpace sources);
    // Runs the attack on its own first (see `attackFirst`).
    void letTheAttackSettle(const testclient::AttackWave& wave);
    // Stops the wave and waits until its connections are gone; what it did (a connection is counted
    // when it ends).
    testclient::AttackWaveCounts endWave(testclient::AttackWave& wave);
    // What the host's listeners had counted by now: the first reading the host's program wrote after
    // the call (it writes one every 100 ms while it listens).
    remotelogin::HostListenerCounts hostCountsNow();

    // The owner's try with no attack: the bound of its attacked try, or nothing (with the failure
    // added) when it was kept out.
    std::optional<double> boundAfterUnattackedTry(remotelogin::OwnerTries& owner);
    // The owner's attacked try: admitted, within `bound`.
    void expectAdmittedWithin(remotelogin::OwnerTries& owner, double bound);
};

}  // namespace integration
