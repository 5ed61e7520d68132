/*
 * Runs a second device's retry loop against the rig. `start` puts a loss relay in front of the
 * rig's endpoint and spawns `keepTrying` on the loop's executor; `keepTrying` connects through the
 * relay, closes any admitted session at once, and pauses before the next attempt. The only shared
 * state is `stopped_` and the pause timer: `stop` sets the flag and cancels the timer. The loop
 * checks the flag only between attempts, and then stops the relay and sets `finished_`.
 */
#include "tools/remote-login-rig/DeviceKeepsTrying.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace remotelogin {
namespace {

using namespace std::chrono_literals;

}  // namespace

std::shared_ptr<DeviceKeepsTrying> DeviceKeepsTrying::start(ClientLoop& loop, RemoteLoginRig& rig,
                                                            const OwnerPath& path, bool ipv6,
                                                            const std::string& address, std::size_t device,
                                                            std::uint64_t seed) {
    // Built with new because the constructor is private, and it must be owned by a shared_ptr
    // before `keepTrying` calls shared_from_this.
    std::shared_ptr<DeviceKeepsTrying> other(new DeviceKeepsTrying(loop, rig, device));
    testclient::UdpLossRelay::Options options;
    options.delayTowardsClient = path.oneWayDelay;
    options.delayTowardsHost = path.oneWayDelay;
    // With no loss the relay keeps its default loss options, and the two directions are seeded one
    // apart so they do not draw the same sequence.
    if (path.lossRate > 0) {
        options.lossTowardsClient = testclient::BurstLossModel(seed, path.lossRate, 1);
        options.lossTowardsHost = testclient::BurstLossModel(seed + 1, path.lossRate, 1);
    }
    options.hostSideAddress = asio::ip::make_address(address);
    other->relay_ = testclient::UdpLossRelay::start(loop.executor(), rig.endpoint(ipv6), std::move(options));
    asio::co_spawn(loop.executor(), other->keepTrying(), asio::detached);
    return other;
}

void DeviceKeepsTrying::stop() {
    stopped_ = true;
    pause_.cancel();
}

asio::awaitable<void> DeviceKeepsTrying::pause(std::chrono::milliseconds length) {
    if (stopped_) {
        co_return;
    }
    pause_.expires_after(length);
    asio::error_code ignored;
    // A cancel from `stop` and a normal expiry both just end the wait, so the error is dropped.
    co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> DeviceKeepsTrying::keepTrying() {
    // Keeps this object alive while the coroutine runs, even after the caller drops its pointer.
    auto self = shared_from_this();
    const auto executor = loop_.executor();
    while (!stopped_) {
        ++counts_.attempts;
        testclient::TestClientOptions options;
        options.decodesVideo = false;
        // As the owner's tries: a handshake over a long lossy path takes seconds.
        options.connectTimeout = 15s;
        std::shared_ptr<testclient::TestClient> client;
        // A connect that throws or times out leaves `client` null and is counted as a failed
        // attempt.
        try {
            client = co_await testclient::TestClient::connect(executor, relay_->endpoint(),
                                                              rig_.credential(device_), std::move(options));
        } catch (const std::exception&) {
        }
        if (client) {
            ++counts_.admissions;
            try {
                co_await client->close(
                    {olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, {}, {}}, 5s);
            } catch (const std::exception&) {
                client->abort();
            }
            co_await pause(restAfterSession);
        } else {
            co_await pause(200ms);
        }
    }
    // Reached only after `stop`, and `isFinished` turns true only once the relay is stopped.
    relay_->stop();
    finished_ = true;
}

}  // namespace remotelogin
