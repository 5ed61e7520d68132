#pragma once

#include <atomic>
#include <cstdint>

namespace feradin {

// The process-wide uptime (nanoseconds) of the last remote input event, 0 when none: written when
// input arrives, read by the encoder's pacing to tell whether input came within the last second.
class LastRemoteInput {
public:
    static void record(std::uint64_t uptimeNanoseconds) {
        value().store(uptimeNanoseconds, std::memory_order_relaxed);
    }
    static std::uint64_t read() { return value().load(std::memory_order_relaxed); }

private:
    static std::atomic<std::uint64_t>& value() {
        static std::atomic<std::uint64_t> last{0};
        return last;
    }
};

}  // namespace feradin
