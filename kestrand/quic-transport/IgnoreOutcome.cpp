/*
 * Drives one awaited task to its end, retrying each interrupted wait.
 */
#include "kestrand/quic-transport/IgnoreOutcome.hpp"

#include <asio/this_coro.hpp>

namespace kestrand {

asio::awaitable<void> ignoreOutcome(platform::Task<void> task) {
    while (!task.isFinished()) {
        try {
            // Each round starts with cleared cancellation, so a swallowed cancellation cannot
            // abort the next await at once.
            co_await asio::this_coro::reset_cancellation_state();
            auto finished = task.result();
            co_await std::move(finished);
        } catch (...) {
        }
    }
}

}  // namespace kestrand
