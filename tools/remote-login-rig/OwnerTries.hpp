#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/remote-login-rig/OwnerPath.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"

namespace remotelogin {

// One try of the owner: from its first connection attempt to the host's admission answer, trying
// again 200 ms after each attempt that failed, until it is admitted or gives up.
struct OwnerTry {
    // Milliseconds from the first attempt to the admission answer; nothing when it gave up.
    std::optional<double> admittedAfter;
    int attempts = 0;
    // Why the last attempt that failed did.
    std::string lastFailure;
};

// The owner (the rig's first paired client) coming in over `path` from `ownerAddress`: each try
// through a relay of its own that delays and drops as the path does and sends to the host from the
// owner's address. After an admission the session is closed and the try returns once the host has
// no authenticated client.
class OwnerTries {
public:
    OwnerTries(ClientLoop& loop, RemoteLoginRig& rig, OwnerPath path, bool ipv6, std::string ownerAddress,
               std::uint64_t seed)
        : loop_(loop),
          rig_(rig),
          path_(std::move(path)),
          ipv6_(ipv6),
          ownerAddress_(std::move(ownerAddress)),
          seed_(seed) {}

    OwnerTry tryOnce(std::chrono::milliseconds giveUpAfter);

private:
    void endSession(const std::shared_ptr<testclient::TestClient>& client);

    ClientLoop& loop_;
    RemoteLoginRig& rig_;
    OwnerPath path_;
    bool ipv6_;
    std::string ownerAddress_;
    std::uint64_t seed_;
    std::uint64_t tries_ = 0;
};

}  // namespace remotelogin
