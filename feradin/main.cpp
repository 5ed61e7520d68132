// The login-window agent: at the login screen it streams the screen to the host service on request,
// injects the host service's remote input and answers whether someone used the machine's own
// keyboard or pointer. Elsewhere it idles.
#include <time.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>

#include "feradin/CpuBrand.hpp"
#include "feradin/FeradinController.hpp"
#include "feradin/IpcAgentDaemonConnector.hpp"
#include "feradin/LockedInputRules.hpp"
#include "feradin/LoginWindowSession.hpp"
#include "platform/capture/X11ScreenCaptureSource.hpp"
#include "platform/encoder/LibavEncoderSession.hpp"
#include "platform/events/X11EventPoster.hpp"
#include "platform/events/X11PhysicalInputMonitor.hpp"
#include "platform/keyboard/XkbKeyboardLayoutSource.hpp"
#include "platform/power/LogindPowerBackend.hpp"
#include "platform/session/SdLoginConsoleUserSource.hpp"

namespace {

double uptimeSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The X display is the one DISPLAY and XAUTHORITY name, as the service unit sets them.
int runAgent(asio::io_context& context) {
    platform::X11EventPoster poster;
    platform::XkbKeyboardLayoutSource layouts;
    platform::X11PhysicalInputMonitor physicalInput;
    const feradin::LockedInputPolicyRules rules;

    // One encode thread keeps the encoder's mailbox and timer serial, off the main loop.
    asio::thread_pool encodeThread(1);
    platform::LogindPowerBackend power;
    feradin::LockedHostPhysicalInteractionMonitor monitor(
        std::make_shared<feradin::LockedHostPhysicalInteractionGate>(), physicalInput,
        [&physicalInput] { return physicalInput.isAvailable(); });
    feradin::LockedInputInjector injector(
        std::make_unique<feradin::ThreadSerialQueue>(feradin::LockedInputInjector::queueLabel), poster, rules,
        feradin::TextKeyLayoutCache::create(layouts), uptimeSeconds);
    feradin::IpcAgentDaemonConnector connector(context.get_executor(),
                                               feradin::IpcAgentDaemonConnector::defaultSocketPath(),
                                               &platform::PeerVerifier::installed());
    const auto controller = feradin::FeradinController::make(
        context.get_executor(), olvista::ProtocolClock::continuous(), connector, injector, monitor);
    connector.setController(controller);

    controller->setCaptureEnvironment({
        .source = std::make_shared<platform::X11ScreenCaptureSource>(),
        .encoderSessions = std::make_shared<platform::LibavEncoderSessionFactory>(),
        .encodeExecutor = encodeThread.get_executor(),
        .powerBackend = &power,
        .declareUserActivity = {},
        .isHighEnd = [] { return feradin::cpuBrandIsHighEnd(); },
    });
    controller->connectToDaemon();

    const auto work = asio::make_work_guard(context);
    context.run();
    return 0;
}

}  // namespace

int main() {
    asio::io_context context;
    platform::SdLoginConsoleUserSource sessions;
    if (!feradin::loginWindowSessionIsActive(sessions)) {
        // Not at the login window: stay up without doing anything, as the service manager expects.
        const auto work = asio::make_work_guard(context);
        context.run();
        return 0;
    }
    try {
        return runAgent(context);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "feradin: %s\n", error.what());
        return 1;
    }
}
