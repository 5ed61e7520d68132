/*
 * Runs the owner's connection attempts against the rig's host. Each try goes through a new relay
 * that adds the path's delay and seeded loss. tryOnce and failOnce both start a relay and retry
 * every 200 ms until they get an outcome or reach the deadline, then stop the relay. connect makes
 * one time-bounded attempt. endSession closes an admitted session and waits until the host drops
 * it. tries_ goes up once per relay, so each try gets its own loss seeds.
 */
#include "tools/remote-login-rig/OwnerTries.hpp"

#include <stdexcept>

namespace remotelogin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// tryOnce subtracts this from the client's admittedAt, so both must count steady-clock
// nanoseconds.
std::uint64_t steadyNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Enough for a close handshake over the slowest path, losses included.
constexpr auto closeLimit = 5s;
// The longest endSession waits for the host's status to show that this device's session is gone.
constexpr auto hostForgetsLimit = 20s;

}  // namespace

std::shared_ptr<testclient::UdpLossRelay> OwnerTries::startRelay() {
    testclient::UdpLossRelay::Options options;
    options.delayTowardsClient = path_.oneWayDelay;
    options.delayTowardsHost = path_.oneWayDelay;
    if (path_.lossRate > 0) {
        // Each direction and each try its own repeatable losses.
        const auto seed = seed_ * 1'000 + tries_ * 2;
        options.lossTowardsClient = testclient::BurstLossModel(seed, path_.lossRate, 1);
        options.lossTowardsHost = testclient::BurstLossModel(seed + 1, path_.lossRate, 1);
    }
    // The relay sends to the host from the owner's address, so everything the host sees on this
    // try comes from that address.
    options.hostSideAddress = asio::ip::make_address(ownerAddress_);
    // Incremented only after the options are built, so the seeds above use this try's number.
    ++tries_;
    return testclient::UdpLossRelay::start(loop_.executor(), rig_.endpoint(ipv6_), std::move(options));
}

std::shared_ptr<testclient::TestClient> OwnerTries::connect(const testclient::UdpLossRelay& relay,
                                                            const olvista::PairingCredential& credential,
                                                            Clock::time_point deadline) {
    testclient::TestClientOptions client;
    client.decodesVideo = false;
    // A handshake over 400 ms each way with losses takes seconds; the try's own limit ends it sooner
    // when it must.
    client.connectTimeout = 15s;
    // The time left until the try's deadline may already be negative; the max below keeps the wait
    // at least 1 ms, so the attempt is still made.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return loop_.await(
        testclient::TestClient::connect(loop_.executor(), relay.endpoint(), credential, std::move(client)),
        std::max(left, 1ms));
}

bool OwnerTries::failOnce(std::chrono::milliseconds giveUpAfter) {
    auto relay = startRelay();
    const auto deadline = Clock::now() + giveUpAfter;
    bool turnedAway = false;
    std::shared_ptr<testclient::TestClient> admitted;
    // Stops once less than 200 ms remain, because the pause before the next attempt would already
    // reach the deadline.
    while (!turnedAway && !admitted && Clock::now() + 200ms < deadline) {
        try {
            // The unpaired credential is never provisioned, so the host has to refuse it.
            admitted = connect(*relay, rig_.unpairedCredential(), deadline);
        } catch (const testclient::TestClientError& error) {
            // A request the host answered, or ended, was heard: the host counted it.
            turnedAway = error.code != testclient::TestClientError::Code::connectionFailed;
        } catch (const std::exception&) {
        }
        if (!turnedAway && !admitted) {
            loop_.runFor(200ms);
        }
    }
    // An admitted session is closed and the relay stopped before the throw, so the host does not
    // keep the session afterwards.
    if (admitted) {
        endSession(admitted);
    }
    relay->stop();
    if (admitted) {
        throw std::runtime_error("the host admitted a credential it was never given");
    }
    return turnedAway;
}

OwnerTry OwnerTries::tryOnce(std::chrono::milliseconds giveUpAfter) {
    auto relay = startRelay();

    OwnerTry result;
    const auto firstAttempt = steadyNanoseconds();
    const auto deadline = Clock::now() + giveUpAfter;
    for (;;) {
        // Counted before the attempt, so a try admitted on its first attempt reports 1.
        ++result.attempts;
        try {
            const auto admitted = connect(*relay, rig_.credential(device_), deadline);
            // Example: an admission 1,250,000,000 ns after firstAttempt gives 1250 ms. Timing
            // starts before the first attempt, so earlier failed attempts and their pauses are
            // included.
            result.admittedAfter =
                static_cast<double>(admitted->statistics().admittedAt - firstAttempt) / 1e6;
            endSession(admitted);
            break;
        } catch (const std::exception& error) {
            // Only the latest failure's text is kept; if a later attempt succeeds, it still holds
            // that earlier failure.
            result.lastFailure = error.what();
        }
        if (Clock::now() + 200ms >= deadline) {
            break;
        }
        loop_.runFor(200ms);
    }
    relay->stop();
    return result;
}

// Asks for a normal close with no retry and awaits it for 1 s longer than the close's own limit,
// so that limit fires first; if the close throws or times out, the client is aborted. It then
// polls the host's status for up to hostForgetsLimit, and does not check whether that condition
// was met.
void OwnerTries::endSession(const std::shared_ptr<testclient::TestClient>& client) {
    try {
        loop_.await(
            client->close({olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, {}, {}},
                          closeLimit),
            closeLimit + 1s);
    } catch (const std::exception&) {
        client->abort();
    }
    // Another device of the owner may be in session by then: only this one's session must be gone.
    const auto& mine = rig_.credential(device_).clientIdentifier;
    loop_.runUntil(
        [&] {
            const auto status = rig_.status();
            return !status.hasAuthenticatedClient ||
                   (status.activeConnection && status.activeConnection->clientIdentifier != mine);
        },
        hostForgetsLimit);
}

}  // namespace remotelogin
