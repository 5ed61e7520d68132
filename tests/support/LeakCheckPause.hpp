#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define BRIVON_TEST_LEAK_CHECKS 1
#endif
#endif

namespace testsupport {

// While one lives, objects this thread allocates are not reported as leaks. Only for the remote-login
// end-to-end fixtures: the test client leaves coroutines of a refused or ended connection parked
// with nothing to resume them, and their frames keep the connection and its UDP endpoint alive.
class LeakCheckPause {
public:
    LeakCheckPause() {
#ifdef BRIVON_TEST_LEAK_CHECKS
        __lsan_disable();
#endif
    }
    ~LeakCheckPause() {
#ifdef BRIVON_TEST_LEAK_CHECKS
        __lsan_enable();
#endif
    }
    LeakCheckPause(const LeakCheckPause&) = delete;
    LeakCheckPause& operator=(const LeakCheckPause&) = delete;
};

}  // namespace testsupport
