#include "tools/remote-login-demo/ProcessCpuTime.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace remotelogin {

std::optional<double> processCpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(file, line)) {
        return std::nullopt;
    }
    // The command name (field 2) is in parentheses and may hold spaces: count fields after its end.
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields 3..13 come first; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 13 && fields >> field; ++index) {
    }
    if (!(fields >> user >> system)) {
        return std::nullopt;
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace remotelogin
