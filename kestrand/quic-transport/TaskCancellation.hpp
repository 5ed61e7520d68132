#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <system_error>

#include "olvista/core/ProtocolClock.hpp"

namespace kestrand {

// (GCC 12 miscompiles `if (co_await ...)`: await into a named local first.)
// Whether the coroutine's task has been cancelled (its cancellation slot received a request).
inline asio::awaitable<bool> currentTaskIsCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

inline asio::awaitable<void> throwIfCurrentTaskCancelled() {
    const bool cancelled = co_await currentTaskIsCancelled();
    if (cancelled) {
        throw olvista::cancellationError();
    }
}

inline bool isCancellationError(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return olvista::isCancellation(e);
    } catch (...) {
        return false;
    }
}

}  // namespace kestrand
