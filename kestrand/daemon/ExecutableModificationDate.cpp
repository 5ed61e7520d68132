/*
 * Reads the running executable's modification time through /proc/self/exe; a failed stat yields no
 * date.
 */
#include "kestrand/daemon/ExecutableModificationDate.hpp"

#include <sys/stat.h>

namespace kestrand {

std::optional<olvista::Date> executableModificationDate() {
    struct stat status {};
    if (::stat("/proc/self/exe", &status) != 0) {
        return std::nullopt;
    }
    // Nanoseconds become a fraction: 5 s and 500'000'000 ns give 5.5 seconds.
    const double seconds =
        static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
    return olvista::Date::fromSecondsSince1970(seconds);
}

}  // namespace kestrand
