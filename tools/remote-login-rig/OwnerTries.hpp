#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/remote-login-rig/OwnerPath.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"
#include "tools/test-client/UdpLossRelay.hpp"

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

// The owner (the rig's paired client of `device`, the first by default) coming in over `path` from
// `ownerAddress`: each try through a relay of its own that delays and drops as the path does and
// sends to the host from the owner's address. After an admission the session is closed and the try
// returns once the host no longer holds it (another device's session may go on).
class OwnerTries {
public:
    OwnerTries(ClientLoop& loop, RemoteLoginRig& rig, OwnerPath path, bool ipv6, std::string ownerAddress,
               std::uint64_t seed, std::size_t device = 0)
        : loop_(loop),
          rig_(rig),
          path_(std::move(path)),
          ipv6_(ipv6),
          ownerAddress_(std::move(ownerAddress)),
          seed_(seed),
          device_(device) {}

    OwnerTry tryOnce(std::chrono::milliseconds giveUpAfter);

    // One failed attempt of the owner's own, as a mistyped or stale credential makes: a session
    // request with a credential the host does not know, over the same path and from the same address,
    // tried again until the host has turned one away or `giveUpAfter` has passed. Returns whether the
    // host turned one away (and so counted a failure of the owner's address).
    bool failOnce(std::chrono::milliseconds giveUpAfter);

private:
    std::shared_ptr<testclient::UdpLossRelay> startRelay();
    // One attempt through `relay` with `credential`, given up at `deadline`; throws as the client's
    // connect does.
    std::shared_ptr<testclient::TestClient> connect(const testclient::UdpLossRelay& relay,
                                                    const olvista::PairingCredential& credential,
                                                    std::chrono::steady_clock::time_point deadline);
    void endSession(const std::shared_ptr<testclient::TestClient>& client);

    ClientLoop& loop_;
    RemoteLoginRig& rig_;
    OwnerPath path_;
    bool ipv6_;
    std::string ownerAddress_;
    std::uint64_t seed_;
    std::size_t device_;
    std::uint64_t tries_ = 0;
};

}  // namespace remotelogin
