#include "platform/network/InterfaceClassifier.hpp"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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

// Asks the kernel of the calling thread's network namespace (sysfs shows only the namespace it was
// mounted in). Returns the hardware type, and whether the device answers wireless requests.
struct KernelView {
    int hardwareType = -1;
    bool wireless = false;
};

KernelView askKernel(const std::string& name) {
    KernelView view;
    if (name.size() >= IFNAMSIZ) {
        return view;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return view;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
        view.hardwareType = request.ifr_hwaddr.sa_family;
    }
    // SIOCGIWNAME from <linux/wireless.h> (which clashes with <net/if.h>): only wireless devices
    // answer it. Its reply (a 16-byte protocol name) fits in an ifreq.
    constexpr unsigned long wirelessNameRequest = 0x8B01;
    ifreq wireless{};
    std::memcpy(wireless.ifr_name, name.data(), name.size());
    view.wireless = ::ioctl(fd, wirelessNameRequest, &wireless) == 0;
    ::close(fd);
    return view;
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
    const auto kernel = askKernel(name);
    std::error_code ignored;
    if (isPeerToPeerInterfaceName(name) || kernel.wireless ||
        std::filesystem::exists(device / "wireless", ignored) ||
        std::filesystem::exists(device / "phy80211", ignored)) {
        return InterfaceType::wifi;
    }
    if (readFile(device / "uevent").find("DEVTYPE=wwan") != std::string::npos) {
        return InterfaceType::cellular;
    }
    if (kernel.hardwareType == ARPHRD_ETHER) {
        return InterfaceType::wiredEthernet;
    }
    return InterfaceType::other;
}

}  // namespace platform
