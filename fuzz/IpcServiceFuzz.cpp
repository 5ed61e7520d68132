// A local peer's bytes on a host service socket: framing, message decoding and dispatch into the
// service's exported objects (the desktop application's and the agent's), with the service's
// controller behind them on fakes. The first byte picks the service; the rest arrives on the
// socket in pieces whose sizes the input picks too. Whatever the bytes, the connection ends
// cleanly, and nothing crashes, leaks or trips a sanitizer.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/FuzzInput.hpp"
#include "kestrand/daemon/IpcAgentLink.hpp"
#include "kestrand/daemon/LockedHostAgentDaemonConnection.hpp"
#include "kestrand/daemon/LockedHostApplicationDaemonConnection.hpp"
#include "kestrand/daemon/LockedHostDaemonController.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "shared/LockedHostXPCProtocols.hpp"
#include "tests/fakes/Drain.hpp"
#include "tests/fakes/FakeConsoleUserSource.hpp"
#include "tests/fakes/FakeNetworkService.hpp"
#include "tests/fakes/FakePowerBackend.hpp"
#include "tests/fakes/ManualClock.hpp"

namespace {

class IdleQUICIdentityStore final : public kestrand::LockedHostQUICIdentityStore {
public:
    asio::awaitable<void> rotate() override { co_return; }
    asio::awaitable<void> reset() override { co_return; }
};

constexpr std::uint32_t caller = 501;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::FuzzInput input(data, size);
    const bool agent = input.flag();
    asio::io_context context;
    fakes::ManualClock manual;
    fakes::FakePowerBackend power;
    fakes::FakeConsoleUserSource console;
    console.setUser(caller, "ada");
    fakes::FakeNetworkServiceFactory services;
    auto controller = kestrand::LockedHostDaemonController::make({
        context.get_executor(),
        manual.clock(),
        &power,
        &console,
        services.factory(),
        std::make_shared<IdleQUICIdentityStore>(),
        [] { return olvista::Date{700'000'000}; },
        olvista::Date{123.5},
    });

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::abort();
    }
    platform::IpcConnection::Socket socket(context);
    socket.assign(asio::local::stream_protocol(), ends[0]);
    const std::size_t limit = agent ? kestrand::LockedHostXPCServices::agentMessageLimit
                                    : kestrand::LockedHostXPCServices::applicationMessageLimit;
    auto connection = platform::IpcConnection::make(std::move(socket), limit);
    connection->setClock(manual.clock());
    if (agent) {
        auto link = std::make_shared<kestrand::IpcAgentLink>(connection);
        connection->setExportedObject(
            std::make_shared<kestrand::LockedHostAgentDaemonConnection>(olvista::UUID{}, controller, link));
    } else {
        connection->setExportedObject(
            std::make_shared<kestrand::LockedHostApplicationDaemonConnection>(controller, caller));
    }
    connection->resume();

    // The peer's bytes in pieces; the service's replies are read and dropped as they come.
    std::uint8_t drop[4096];
    while (!input.empty() && connection->isValid()) {
        const auto piece = input.bytes(1 + input.u8() % 64 * 16);
        if (::send(ends[1], piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            break;
        }
        for (int round = 0; round < 4; ++round) {
            fakes::drain(context);
            while (::recv(ends[1], drop, sizeof(drop), MSG_DONTWAIT) > 0) {
            }
        }
        manual.advance(std::chrono::milliseconds(input.u8()));
    }
    ::shutdown(ends[1], SHUT_WR);
    for (int round = 0; round < 64 && connection->isValid(); ++round) {
        fakes::drain(context);
        while (::recv(ends[1], drop, sizeof(drop), MSG_DONTWAIT) > 0) {
        }
        manual.advance(std::chrono::seconds(1));
    }
    connection->invalidate();
    manual.advance(std::chrono::hours(1));
    fakes::drain(context);
    ::close(ends[1]);
    return 0;
}
