#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "tests/support/ProgramSanitizerReports.hpp"

#ifdef BRIVON_PROGRAMS_UNDER_SANITIZERS
#include <sanitizer/lsan_interface.h>
#endif

namespace testsupport {

// For a program that tests start under the sanitizers, when its own way of ending (or having
// none: SIGTERM kills it) leaves LeakSanitizer, which checks at exit, nothing useful to look at.
// SIGTERM then ends it after a check of the running program (with status 0, or the sanitizer's
// own when it found leaks): what the program still holds is reachable and so no leak, and the
// check finds what nothing points to any more, lost blocks and reference cycles. Without the
// sanitizers this does nothing and SIGTERM acts as the program has it. Call first thing in `main`,
// before any thread starts: every thread inherits the blocked signal, and one thread of its own
// waits for it.
inline void checkLeaksAtTermination() {
    if constexpr (!programsRunUnderSanitizers) {
        return;
    }
    sigset_t termination;
    ::sigemptyset(&termination);
    ::sigaddset(&termination, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    std::thread([termination] {
        int signal = 0;
        ::sigwait(&termination, &signal);
#ifdef BRIVON_PROGRAMS_UNDER_SANITIZERS
        __lsan_do_leak_check();
#endif
        ::_exit(0);
    }).detach();
}

}  // namespace testsupport
