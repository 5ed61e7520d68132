// The login-window agent: at the login screen it streams the screen to the host service on request,
// injects the host service's remote input and answers whether someone used the machine's own
// keyboard or pointer. Elsewhere it idles.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <exception>

#include "feradin/FeradinProgram.hpp"
#include "feradin/IpcAgentDaemonConnector.hpp"
#include "feradin/LoginWindowSession.hpp"
#include "platform/session/GreeterDisplay.hpp"
#include "platform/session/SdLoginConsoleUserSource.hpp"

int main() {
    platform::SdLoginConsoleUserSource sessions;
    if (!feradin::loginWindowSessionIsActive(sessions)) {
        // Not at the login window: stay up without doing anything, as the service manager expects.
        asio::io_context context;
        const auto work = asio::make_work_guard(context);
        context.run();
        return 0;
    }
    if (!feradin::adoptGreeterDisplay(platform::GreeterDisplay::activeGreeterSession())) {
        // A greeter on Wayland (or none on X11) has no display this agent can reach.
        std::fprintf(stderr, "feradin: the login screen has no X display\n");
    }
    try {
        return feradin::runFeradin(feradin::IpcAgentDaemonConnector::defaultSocketPath(),
                                   platform::PeerVerifier::installed());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "feradin: %s\n", error.what());
        return 1;
    }
}
