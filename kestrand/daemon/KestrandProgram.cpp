#include "kestrand/daemon/KestrandProgram.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "kestrand/daemon/ExecutableModificationDate.hpp"
#include "kestrand/daemon/LockedHostDaemonController.hpp"
#include "kestrand/daemon/LockedHostDaemonListeners.hpp"
#include "kestrand/daemon/UnavailableNetworkService.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/power/LogindPowerBackend.hpp"

namespace kestrand {
namespace {

// A random (version 4) identifier for each agent connection.
olvista::UUID randomIdentifier() {
    std::array<std::uint8_t, olvista::UUID::byteCount> bytes{};
    platform::SecureRandom::fillBytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return olvista::UUID::fromBytes(bytes);
}

}  // namespace

int runKestrand(const platform::PeerVerifier& verifier, platform::ConsoleUserSource& consoleUsers) {
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    platform::LogindPowerBackend power;
    auto controller = LockedHostDaemonController::make({
        context.get_executor(),
        olvista::ProtocolClock::continuous(),
        &power,
        &consoleUsers,
        UnavailableNetworkService::factory(),
        std::make_shared<UnavailableQUICIdentityStore>(),
        [] { return olvista::Date::fromSystemClock(std::chrono::system_clock::now()); },
        executableModificationDate(),
    });
    const auto paths = LockedHostDaemonListeners::Paths::standard();
    LockedHostDaemonListeners listeners(controller, paths, verifier, randomIdentifier);
    try {
        listeners.resume();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kestrand: %s\n", error.what());
        return 1;
    }
    controller->reconcileSleepAssertion();

    asio::signal_set stopSignals(context, SIGTERM, SIGINT);
    stopSignals.async_wait([&](const std::error_code& error, int) {
        if (error) {
            return;
        }
        listeners.stop();
        std::error_code ignored;
        std::filesystem::remove(paths.application, ignored);
        std::filesystem::remove(paths.agent, ignored);
        context.stop();
    });
    context.run();
    return 0;
}

}  // namespace kestrand
