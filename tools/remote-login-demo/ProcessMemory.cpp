/*
 * Reads a process's resident memory from the VmRSS line of /proc/PID/status and sums it over two
 * processes.
 */
#include "tools/remote-login-demo/ProcessMemory.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace remotelogin {

std::optional<double> residentMegabytes(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        // A prefix test; the number after the six-character label is in kilobytes, so "VmRSS:
        // 51200 kB" gives 50.0.
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            unsigned long long kilobytes = 0;
            if (fields >> kilobytes) {
                return static_cast<double>(kilobytes) / 1024.0;
            }
            // A VmRSS line without a number gives nothing rather than searching on.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<double> residentMegabytes(pid_t first, pid_t second) {
    const auto a = residentMegabytes(first);
    const auto b = residentMegabytes(second);
    // Either reading missing makes the sum missing, never a partial total.
    if (!a || !b) {
        return std::nullopt;
    }
    return *a + *b;
}

}  // namespace remotelogin
