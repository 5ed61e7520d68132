#pragma once

#include <asio/thread_pool.hpp>
#include <functional>

#include "kestrand/daemon/LockedHostNetworkService.hpp"
#include "kestrand/quic-service/LockedHostQUICIdentity.hpp"

namespace kestrand {

// The application's rotate and reset commands over the persistent identity store. The store blocks
// on its files, so each command runs on a worker thread of its own and resumes on the caller's
// executor; its errors (with their user-facing texts) reach the reply unchanged.
class FileQUICIdentityStore final : public LockedHostQUICIdentityStore {
public:
    // `wallClock` answers seconds since 1970.
    FileQUICIdentityStore(LockedHostQUICIdentity& identity, std::function<double()> wallClock);
    ~FileQUICIdentityStore() override;

    asio::awaitable<void> rotate() override;
    asio::awaitable<void> reset() override;

    static double systemWallClock();

private:
    LockedHostQUICIdentity& identity_;
    std::function<double()> wallClock_;
    asio::thread_pool worker_{1};
};

}  // namespace kestrand
