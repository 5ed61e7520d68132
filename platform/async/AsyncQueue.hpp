#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/AsyncError.hpp"
#include "platform/async/Waiter.hpp"

namespace platform {

// An unbounded first-in-first-out queue between producers and coroutines. `pop` returns the next
// element, waits for one, or returns nothing once the queue is finished and drained; after `fail`
// the buffered elements are still delivered and then the error is thrown. Waiting consumers are
// served in the order they arrived. Thread-safe; waiters resume on their own executors.
template <class T>
class AsyncQueue {
public:
    AsyncQueue() = default;
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;
    // A coroutine still waiting when the source goes away is resumed with the cancellation error,
    // so it unwinds instead of staying parked for ever.
    ~AsyncQueue() { end(cancellationErrorPtr()); }

    // Returns false (and drops nothing) when the queue is already finished or failed.
    bool push(T value) {
        std::unique_lock lock(mutex_);
        if (ended_) {
            return false;
        }
        while (!waiters_.empty()) {
            auto waiter = std::move(waiters_.front());
            waiters_.pop_front();
            std::optional<T> boxed(std::move(value));
            if (waiter->resume(std::move(boxed))) {
                return true;
            }
            value = std::move(*boxed);
        }
        items_.push_back(std::move(value));
        return true;
    }

    // Ends the queue: consumers drain what is buffered, then see the end.
    void finish() { end(nullptr); }
    // Ends the queue with an error that consumers see after the buffered elements.
    void fail(std::exception_ptr error) { end(std::move(error)); }

    asio::awaitable<std::optional<T>> pop() {
        auto waiter = Waiter<std::optional<T>>::make();
        {
            std::lock_guard lock(mutex_);
            if (!items_.empty()) {
                T value = std::move(items_.front());
                items_.pop_front();
                co_return std::optional<T>(std::move(value));
            }
            if (ended_) {
                if (error_) {
                    std::rethrow_exception(error_);
                }
                co_return std::nullopt;
            }
            waiters_.push_back(waiter);
        }
        std::function<void()> removeWaiter = [this, weak = std::weak_ptr(waiter)] {
            std::lock_guard lock(mutex_);
            std::erase(waiters_, weak.lock());
        };
        co_return co_await waiter->wait(std::move(removeWaiter));
    }

    // Takes an element without waiting.
    std::optional<T> tryPop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return std::nullopt;
        }
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    bool isEnded() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    void end(std::exception_ptr error) {
        std::deque<std::shared_ptr<Waiter<std::optional<T>>>> waiting;
        {
            std::lock_guard lock(mutex_);
            if (ended_) {
                return;
            }
            ended_ = true;
            error_ = error;
            waiting.swap(waiters_);  // waiters exist only while nothing is buffered
        }
        for (auto& waiter : waiting) {
            if (error) {
                waiter->fail(error);
            } else {
                waiter->resume(std::optional<T>());
            }
        }
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::deque<std::shared_ptr<Waiter<std::optional<T>>>> waiters_;
    bool ended_ = false;
    std::exception_ptr error_;
};

}  // namespace platform
