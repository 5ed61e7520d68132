#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "platform/async/DeadlineTimer.hpp"
#include "platform/async/Waiter.hpp"

namespace platform {

// A one-shot gate: the waiting caller is resumed exactly once, with the reply, with an error, or
// with the expiry error when the deadline passes first. Whatever comes later is ignored (and
// reported as such by the return value). The expiry timer belongs to the gate and stops with it.
template <class T>
class OneShot {
public:
    OneShot() : waiter_(Waiter<T>::make()) {}

    template <class U>
    bool resume(U&& value) {
        const bool resumed = waiter_->resume(std::forward<U>(value));
        if (resumed) {
            expiry_.cancel();
        }
        return resumed;
    }
    bool resume() requires std::is_void_v<T> {
        const bool resumed = waiter_->resume();
        if (resumed) {
            expiry_.cancel();
        }
        return resumed;
    }
    bool fail(std::exception_ptr error) {
        const bool failed = waiter_->fail(std::move(error));
        if (failed) {
            expiry_.cancel();
        }
        return failed;
    }

    // Fails the gate with `expiryError` once `duration` has passed on `clock`.
    template <class Executor>
    void expireAfter(Executor&& executor, const olvista::ProtocolClock& clock,
                     olvista::ProtocolClock::Duration duration, std::exception_ptr expiryError) {
        expiry_.arm(executor, clock, duration, [weak = std::weak_ptr(waiter_), expiryError] {
            if (auto waiter = weak.lock()) {
                waiter->fail(expiryError);
            }
        });
    }

    bool isPending() const { return waiter_->isPending(); }

    // Waits for the outcome; one caller only.
    asio::awaitable<T> wait() {
        auto waiter = waiter_;
        if constexpr (std::is_void_v<T>) {
            co_await waiter->wait();
        } else {
            co_return co_await waiter->wait();
        }
    }

private:
    std::shared_ptr<Waiter<T>> waiter_;
    DeadlineTimer expiry_;
};

}  // namespace platform
