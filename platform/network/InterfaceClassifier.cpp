#include "platform/network/InterfaceClassifier.hpp"

#include <net/if.h>
#include <net/if_arp.h>

#include <fstream>
#include <sstream>

namespace platform {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

InterfaceType InterfaceClassifier::classify(const std::string& name, std::uint32_t, unsigned flags) const {
    if (flags & IFF_LOOPBACK) {
        return InterfaceType::loopback;
    }
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
        return InterfaceType::other;
    }
    const auto device = sys_ / name;
    std::error_code ignored;
    if (isPeerToPeerInterfaceName(name) || std::filesystem::exists(device / "wireless", ignored) ||
        std::filesystem::exists(device / "phy80211", ignored)) {
        return InterfaceType::wifi;
    }
    if (readFile(device / "uevent").find("DEVTYPE=wwan") != std::string::npos) {
        return InterfaceType::cellular;
    }
    const std::string type = readFile(device / "type");
    if (!type.empty() && std::stoi(type) == ARPHRD_ETHER) {
        return InterfaceType::wiredEthernet;
    }
    return InterfaceType::other;
}

}  // namespace platform
