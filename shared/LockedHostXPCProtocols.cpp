#include "shared/LockedHostXPCProtocols.hpp"

#include <cstdlib>
#include <string>

namespace kestrand::LockedHostXPCServices {

std::filesystem::path runtimeDirectory() {
    // The service manager may list several directories separated by colons.
    if (const char* value = std::getenv("RUNTIME_DIRECTORY"); value != nullptr && *value != '\0') {
        const std::string text(value);
        return text.substr(0, text.find(':'));
    }
    return "/run/brivon";
}

std::filesystem::path socketPath(std::string_view serviceName) {
    return runtimeDirectory() / serviceName;
}

}  // namespace kestrand::LockedHostXPCServices
