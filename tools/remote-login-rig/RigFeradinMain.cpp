// The agent's program as the remote-login rig runs it: the real program, except that it serves the
// host program the rig names (owned by whoever built it) and skips the login-window check, since
// rigs have no login manager, and that under the sanitizers SIGTERM first checks it for leaks.
// DISPLAY and RUNTIME_DIRECTORY come from the environment as usual.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "feradin/FeradinProgram.hpp"
#include "feradin/IpcAgentDaemonConnector.hpp"
#include "tests/support/LeakCheckAtTermination.hpp"
#include "tools/remote-login-rig/PlantedFault.hpp"

int main(int argc, char** argv) {
    testsupport::checkLeaksAtTermination();
    if (argc != 2) {
        std::fprintf(stderr, "usage: rig-feradin HOST-PROGRAM\n");
        return 2;
    }
    remotelogin::plantFaultIfAsked("rig-feradin");
    const platform::PeerVerifier verifier({{"com.quendal.Brivon.HostDaemon", argv[1]}}, ::getuid());
    try {
        return feradin::runFeradin(feradin::IpcAgentDaemonConnector::defaultSocketPath(), verifier);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rig-feradin: %s\n", error.what());
        return 1;
    }
}
