#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "tests/support/ProgramSanitizerReports.hpp"

namespace testsupport {

// How long a program a test started may take to end after SIGTERM: longer than the host program's
// own stop may last (5 s, after which it abandons what still runs), and under the sanitizers longer
// still, since the exit includes the leak check, which a SIGKILL would cut short.
inline constexpr std::chrono::milliseconds terminationGrace{programsRunUnderSanitizers ? 30'000 : 10'000};

// Waits up to `grace` for the child `pid`, already asked to stop, to end; SIGKILL when it has not.
// Reaps it. Returns its wait status, or nothing when it had to be killed. Sends no second SIGTERM:
// a program past its stop has given its signal handling back, and one would kill it mid-exit.
inline std::optional<int> awaitChild(pid_t pid, std::chrono::milliseconds grace = terminationGrace) {
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (ended >= 0) {
        pollfd readable{ended, POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(grace.count()));
        ::close(ended);
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        return status;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

// Ends the child `pid` as its service manager would: SIGTERM, then SIGKILL when it has not ended
// within `grace`. Reaps it. Returns its wait status, or nothing when it had to be killed.
inline std::optional<int> terminateChild(pid_t pid, std::chrono::milliseconds grace = terminationGrace) {
    ::kill(pid, SIGTERM);
    return awaitChild(pid, grace);
}

}  // namespace testsupport
