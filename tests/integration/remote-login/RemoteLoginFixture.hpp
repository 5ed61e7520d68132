#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "olvista/core/Termination.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "tests/support/LeakCheckPause.hpp"
#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"
#include "tools/test-client/TestClient.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough: every `await` of a test spawns one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace integration {

// The vocabulary of every remote-login test.
using namespace std::chrono_literals;
using testclient::TestClient;
using testclient::TestClientError;
using testclient::TestClientOptions;

// The host's termination as a failure message shows it.
std::string describe(const std::optional<olvista::Termination>& termination);

// `options` with the sanitizer reports of the rig's programs failing the test that runs the rig.
remotelogin::RemoteLoginRigOptions failingOnSanitizerReports(remotelogin::RemoteLoginRigOptions options = {});

// The close a client sends when its person is done: nothing went wrong, and it does not come back.
olvista::Termination normalClose();

// A whole machine at its login window started afresh for each test (the rig), and the test
// clients' loop, run on the test's own thread: every wait runs the loop in short slices until what
// the test waits for holds or its limit passes, so a test never sleeps to let the programs catch up.
class RemoteLoginFixture : public ::testing::Test {
protected:
    // The test client's connections outlive their tests (see LeakCheckPause).
    testsupport::LeakCheckPause leakCheckPause;
    // Slices of 5 ms: several of the tests' conditions ask the host's program for its status.
    remotelogin::ClientLoop loop{nullptr, 5ms};
    std::unique_ptr<remotelogin::RemoteLoginRig> rig;
    // Every client `connect` made, kept until the test ends.
    std::vector<std::shared_ptr<testclient::TestClient>> clients;

    void SetUp() override;
    void TearDown() override;

    // Runs the clients' loop until `done` holds or `limit` passes; whether `done` held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return loop.runUntil(done, limit);
    }

    // Runs `operation` on the clients' loop; its result, or its exception, or std::runtime_error when
    // it did not finish within `limit`.
    template <class T>
    T await(asio::awaitable<T> operation, std::chrono::milliseconds limit = 20s) {
        return loop.await(std::move(operation), limit);
    }

    // The paired client of `credential` over IPv4, admitted and past its handshake; throws
    // testclient::TestClientError when the host turns it away.
    std::shared_ptr<testclient::TestClient> connect(testclient::TestClientOptions options = {},
                                                    std::size_t credential = 0);
    // The same to any address (IPv6, a relay) with any credential (one the host does not know).
    std::shared_ptr<testclient::TestClient> connectTo(const asio::ip::udp::endpoint& endpoint,
                                                      const olvista::PairingCredential& credential,
                                                      testclient::TestClientOptions options = {});

    // The next decoded frame, waiting at most `limit`; nothing when none came or the session ended.
    std::optional<testclient::DecodedFrame> nextFrame(testclient::TestClient& client,
                                                      std::chrono::milliseconds limit = 20s) {
        return loop.nextFrame(client, limit);
    }
    // Decoded frames until one satisfies `wanted`; that one.
    std::optional<testclient::DecodedFrame> frameWhere(
        testclient::TestClient& client, const std::function<bool(const testclient::DecodedFrame&)>& wanted,
        std::chrono::milliseconds limit = 20s);
    // The first control message from the host that satisfies `wanted`; nothing when the session ended
    // first or `limit` passed. The messages before it are passed over.
    std::optional<olvista::ControlMessage> controlMessageWhere(
        testclient::TestClient& client, const std::function<bool(const olvista::ControlMessage&)>& wanted,
        std::chrono::milliseconds limit = 20s);
    std::optional<olvista::ControlMessage> controlMessage(testclient::TestClient& client,
                                                          olvista::ControlMessageKind kind,
                                                          std::chrono::milliseconds limit = 20s);
    // The host's pong to the ping of `identifier`.
    std::optional<olvista::ControlMessage> pong(testclient::TestClient& client, std::uint64_t identifier);

    // Waits until the host's status satisfies `done`, while the clients' loop goes on.
    bool statusReaches(const std::function<bool(const kestrand::LockedHostDaemonStatus&)>& done,
                       std::chrono::milliseconds limit = 20s);
    // Waits until the host has wound the last session down: no client, the access record closed. It
    // holds its one session slot until then, so a client that comes sooner is refused.
    bool hostIsFree();
    // Waits until the host listens again (after a restart of its service) and takes its new port.
    bool listensAgain(std::chrono::milliseconds limit = 20s);
    // Waits until the login screen's report satisfies `done`, while the clients' loop goes on.
    bool standInReaches(const std::function<bool(const remotelogin::StandInState&)>& done,
                        std::chrono::milliseconds limit = 20s);

    // Runs a call of the rig on another thread while the clients' loop goes on here: calls that end
    // a session wait for the host, and the host for the client's acknowledgment.
    void whileClientsRun(const std::function<void()>& call);

    // The client's termination once the host ended its session.
    std::optional<olvista::Termination> awaitEnd(testclient::TestClient& client,
                                                 std::chrono::milliseconds limit = 20s);
};

}  // namespace integration
