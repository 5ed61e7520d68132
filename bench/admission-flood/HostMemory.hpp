#pragma once

#include <sys/types.h>

#include <optional>

namespace admissionsweep {

// The resident memory of a process, in megabytes of 2^20 bytes, from /proc/PID/status: now (VmRSS)
// and its peak (VmHWM) since it started or since `resetPeak`.
struct ResidentMemory {
    double now = 0;
    double peak = 0;
};

// Nothing when the process is gone.
std::optional<ResidentMemory> residentMemory(pid_t pid);

// Makes the peak start again from the memory resident now (/proc/PID/clear_refs; needs the right to
// trace the process). False when it could not.
bool resetPeakResidentMemory(pid_t pid);

}  // namespace admissionsweep
