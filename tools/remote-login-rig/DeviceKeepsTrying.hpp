#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/remote-login-rig/OwnerPath.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"
#include "tools/test-client/UdpLossRelay.hpp"

namespace remotelogin {

// Another paired device of the owner (the rig's client of `device`) that keeps trying to come in
// over `path` from `address` while the owner's own tries are timed, as a person's second device
// behind the same home router does: it tries, and 200 ms after a failed attempt it tries again;
// once admitted it closes its session and leaves the host alone for `restAfterSession` before it
// tries again (the host serves one session at a time, and nobody comes straight back the moment
// they have left). It runs on the loop's executor, so it goes on while the caller runs the loop
// (the owner's tries do). Its relay binds a port of its own.
class DeviceKeepsTrying : public std::enable_shared_from_this<DeviceKeepsTrying> {
public:
    struct Counts {
        std::uint64_t attempts = 0;
        std::uint64_t admissions = 0;
    };

    static std::shared_ptr<DeviceKeepsTrying> start(ClientLoop& loop, RemoteLoginRig& rig,
                                                    const OwnerPath& path, bool ipv6,
                                                    const std::string& address, std::size_t device,
                                                    std::uint64_t seed);
    static constexpr std::chrono::seconds restAfterSession{2};

    // Begins no further attempt and ends its rest; the attempt under way ends by itself (see
    // `isFinished`).
    void stop();
    bool isFinished() const { return finished_; }
    const Counts& counts() const { return counts_; }

private:
    DeviceKeepsTrying(ClientLoop& loop, RemoteLoginRig& rig, std::size_t device)
        : loop_(loop), rig_(rig), device_(device), pause_(loop.executor()) {}
    asio::awaitable<void> keepTrying();
    asio::awaitable<void> pause(std::chrono::milliseconds length);

    ClientLoop& loop_;
    RemoteLoginRig& rig_;
    std::size_t device_;
    std::shared_ptr<testclient::UdpLossRelay> relay_;
    asio::steady_timer pause_;
    bool stopped_ = false;
    bool finished_ = false;
    Counts counts_;
};

}  // namespace remotelogin
