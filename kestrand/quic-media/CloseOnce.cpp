#include "kestrand/quic-media/CloseOnce.hpp"

#include "kestrand/quic-media/QUICMediaConnectionError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"

namespace kestrand {

asio::awaitable<bool> CloseOnce::begin() {
    if (isDone_) {
        co_return false;
    }
    if (hasBegun_) {
        auto waiter = platform::Waiter<void>::make();
        waiters_.push_back(waiter);
        co_await waiter->wait();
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
