#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "olvista/core/ProtocolClock.hpp"

namespace platform {

// Every cancelled wait of this layer throws olvista::cancellationError() (ECANCELED); test it with
// olvista::isCancellation.
inline std::exception_ptr cancellationErrorPtr() {
    return std::make_exception_ptr(olvista::cancellationError());
}

// One parked coroutine that is resumed exactly once: with a value, with an error, or with the
// cancellation error when its coroutine is cancelled through Asio's cancellation slot. Every other
// wait of this layer (queues, streams, datagrams, readiness) is built from these. Thread-safe:
// `resume` and `fail` may be called from any thread; the coroutine continues on its own executor.
//
// A cancelled waiter runs its cancellation action (given to `wait`) before its coroutine is
// resumed, so the owner can remove exactly that waiter from whatever list holds it.
template <class T>
class Waiter : public std::enable_shared_from_this<Waiter<T>> {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    static std::shared_ptr<Waiter> make() { return std::shared_ptr<Waiter>(new Waiter()); }

    // Completes the wait with `value` if it is still pending. Nothing is moved from `value` when
    // the waiter was already completed (for example cancelled a moment before), so the caller can
    // hand the value to the next waiter instead of losing it.
    template <class U>
    bool resume(U&& value) {
        return complete(nullptr, [&] { return std::optional<Value>(std::forward<U>(value)); });
    }
    bool resume() requires std::is_void_v<T> {
        return complete(nullptr, [] { return std::optional<Value>(std::monostate{}); });
    }

    bool fail(std::exception_ptr error) {
        return complete(std::move(error), [] { return std::optional<Value>(); });
    }

    bool isPending() const {
        std::lock_guard lock(mutex_);
        return state_ != State::done;
    }

    // Parks the calling coroutine until the waiter completes. At most one `wait` per waiter; the
    // caller holds the waiter (a shared_ptr) until the wait returns. If the waiter was completed
    // before `wait`, it returns (or throws) at once.
    asio::awaitable<T> wait(std::function<void()> onCancel = {}) {
        // Named locals instead of temporaries inside the co_await expression: GCC 12 destroys some
        // such temporaries twice.
        auto executor = co_await asio::this_coro::executor;
        auto initiation = [self = this->shared_from_this(), executor,
                           onCancel = std::move(onCancel)](auto handler) mutable {
            self->park(std::move(handler), executor, std::move(onCancel));
        };
        std::optional<Value> value =
            co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, std::optional<Value>)>(
                std::move(initiation), asio::use_awaitable);
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(*value);
        }
    }

private:
    enum class State { idle, parked, done };

    struct Completion {
        virtual ~Completion() = default;
        virtual void post(std::exception_ptr error, std::optional<Value> value) = 0;
    };

    template <class Handler, class Executor>
    struct HandlerCompletion : Completion {
        HandlerCompletion(Handler h, Executor e) : handler(std::move(h)), executor(std::move(e)) {}
        void post(std::exception_ptr error, std::optional<Value> value) override {
            auto target = asio::get_associated_executor(handler, executor);
            asio::post(target, [h = std::move(handler), error = std::move(error),
                                value = std::move(value)]() mutable {
                std::move(h)(std::move(error), std::move(value));
            });
        }
        Handler handler;
        Executor executor;
    };

    struct CancelHandler {
        std::weak_ptr<Waiter> waiter;
        void operator()(asio::cancellation_type type) const {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) == asio::cancellation_type::none) {
                return;
            }
            if (auto self = waiter.lock()) {
                self->cancel();
            }
        }
    };

    Waiter() = default;

    template <class Handler, class Executor>
    void park(Handler handler, const Executor& executor, std::function<void()> onCancel) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mutex_);
        if (state_ == State::done) {
            // Completed before anyone waited: deliver the stored outcome now.
            lock.unlock();
            HandlerCompletion<Handler, Executor>(std::move(handler), executor)
                .post(std::move(storedError_), std::move(storedValue_));
            return;
        }
        completion_ = std::make_unique<HandlerCompletion<Handler, Executor>>(std::move(handler), executor);
        onCancel_ = std::move(onCancel);
        state_ = State::parked;
        lock.unlock();
        if (slot.is_connected()) {
            slot.template emplace<CancelHandler>(CancelHandler{this->weak_from_this()});
        }
    }

    void cancel() {
        std::unique_lock lock(mutex_);
        if (state_ != State::parked) {
            return;
        }
        state_ = State::done;
        auto completion = std::move(completion_);
        auto action = std::move(onCancel_);
        lock.unlock();
        if (action) {
            action();
        }
        completion->post(cancellationErrorPtr(), std::nullopt);
    }

    template <class Make>
    bool complete(std::exception_ptr error, Make&& make) {
        std::unique_lock lock(mutex_);
        if (state_ == State::done) {
            return false;
        }
        std::optional<Value> stored = make();
        if (state_ == State::idle) {
            state_ = State::done;
            storedError_ = std::move(error);
            storedValue_ = std::move(stored);
            return true;
        }
        state_ = State::done;
        auto completion = std::move(completion_);
        onCancel_ = nullptr;
        lock.unlock();
        completion->post(std::move(error), std::move(stored));
        return true;
    }

    mutable std::mutex mutex_;
    State state_ = State::idle;
    std::unique_ptr<Completion> completion_;
    std::function<void()> onCancel_;
    std::exception_ptr storedError_;
    std::optional<Value> storedValue_;
};

}  // namespace platform
