#pragma once

#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

namespace remotelogin {

// The rig's programs go wrong on purpose when asked, so that the rig's own test can show that a
// program's sanitizer report reaches the test that started it. BRIVON_RIG_PLANTED_FAULT names the
// program and the fault: "PROGRAM:leak" loses a block of `plantedLeakByteCount` bytes,
// "PROGRAM:use-after-free" reads a freed one and "PROGRAM:signed-overflow" adds one to the largest
// int. Only the rig's programs read it.
inline constexpr std::size_t plantedLeakByteCount = 4321;

inline void plantFaultIfAsked(std::string_view program) {
    const char* asked = std::getenv("BRIVON_RIG_PLANTED_FAULT");
    if (asked == nullptr) {
        return;
    }
    const std::string fault(asked);
    if (fault == std::string(program) + ":leak") {
        // Lost on a thread of its own, whose stack and registers are gone by the leak check: no
        // stale copy of the pointer can keep the block reachable.
        std::thread([] {
            [[maybe_unused]] void* volatile block = std::malloc(plantedLeakByteCount);
            block = nullptr;
        }).join();
    } else if (fault == std::string(program) + ":use-after-free") {
        int* volatile freed = new int(1);
        delete freed;
        [[maybe_unused]] const volatile int read = *freed;
    } else if (fault == std::string(program) + ":signed-overflow") {
        volatile int largest = std::numeric_limits<int>::max();
        [[maybe_unused]] const volatile int beyond = largest + 1;
    }
}

}  // namespace remotelogin
