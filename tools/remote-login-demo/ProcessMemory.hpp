#pragma once

#include <sys/types.h>

#include <optional>

namespace remotelogin {

// The resident memory of process `pid` now (VmRSS of /proc/PID/status), in megabytes of 2^20
// bytes; nothing when the process is gone.
std::optional<double> residentMegabytes(pid_t pid);

// The resident memory of both processes together; nothing when either is gone.
std::optional<double> residentMegabytes(pid_t first, pid_t second);

}  // namespace remotelogin
