#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "tests/support/ProgramSanitizerReports.hpp"

#ifdef BRIVON_PROGRAMS_UNDER_SANITIZERS
#include <sanitizer/lsan_interface.h>
#endif

namespace testsupport {

// For a program that tests start under the sanitizers, when what LeakSanitizer would find at its
// exit is not what it loses while it runs: its own stop may abandon work in progress (whose
// suspended coroutines hold each other in cycles once the program has let go of them), or it has
// none and SIGTERM kills it before any check. SIGTERM then first checks the running program, which
// still holds everything it uses: the check finds what nothing points to any more, lost blocks and
// reference cycles, and ends the program with the sanitizer's status when there are any. Then the
// signal takes the course the program gives it (its own stop, still watched for memory errors, or
// its default), with no second check at exit. Without the sanitizers this does nothing. Call first
// thing in `main`, before any thread starts: every thread inherits the blocked signal, and one
// thread of its own waits for it.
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
        // Delivered again to this thread alone, the only one that takes it now.
        ::pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
        ::pthread_kill(::pthread_self(), SIGTERM);
    }).detach();
}

}  // namespace testsupport
