/*
 * Assembles the host service on one executor and drives the process's life. The controller is
 * built first, then the listeners that hand connections to it. stop() closes the listeners, awaits
 * the controller's shutdown, and then ends the open connections. runKestrand runs the context
 * until SIGTERM or SIGINT, then gives the stop a bounded time to drain.
 */
#include "kestrand/daemon/KestrandProgram.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "kestrand/daemon/ExecutableModificationDate.hpp"
#include "kestrand/daemon/FileQUICIdentityStore.hpp"
#include "kestrand/daemon/UnavailableNetworkService.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/power/LogindPowerBackend.hpp"

namespace kestrand {
namespace {

// A random (version 4) identifier for each agent connection.
olvista::UUID randomIdentifier() {
    // Bytes 6 and 8 carry the version nibble (0100) and the variant bits (10) of a version 4 UUID.
    // The rest stay random.
    std::array<std::uint8_t, olvista::UUID::byteCount> bytes{};
    platform::SecureRandom::fillBytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return olvista::UUID::fromBytes(bytes);
}

}  // namespace

std::unique_ptr<KestrandService> KestrandService::open(asio::any_io_executor executor, Machine machine) {
    auto service = std::make_unique<KestrandService>();
    service->paths = machine.paths;
    service->controller = LockedHostDaemonController::make({
        std::move(executor),
        olvista::ProtocolClock::continuous(),
        machine.powerBackend,
        machine.consoleUsers,
        std::move(machine.networkServices),
        std::make_shared<FileQUICIdentityStore>(LockedHostQUICIdentity::shared(),
                                                FileQUICIdentityStore::systemWallClock),
        [] { return olvista::Date::fromSystemClock(std::chrono::system_clock::now()); },
        executableModificationDate(),
    });
    // The listeners receive `randomIdentifier` itself, so each agent connection gets a fresh
    // identifier.
    service->listeners = std::make_unique<LockedHostDaemonListeners>(service->controller, machine.paths,
                                                                     *machine.verifier, randomIdentifier);
    service->listeners->resume();
    // This runs only after the listeners are resumed, so the first sleep-assertion decision is
    // made with the service fully open.
    service->controller->reconcileSleepAssertion();
    return service;
}

void KestrandService::close() {
    listeners->stop();
    // Removal errors, such as a socket file already gone, are ignored so that closing always
    // finishes.
    std::error_code ignored;
    std::filesystem::remove(paths.application, ignored);
    std::filesystem::remove(paths.agent, ignored);
}

asio::awaitable<void> KestrandService::stop() {
    // Closing first means no new connection arrives while the controller shuts down. Existing
    // connections end only after the shutdown, which may still talk to the agent.
    close();
    co_await controller->shutDown();
    listeners->endConnections();
}

int runKestrand(const platform::PeerVerifier& verifier, platform::ConsoleUserSource& consoleUsers,
                NetworkServicesOnExecutor networkServices) {
    // Ignoring SIGPIPE makes a write to a peer that went away fail with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context context;
    // The work guard keeps run_one blocking while the service is idle. It is released only in the
    // stop handler, so afterwards the context stops once the stop's work runs out.
    auto work = asio::make_work_guard(context);
    // `power` is declared before `service` and so outlives it: the controller holds a pointer to
    // it.
    platform::LogindPowerBackend power;
    std::unique_ptr<KestrandService> service;
    try {
        service = KestrandService::open(context.get_executor(),
                                        {&verifier, &consoleUsers, &power,
                                         networkServices ? networkServices(context.get_executor())
                                                         : UnavailableNetworkService::factory()});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kestrand: %s\n", error.what());
        return 1;
    }

    // Runs until the service manager stops the program; then until the stop, and whatever it ended,
    // has no work left (the context runs out of it), or the deadline has passed.
    std::optional<std::chrono::steady_clock::time_point> stopDeadline;
    asio::signal_set stopSignals(context, SIGTERM, SIGINT);
    stopSignals.async_wait([&](const std::error_code& error, int) {
        // The wait fails when it is cancelled, for instance when the signal set is destroyed; no
        // stop starts then.
        if (error) {
            return;
        }
        stopDeadline = std::chrono::steady_clock::now() + kestrandStopDeadline;
        asio::co_spawn(context, service->stop(), asio::detached);
        work.reset();
    });
    // Handlers run one at a time so the loop can leave as soon as the stop handler has set the
    // deadline. run_one returns 0 only if the context runs out of work.
    while (!stopDeadline && context.run_one() > 0) {
    }
    if (stopDeadline) {
        context.run_until(*stopDeadline);
    }
    // The context still has work only when run_until returned because the deadline passed.
    if (!context.stopped()) {
        std::fprintf(stderr, "kestrand: the stop did not end within %lld s; its work is abandoned\n",
                     static_cast<long long>(kestrandStopDeadline.count()));
        context.stop();
    }
    // The service is destroyed only after the context has stopped, so no handler can still reach
    // it.
    service.reset();
    return 0;
}

}  // namespace kestrand
