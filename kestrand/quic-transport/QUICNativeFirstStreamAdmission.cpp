#include "kestrand/quic-transport/QUICNativeFirstStreamAdmission.hpp"

#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "platform/async/FirstOf.hpp"

namespace kestrand {

namespace {
using ErrorCode = QUICInteractiveConnectionError::Code;
}

// Settles the first-stream admission once: `admit` and the timer each try to move the shared state
// out of waiting under the mutex, and whichever comes second sees the decision already made. The
// `arrivals` waiter carries the signal from either one to the arrival branch of `wait`, which
// races it against a sleep with `firstOf`. All state sits in a shared block so that both branch
// coroutines keep it alive.
QUICNativeFirstStreamAdmission::QUICNativeFirstStreamAdmission(olvista::ProtocolClock::Duration timeout)
    : timeout_(timeout), shared_(std::make_shared<Shared>()) {}

QUICNativeFirstStreamAdmission::State QUICNativeFirstStreamAdmission::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

void QUICNativeFirstStreamAdmission::admit() {
    State before;
    {
        // State is read once under the lock, and the outcome is decided from that snapshot after
        // unlocking.
        std::lock_guard lock(shared_->mutex);
        before = shared_->state;
        if (before == State::waiting) {
            shared_->state = State::admitted;
        }
    }
    if (before == State::expired) {
        throw QUICInteractiveConnectionError(ErrorCode::deadlineExceeded);
    }
    if (before == State::admitted) {
        throw QUICInteractiveConnectionError(ErrorCode::invalidConfiguration);
    }
    // The waiter keeps the signal when nobody waits yet.
    shared_->arrivals->resume();
}

asio::awaitable<void> QUICNativeFirstStreamAdmission::wait(olvista::ProtocolClock clock) {
    co_await throwIfCurrentTaskCancelled();
    {
        std::lock_guard lock(shared_->mutex);
        // `hasWaiter` is never cleared, so a second wait is refused even after the first one has
        // finished.
        if (shared_->hasWaiter) {
            throw QUICInteractiveConnectionError(ErrorCode::invalidConfiguration);
        }
        shared_->hasWaiter = true;
    }
    auto shared = shared_;
    auto arrival = [](std::shared_ptr<Shared> shared) -> asio::awaitable<void> {
        co_await shared->arrivals->wait();
        co_await throwIfCurrentTaskCancelled();
        std::lock_guard lock(shared->mutex);
        // The timer resumes the same waiter after it expires, so the arrival branch wakes then too
        // and must report the deadline rather than success.
        if (shared->state == State::expired) {
            throw QUICInteractiveConnectionError(ErrorCode::deadlineExceeded);
        }
    };
    auto timer = [](std::shared_ptr<Shared> shared, olvista::ProtocolClock clock,
                    olvista::ProtocolClock::Duration timeout) -> asio::awaitable<void> {
        co_await clock.sleep(timeout);
        co_await throwIfCurrentTaskCancelled();
        {
            std::lock_guard lock(shared->mutex);
            if (shared->state != State::waiting) {
                co_return;  // decided before the timer: no effect
            }
            shared->state = State::expired;
        }
        // Wakes the arrival branch before throwing, so neither side stays parked.
        shared->arrivals->resume();
        throw QUICInteractiveConnectionError(ErrorCode::deadlineExceeded);
    };
    auto arrived = arrival(shared);
    auto expired = timer(shared, clock, timeout_);
    co_await platform::firstOf(std::move(arrived), std::move(expired));
    // Checked again after the race, so a cancelled task never returns as admitted.
    co_await throwIfCurrentTaskCancelled();
}

}  // namespace kestrand
