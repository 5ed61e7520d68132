#pragma once

#include <sys/types.h>

#include <optional>

namespace remotelogin {

// The processor time (user and system, all threads) process `pid` has used so far, in seconds,
// from /proc/PID/stat; nothing when the process is gone.
std::optional<double> processCpuSeconds(pid_t pid);

}  // namespace remotelogin
