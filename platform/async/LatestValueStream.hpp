#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/AsyncError.hpp"
#include "platform/async/Waiter.hpp"

namespace platform {

// A stream that buffers only its newest element: a value published while nobody reads replaces the
// one before it. One consumer at a time; a second concurrent `next` fails with duplicateConsumer.
// `next` returns the newest unread value, waits for one, or returns nothing once the stream is
// finished (an unread value published before `finish` is still delivered). Thread-safe.
template <class T>
class LatestValueStream {
public:
    LatestValueStream() = default;
    LatestValueStream(const LatestValueStream&) = delete;
    LatestValueStream& operator=(const LatestValueStream&) = delete;
    // A coroutine still waiting when the source goes away is resumed with the cancellation error,
    // so it unwinds instead of staying parked for ever.
    ~LatestValueStream() { end(cancellationErrorPtr()); }

    // Returns false when the stream is already finished.
    bool publish(T value) {
        std::shared_ptr<Waiter<std::optional<T>>> waiter;
        {
            std::lock_guard lock(mutex_);
            if (ended_) {
                return false;
            }
            waiter = std::move(waiter_);
            waiter_.reset();
            if (!waiter) {
                pending_ = std::move(value);
                return true;
            }
        }
        std::optional<T> boxed(std::move(value));
        if (!waiter->resume(std::move(boxed))) {
            std::lock_guard lock(mutex_);
            pending_ = std::move(boxed);
        }
        return true;
    }

    void finish() { end(nullptr); }
    void fail(std::exception_ptr error) { end(std::move(error)); }

    asio::awaitable<std::optional<T>> next() {
        auto waiter = Waiter<std::optional<T>>::make();
        {
            std::lock_guard lock(mutex_);
            if (pending_) {
                std::optional<T> value = std::move(pending_);
                pending_.reset();
                co_return value;
            }
            if (ended_) {
                if (error_) {
                    std::rethrow_exception(error_);
                }
                co_return std::nullopt;
            }
            if (waiter_) {
                throw AsyncError(AsyncError::Code::duplicateConsumer);
            }
            waiter_ = waiter;
        }
        std::function<void()> removeWaiter = [this, weak = std::weak_ptr(waiter)] {
            std::lock_guard lock(mutex_);
            if (waiter_ == weak.lock()) {
                waiter_.reset();
            }
        };
        co_return co_await waiter->wait(std::move(removeWaiter));
    }

    bool isEnded() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    void end(std::exception_ptr error) {
        std::shared_ptr<Waiter<std::optional<T>>> waiter;
        {
            std::lock_guard lock(mutex_);
            if (ended_) {
                return;
            }
            ended_ = true;
            error_ = error;
            waiter = std::move(waiter_);
            waiter_.reset();
        }
        if (waiter) {
            if (error) {
                waiter->fail(error);
            } else {
                waiter->resume(std::optional<T>());
            }
        }
    }

    mutable std::mutex mutex_;
    std::optional<T> pending_;
    std::shared_ptr<Waiter<std::optional<T>>> waiter_;
    bool ended_ = false;
    std::exception_ptr error_;
};

}  // namespace platform
