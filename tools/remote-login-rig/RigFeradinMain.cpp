// The agent's program as the remote-login rig runs it: the real program, except that it serves the
// host program the rig names (owned by whoever built it) and skips the login-window check, since
// rigs have no login manager. DISPLAY and RUNTIME_DIRECTORY come from the environment as usual.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "feradin/FeradinProgram.hpp"
#include "feradin/IpcAgentDaemonConnector.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: rig-feradin HOST-PROGRAM\n");
        return 2;
    }
    const platform::PeerVerifier verifier({{"com.quendal.Brivon.HostDaemon", argv[1]}}, ::getuid());
    try {
        return feradin::runFeradin(feradin::IpcAgentDaemonConnector::defaultSocketPath(), verifier);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rig-feradin: %s\n", error.what());
        return 1;
    }
}
