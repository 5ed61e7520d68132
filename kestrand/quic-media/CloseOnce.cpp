#include "kestrand/quic-media/CloseOnce.hpp"

#include <asio/this_coro.hpp>

#include "kestrand/quic-media/QUICMediaConnectionError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"

namespace kestrand {

asio::awaitable<bool> CloseOnce::begin() {
    if (isDone_) {
        co_return false;
    }
    if (hasBegun_) {
        // A closer returns only once the close is done, its own cancellation notwithstanding: what
        // follows a close relies on everything it stopped having ended. Asio would throw at each
        // await of a cancelled coroutine.
        const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        while (!isDone_) {
            auto waiter = platform::Waiter<void>::make();
            waiters_.push_back(waiter);
            try {
                co_await waiter->wait();
            } catch (...) {
                // The caller's cancellation ended this wait, not the close: wait again.
            }
        }
        co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
        co_return false;
    }
    hasBegun_ = true;
    co_return true;
}

asio::awaitable<void> CloseOnce::ensureOpen() const {
    if (hasBegun_) {
        throw QUICMediaConnectionError(QUICMediaConnectionError::Code::closed);
    }
    co_await throwIfCurrentTaskCancelled();
    if (hasBegun_) {
        throw QUICMediaConnectionError(QUICMediaConnectionError::Code::closed);
    }
}

void CloseOnce::finish() {
    isDone_ = true;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) {
        waiter->resume();
    }
}

}  // namespace kestrand
