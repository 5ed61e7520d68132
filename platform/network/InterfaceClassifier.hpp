#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/network/NetPath.hpp"

namespace platform {

// Decides an interface's type from what the kernel exposes. Injectable so tests can give veth pairs
// the types they stand for.
class InterfaceClassifier {
public:
    explicit InterfaceClassifier(std::filesystem::path sysClassNet = "/sys/class/net")
        : sys_(std::move(sysClassNet)) {}
    virtual ~InterfaceClassifier() = default;

    // Loopback flag: loopback. A wireless device, or a peer-to-peer name: wifi (those links are
    // Wi-Fi links, and must not fall under a rule that prohibits "other"). DEVTYPE=wwan: cellular.
    // Ethernet hardware type: wiredEthernet. Anything else: other.
    virtual InterfaceType classify(const std::string& name, std::uint32_t index, unsigned flags) const;

private:
    std::filesystem::path sys_;
};

}  // namespace platform
