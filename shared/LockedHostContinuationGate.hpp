#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/OneShot.hpp"

namespace kestrand {

// Turns a reply, a connection error or an expiry into exactly one resumption of a waiting caller:
// whichever comes first wins and every later one finds the gate spent and does nothing. Replies
// and errors may arrive from any thread; the expiry is cancelled as soon as any path wins.
// Held through a shared_ptr, so late callbacks can keep it alive without keeping the caller.
template <class T>
class LockedHostContinuationGate {
public:
    static std::shared_ptr<LockedHostContinuationGate> make() {
        return std::shared_ptr<LockedHostContinuationGate>(new LockedHostContinuationGate());
    }

    // Fails the caller with `error` once `duration` has passed, unless resumed before.
    template <class Executor>
    void armExpiry(Executor&& executor, const olvista::ProtocolClock& clock,
                   olvista::ProtocolClock::Duration duration, std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        if (oneShot_.isPending()) {
            oneShot_.expireAfter(std::forward<Executor>(executor), clock, duration, std::move(error));
        }
    }

    template <class U>
    bool resumeReturning(U&& value) requires(!std::is_void_v<T>) {
        std::lock_guard lock(mutex_);
        return oneShot_.resume(std::forward<U>(value));
    }
    bool resumeReturning() requires std::is_void_v<T> {
        std::lock_guard lock(mutex_);
        return oneShot_.resume();
    }
    bool resumeThrowing(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        return oneShot_.fail(std::move(error));
    }
    template <class E>
    bool resumeThrowing(E error) {
        return resumeThrowing(std::make_exception_ptr(std::move(error)));
    }

    bool isWaiting() const {
        std::lock_guard lock(mutex_);
        return oneShot_.isPending();
    }

    // The one waiting caller.
    asio::awaitable<T> wait() { return oneShot_.wait(); }

private:
    LockedHostContinuationGate() = default;

    mutable std::mutex mutex_;
    platform::OneShot<T> oneShot_;
};

// The same for a caller that waits for no value and cannot fail; its time limit is whatever else
// calls `resume` (a fallback timer of the owner).
class LockedHostNonthrowingContinuationGate {
public:
    static std::shared_ptr<LockedHostNonthrowingContinuationGate> make() {
        return std::shared_ptr<LockedHostNonthrowingContinuationGate>(
            new LockedHostNonthrowingContinuationGate());
    }

    bool resume() {
        std::lock_guard lock(mutex_);
        return oneShot_.resume();
    }
    bool isWaiting() const {
        std::lock_guard lock(mutex_);
        return oneShot_.isPending();
    }
    asio::awaitable<void> wait() { return oneShot_.wait(); }

private:
    LockedHostNonthrowingContinuationGate() = default;

    mutable std::mutex mutex_;
    platform::OneShot<void> oneShot_;
};

}  // namespace kestrand
