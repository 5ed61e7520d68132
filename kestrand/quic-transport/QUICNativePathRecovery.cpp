/*
 * Keeps at most one cancellable deadline task for a degraded path. arm starts a task on the
 * executor that sleeps on the protocol clock and then runs the expiry action; cancel and close
 * take the task out under the mutex and cancel it outside the lock. The task holds only a weak
 * pointer and a generation number. It acts only if the recovery still exists, is open, and still
 * holds the task of that same arming.
 */
#include "kestrand/quic-transport/QUICNativePathRecovery.hpp"

#include <system_error>

namespace kestrand {

std::shared_ptr<QUICNativePathRecovery> QUICNativePathRecovery::make(asio::any_io_executor executor) {
    return std::shared_ptr<QUICNativePathRecovery>(new QUICNativePathRecovery(std::move(executor)));
}

void QUICNativePathRecovery::arm(const olvista::ProtocolClock& clock, olvista::ProtocolClock::Duration after,
                                 std::function<void()> onExpiry) {
    std::lock_guard lock(mutex_);
    if (isClosed_ || task_) {
        return;
    }
    // Each arming gets a new generation. A sleep that ends after a cancel and a later arm sees a
    // different number and does nothing.
    const auto generation = ++generation_;
    task_ = platform::Task<void>::start(
        executor_, expire(weak_from_this(), clock, after, generation, std::move(onExpiry)));
}

asio::awaitable<void> QUICNativePathRecovery::expire(std::weak_ptr<QUICNativePathRecovery> weak,
                                                     olvista::ProtocolClock clock,
                                                     olvista::ProtocolClock::Duration after,
                                                     std::uint64_t generation,
                                                     std::function<void()> onExpiry) {
    try {
        co_await clock.sleep(after);
    } catch (const std::system_error&) {
        co_return;
    }
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    {
        std::lock_guard lock(self->mutex_);
        if (self->isClosed_ || !self->task_ || self->generation_ != generation ||
            self->task_->isCancelled()) {
            co_return;
        }
        // Cleared before onExpiry runs outside the lock, so the action can arm again without
        // blocking on the mutex.
        self->task_.reset();
    }
    onExpiry();
}

void QUICNativePathRecovery::cancel() {
    std::optional<platform::Task<void>> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(task_);
    }
    if (taken) {
        taken->cancel();
    }
}

void QUICNativePathRecovery::close() {
    std::optional<platform::Task<void>> taken;
    {
        std::lock_guard lock(mutex_);
        isClosed_ = true;
        taken.swap(task_);
    }
    if (taken) {
        taken->cancel();
    }
}

bool QUICNativePathRecovery::isArmed() const {
    std::lock_guard lock(mutex_);
    return task_.has_value();
}

bool pathIsSatisfied(const std::optional<platform::NetPath>& path) {
    return path && path->status == platform::NetPath::Status::satisfied;
}

}  // namespace kestrand
