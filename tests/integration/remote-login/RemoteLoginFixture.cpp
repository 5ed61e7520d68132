/*
 * Implements the fixture's waits and helpers. Each query either drains a client's queued frames or
 * control messages, or polls the rig's host or login-screen status, inside runUntil, which runs
 * the clients' loop in slices until a condition holds or the limit passes. Every client that
 * connectTo makes is stored in clients, so TearDown can drop them before the rig. SetUp skips the
 * test when Xvfb is missing, and otherwise builds a rig whose sanitizer reports fail the test.
 */
#include "tests/integration/remote-login/RemoteLoginFixture.hpp"

#include <future>

namespace integration {

using remotelogin::RemoteLoginRig;
using testclient::DecodedFrame;
using Kind = olvista::ControlMessageKind;

std::string describe(const std::optional<olvista::Termination>& termination) {
    if (!termination) {
        return " (no termination)";
    }
    // With code 3, retry 1 and diagnostic "x", this yields ` (termination 3, retry 1, "x")`; a
    // missing diagnostic shows as "".
    return " (termination " + std::to_string(termination->code.rawValue) + ", retry " +
           std::to_string(termination->retryDisposition.rawValue) + ", \"" +
           termination->diagnostic.value_or("") + "\")";
}

remotelogin::RemoteLoginRigOptions failingOnSanitizerReports(remotelogin::RemoteLoginRigOptions options) {
    options.onSanitizerReport = [](const std::string& report) {
        ADD_FAILURE() << "a program the rig started reported:\n" << report;
    };
    return options;
}

olvista::Termination normalClose() {
    return {olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, {}, {}};
}

void RemoteLoginFixture::SetUp() {
    if (!RemoteLoginRig::xvfbIsAvailable()) {
        GTEST_SKIP() << "Xvfb is not available";
    }
    rig = std::make_unique<RemoteLoginRig>(failingOnSanitizerReports());
}

void RemoteLoginFixture::TearDown() {
    // Clients go first, so their connections wind down while the rig's programs still run.
    clients.clear();
    loop.runFor(10ms);  // lets the clients' last work finish before the rig goes
    rig.reset();
}

std::shared_ptr<TestClient> RemoteLoginFixture::connect(TestClientOptions options, std::size_t credential) {
    return connectTo(rig->endpoint(), rig->credential(credential), std::move(options));
}

std::shared_ptr<TestClient> RemoteLoginFixture::connectTo(const asio::ip::udp::endpoint& endpoint,
                                                          const olvista::PairingCredential& credential,
                                                          TestClientOptions options) {
    // await throws on a refused connection or a timeout, so only clients that connected
    // successfully are kept.
    auto client = await(TestClient::connect(loop.executor(), endpoint, credential, std::move(options)));
    clients.push_back(client);
    return client;
}

std::optional<DecodedFrame> RemoteLoginFixture::frameWhere(
    TestClient& client, const std::function<bool(const DecodedFrame&)>& wanted,
    std::chrono::milliseconds limit) {
    std::optional<DecodedFrame> found;
    runUntil(
        [&] {
            // Frames that do not satisfy wanted are consumed and lost; a match found in this pass
            // wins even if the session has also ended.
            while (auto frame = client.tryNextFrame()) {
                if (wanted(*frame)) {
                    found = std::move(frame);
                    return true;
                }
            }
            // After the queue is empty, an ended session stops the wait early, leaving found
            // empty.
            return client.hasEnded();
        },
        limit);
    return found;
}

std::optional<olvista::ControlMessage> RemoteLoginFixture::controlMessageWhere(
    TestClient& client, const std::function<bool(const olvista::ControlMessage&)>& wanted,
    std::chrono::milliseconds limit) {
    std::optional<olvista::ControlMessage> found;
    runUntil(
        [&] {
            while (auto message = client.tryNextControlMessage()) {
                // Queued values that are not ControlMessage are skipped along with non-matching
                // ones.
                const auto* control = std::get_if<olvista::ControlMessage>(&message->value);
                if (control && wanted(*control)) {
                    found = *control;
                    return true;
                }
            }
            return client.hasEnded();
        },
        limit);
    return found;
}

std::optional<olvista::ControlMessage> RemoteLoginFixture::controlMessage(TestClient& client, Kind kind,
                                                                          std::chrono::milliseconds limit) {
    return controlMessageWhere(
        client, [kind](const olvista::ControlMessage& control) { return control.kind() == kind; }, limit);
}

std::optional<olvista::ControlMessage> RemoteLoginFixture::pong(TestClient& client,
                                                                std::uint64_t identifier) {
    return controlMessageWhere(client, [identifier](const olvista::ControlMessage& control) {
        // A pong with another identifier is passed over; the wait uses the default 20 s limit.
        return control.kind() == Kind::pong && control.payload<Kind::pong>().identifier == identifier;
    });
}

bool RemoteLoginFixture::statusReaches(
    const std::function<bool(const kestrand::LockedHostDaemonStatus&)>& done,
    std::chrono::milliseconds limit) {
    return runUntil([&] { return done(rig->status()); }, limit);
}

bool RemoteLoginFixture::hostIsFree() {
    return statusReaches([](const kestrand::LockedHostDaemonStatus& status) {
        // lastConnection must be set, so a host that has never had a session does not count as
        // free.
        return !status.hasAuthenticatedClient && !status.activeConnection && status.lastConnection;
    });
}

bool RemoteLoginFixture::listensAgain(std::chrono::milliseconds limit) {
    // A zero wait only polls, so the clients' loop keeps running between checks.
    return runUntil([&] { return rig->waitUntilListening(0ms); }, limit);
}

bool RemoteLoginFixture::standInReaches(const std::function<bool(const remotelogin::StandInState&)>& done,
                                        std::chrono::milliseconds limit) {
    return runUntil([&] { return done(rig->standIn()); }, limit);
}

void RemoteLoginFixture::whileClientsRun(const std::function<void()>& call) {
    auto done = std::async(std::launch::async, call);
    // On timeout the assertion returns here, but the std::async future's destructor still blocks
    // until call finishes.
    ASSERT_TRUE(runUntil([&] { return done.wait_for(0s) == std::future_status::ready; }, 60s));
    // Rethrows any exception call threw on its thread.
    done.get();
}

std::optional<olvista::Termination> RemoteLoginFixture::awaitEnd(TestClient& client,
                                                                 std::chrono::milliseconds limit) {
    // EXPECT rather than ASSERT: whatever termination the client observed is still returned after
    // a timeout.
    EXPECT_TRUE(runUntil([&] { return client.hasEnded(); }, limit)) << "the session did not end";
    return client.observedTermination();
}

}  // namespace integration
