#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class InterfaceType { wifi, wiredEthernet, cellular, loopback, other };

struct NetInterface {
    std::string name;
    std::uint32_t index = 0;
    InterfaceType type = InterfaceType::other;
    bool operator==(const NetInterface&) const = default;
};

// Wi-Fi peer-to-peer links: "awdl*" and "llw*", and Linux Wi-Fi Direct groups ("p2p-*").
inline bool isPeerToPeerInterfaceName(const std::string& name) {
    return name.starts_with("awdl") || name.starts_with("llw") || name.starts_with("p2p-");
}

struct NetPath {
    enum class Status { satisfied, unsatisfied, requiresConnection };
    // Linux has no local-network privacy prompt, so localNetworkDenied never occurs here; the case
    // exists for the callers that test for it.
    enum class UnsatisfiedReason { none, notAvailable, localNetworkDenied };

    Status status = Status::unsatisfied;
    UnsatisfiedReason unsatisfiedReason = UnsatisfiedReason::notAvailable;
    std::vector<NetInterface> availableInterfaces;

    bool usesInterfaceType(InterfaceType type) const {
        return std::any_of(availableInterfaces.begin(), availableInterfaces.end(),
                           [type](const NetInterface& i) { return i.type == type; });
    }
    bool operator==(const NetPath&) const = default;
};

}  // namespace platform
