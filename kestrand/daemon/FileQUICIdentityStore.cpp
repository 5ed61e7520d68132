/*
 * Runs the identity store's blocking rotate and reset on a one-thread pool while the calling
 * coroutine awaits completion; rotate samples the wall clock before handing off.
 */
#include "kestrand/daemon/FileQUICIdentityStore.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

namespace kestrand {

FileQUICIdentityStore::FileQUICIdentityStore(LockedHostQUICIdentity& identity,
                                             std::function<double()> wallClock)
    : identity_(identity), wallClock_(std::move(wallClock)) {}

// Joining waits for a command still running on the worker before the store is torn down.
FileQUICIdentityStore::~FileQUICIdentityStore() {
    worker_.join();
}

double FileQUICIdentityStore::systemWallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> FileQUICIdentityStore::rotate() {
    // Read here, before the hand-off, so the clock function runs only on the caller's side.
    const double now = wallClock_();
    co_await asio::co_spawn(
        worker_,
        [this, now]() -> asio::awaitable<void> {
            (void)identity_.rotate(now);  // the command only reports success
            co_return;
        },
        asio::use_awaitable);
}

asio::awaitable<void> FileQUICIdentityStore::reset() {
    co_await asio::co_spawn(
        worker_,
        [this]() -> asio::awaitable<void> {
            identity_.reset();
            co_return;
        },
        asio::use_awaitable);
}

}  // namespace kestrand
