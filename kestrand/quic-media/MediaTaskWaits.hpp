#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>

#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/Task.hpp"

namespace kestrand {

// Cancellation of the calling coroutine shows only in the explicit checks and in the waits it
// interrupts, so that a cancelled operation still reports its failure and closes what it owns.
inline asio::awaitable<void> keepAwaitingWhenCancelled() {
    co_await asio::this_coro::throw_if_cancelled(false);
}

// Runs `body` with cancellation showing only in explicit checks and interrupted waits, then gives
// the calling coroutine back its own setting.
template <class T>
asio::awaitable<T> insulatedFromCancellationThrows(asio::awaitable<T> body) {
    const bool previous = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
        } else {
            value.emplace(co_await std::move(body));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(previous);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*value);
    }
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

// What a task ended with: its value, or the failure it threw.
template <class T>
struct TaskOutcome {
    std::conditional_t<std::is_void_v<T>, std::monostate, T> value{};
    std::exception_ptr failure;
};

// Awaits a task as awaitTaskForwardingCancellation does, but hands its failure back instead of
// throwing it, so that the caller can tidy up its own bookkeeping before it reports or rethrows.
template <class T>
asio::awaitable<TaskOutcome<T>> awaitTaskOutcome(platform::Task<T> task) {
    TaskOutcome<T> outcome;
    try {
        auto awaited = awaitTaskForwardingCancellation(std::move(task));
        if constexpr (std::is_void_v<T>) {
            co_await std::move(awaited);
        } else {
            outcome.value = co_await std::move(awaited);
        }
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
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
