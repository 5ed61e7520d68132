// The agent program as the end-to-end tests run it: the same program, except that it serves the
// host service running in the test process named by its one argument, owned by whoever built it,
// and skips the login-window check, since build machines have no login manager, and under the
// sanitizers SIGTERM first checks it for leaks. The display and the runtime directory come from the
// environment as usual.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "feradin/FeradinProgram.hpp"
#include "feradin/IpcAgentDaemonConnector.hpp"
#include "tests/support/LeakCheckAtTermination.hpp"

int main(int argc, char** argv) {
    testsupport::checkLeaksAtTermination();
    if (argc != 2) {
        std::fprintf(stderr, "usage: feradin_under_test HOST-PROGRAM\n");
        return 2;
    }
    // Dies with the test that started it, even when that test crashes, so no agent outlives it.
    const pid_t test = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) {
        return 1;
    }
    const platform::PeerVerifier verifier({{"com.quendal.Brivon.HostDaemon", argv[1]}}, ::getuid());
    try {
        return feradin::runFeradin(feradin::IpcAgentDaemonConnector::defaultSocketPath(), verifier);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "feradin_under_test: %s\n", error.what());
        return 1;
    }
}
