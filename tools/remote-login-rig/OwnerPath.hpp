#pragma once

#include <chrono>
#include <string>

namespace remotelogin {

// The network path between the owner and the host: a one-way delay each way and a share of the
// datagrams lost each way (independently, with a seeded model).
struct OwnerPath {
    // As it appears in the sweep's names: "0ms", "50ms", "300ms", "400ms", "400ms_loss4".
    std::string name;
    std::chrono::milliseconds oneWayDelay{0};
    double lossRate = 0;
};

}  // namespace remotelogin
