/*
 * Reads and resets a process's resident memory through its /proc files, so the host program's
 * memory can be measured around each run and its peak started again.
 */
#include "bench/admission-flood/HostMemory.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace admissionsweep {

// A pid of zero or below names no process of its own, so it gets nothing without opening a file.
std::optional<ResidentMemory> residentMemory(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::optional<double> now;
    std::optional<double> peak;
    std::string line;
    while (std::getline(file, line)) {
        const bool isNow = line.rfind("VmRSS:", 0) == 0;
        const bool isPeak = line.rfind("VmHWM:", 0) == 0;
        if (!isNow && !isPeak) {
            continue;
        }
        // Both prefixes are six characters, so the rest of the line holds the kilobyte figure.
        std::istringstream fields(line.substr(6));
        unsigned long long kilobytes = 0;
        if (!(fields >> kilobytes)) {
            // An unreadable figure gives nothing rather than a half-filled reading.
            return std::nullopt;
        }
        (isNow ? now : peak) = static_cast<double>(kilobytes) / 1024.0;
    }
    // A gone process leaves the file unopened, so no line is read and both stay empty.
    if (!now || !peak) {
        return std::nullopt;
    }
    return ResidentMemory{*now, *peak};
}

bool resetPeakResidentMemory(pid_t pid) {
    std::ofstream file("/proc/" + std::to_string(pid) + "/clear_refs");
    // 5 resets the peak resident set size.
    file << "5\n";
    file.flush();
    // The stream turns false if the file would not open or the write or flush failed.
    return static_cast<bool>(file);
}

}  // namespace admissionsweep
