#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <system_error>

#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/Task.hpp"

namespace kestrand {

// Cancellation of the calling coroutine shows only in the explicit checks and in the waits it
// interrupts, so that a cancelled operation still reports its failure and closes what it owns.
inline asio::awaitable<void> keepAwaitingWhenCancelled() {
    co_await asio::this_coro::throw_if_cancelled(false);
}

// Awaits a task's outcome; a cancelled caller cancels the task and still waits for it to end.
template <class T>
asio::awaitable<T> awaitTaskForwardingCancellation(platform::Task<T> task) {
    for (;;) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task.result();
                co_return;
            } else {
                co_return co_await task.result();
            }
        } catch (const std::system_error& error) {
            if (!olvista::isCancellation(error) || task.isFinished()) {
                throw;
            }
        }
        task.cancel();
    }
}

// Waits for a task to end, whatever its outcome, even when the caller is cancelled meanwhile.
template <class T>
asio::awaitable<void> awaitTaskQuietly(platform::Task<T> task) {
    while (!task.isFinished()) {
        try {
            co_await task.result();
        } catch (...) {
        }
    }
}

}  // namespace kestrand
