// The host service's program as the remote-login rig runs it: the real program with the real QUIC
// network service, except that its peer programs are the ones the rig names (the rig's own
// executable as the desktop application, the rig's agent program) owned by whoever built them, and
// the console user is the user running the rig, since rigs have neither installed programs nor a
// login manager. Sockets and the QUIC identity go under RUNTIME_DIRECTORY and STATE_DIRECTORY.
// SIGTERM stops it as it stops the program, in order, so under the sanitizers the leak check at its
// exit finds whatever a session or a listener left behind. What its direct listeners counted is kept
// in a file of RUNTIME_DIRECTORY (see ListenerCountsReporter), for the rig to read.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "kestrand/daemon/KestrandProgram.hpp"
#include "kestrand/locked-session/LockedHostNetworkServiceAssembly.hpp"
#include "platform/session/ConsoleUserSource.hpp"
#include "tools/remote-login-rig/ListenerCountsReporter.hpp"
#include "tools/remote-login-rig/PlantedFault.hpp"

namespace {

class RigConsoleUser final : public platform::ConsoleUserSource {
public:
    std::optional<platform::ConsoleUser> consoleUser() override {
        return platform::ConsoleUser{"rig", static_cast<std::uint32_t>(::getuid())};
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: rig-kestrand APPLICATION-PROGRAM AGENT-PROGRAM\n");
        return 2;
    }
    remotelogin::plantFaultIfAsked("rig-kestrand");
    const platform::PeerVerifier verifier(
        {
            {"com.quendal.Brivon", argv[1]},
            {"com.quendal.Brivon.LoginWindowAgent", argv[2]},
        },
        ::getuid());
    RigConsoleUser consoleUsers;
    const char* runtimeDirectory = std::getenv("RUNTIME_DIRECTORY");
    return kestrand::runKestrand(verifier, consoleUsers, [runtimeDirectory](asio::any_io_executor executor) {
        std::function<void(std::shared_ptr<platform::QuicListener>)> onListener;
        if (runtimeDirectory != nullptr) {
            // Often enough for a rate over a few seconds; a write costs the host a few microseconds.
            auto reporter = remotelogin::ListenerCountsReporter::make(executor, runtimeDirectory,
                                                                      std::chrono::milliseconds(100));
            onListener = [reporter](std::shared_ptr<platform::QuicListener> listener) {
                reporter->watch(std::move(listener));
            };
        }
        return kestrand::LockedHostNetworkServiceAssembly::factory(
            executor, olvista::ProtocolClock::continuous(), std::move(onListener));
    });
}
