#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async/Waiter.hpp"

namespace platform {

namespace detail {

// Accepts an executor or an execution context (io_context) wherever a task is started.
template <class ExecutorOrContext>
asio::any_io_executor toExecutor(ExecutorOrContext& target) {
    if constexpr (requires { target.get_executor(); }) {
        return target.get_executor();
    } else {
        return asio::any_io_executor(target);
    }
}

// Cancellation shared by a task and everything that asks whether it was cancelled.
class CancellationState {
public:
    explicit CancellationState(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // Registers an action that runs once when the task is cancelled, at once if it already is.
    // Returns an id for `removeAction`.
    std::uint64_t addAction(std::function<void()> action) {
        std::unique_lock lock(mutex_);
        if (cancelled_) {
            lock.unlock();
            action();
            return 0;
        }
        const auto id = ++nextActionId_;
        actions_.emplace_back(id, std::move(action));
        return id;
    }

    void removeAction(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        std::erase_if(actions_, [id](const auto& entry) { return entry.first == id; });
    }

    // Sets the flag, runs the actions (outside the lock) and interrupts whatever the task awaits.
    void cancel() {
        std::unique_lock lock(mutex_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        auto actions = std::move(actions_);
        actions_.clear();
        lock.unlock();
        for (auto& [id, action] : actions) {
            action();
        }
        asio::dispatch(executor_,
                       [self = shared()] { self->signal_.emit(asio::cancellation_type::terminal); });
    }

    // Called by the task's own coroutine once it runs: a cancellation that arrived before the start
    // found no operation to interrupt, so it is delivered again once the body waits on its first
    // operation. The body still starts, as a cancelled task's body does, and sees the cancellation
    // at its first wait.
    void replayIfCancelled() {
        if (isCancelled()) {
            asio::post(executor_,
                       [self = shared()] { self->signal_.emit(asio::cancellation_type::terminal); });
        }
    }

    asio::cancellation_slot slot() { return signal_.slot(); }
    const asio::any_io_executor& executor() const { return executor_; }

    void setSelf(const std::shared_ptr<CancellationState>& self) { self_ = self; }

private:
    std::shared_ptr<CancellationState> shared() { return self_.lock(); }

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::uint64_t nextActionId_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> actions_;
    asio::any_io_executor executor_;
    asio::cancellation_signal signal_;
    std::weak_ptr<CancellationState> self_;
};

}  // namespace detail

// What a task's body sees of its own cancellation: the flag, and scoped cancellation actions.
class CancellationToken {
public:
    CancellationToken() = default;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : state_(std::move(state)) {}

    bool isCancelled() const { return state_ && state_->isCancelled(); }

    // Runs `action` once when the task is cancelled (at once if it already is) for as long as the
    // returned registration lives.
    class Registration {
    public:
        Registration() = default;
        Registration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id)
            : state_(std::move(state)), id_(id) {}
        Registration(Registration&& other) noexcept
            : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
        Registration& operator=(Registration&& other) noexcept {
            reset();
            state_ = std::move(other.state_);
            id_ = std::exchange(other.id_, 0);
            return *this;
        }
        ~Registration() { reset(); }
        void reset() {
            if (state_ && id_ != 0) {
                state_->removeAction(id_);
            }
            state_.reset();
            id_ = 0;
        }

    private:
        std::shared_ptr<detail::CancellationState> state_;
        std::uint64_t id_ = 0;
    };

    [[nodiscard]] Registration onCancel(std::function<void()> action) const {
        if (!state_) {
            return {};
        }
        const auto id = state_->addAction(std::move(action));
        return Registration(state_, id);
    }

private:
    std::shared_ptr<detail::CancellationState> state_;
};

// A handle to a coroutine started on an executor: cancel it (running its cancellation actions and
// interrupting the operation it awaits), ask whether it was cancelled, and await its completion.
// Copies share the task. Dropping every handle does not cancel the task; owners that want that use
// `ScopedTask` or a `DeadlineTimer`.
template <class T = void>
class Task {
public:
    using Value = typename Waiter<T>::Value;

    Task() = default;

    template <class Executor>
    static Task start(Executor&& executor, asio::awaitable<T> body) {
        return startWithToken(
            executor, [body = std::move(body)](CancellationToken) mutable { return std::move(body); });
    }

    // Starts `makeBody(token)`, for bodies that need their own cancellation flag or actions.
    template <class Executor, class MakeBody>
    static Task startWithToken(Executor&& target, MakeBody&& makeBody) {
        asio::any_io_executor executor = detail::toExecutor(target);
        auto cancellation = std::make_shared<detail::CancellationState>(executor);
        cancellation->setSelf(cancellation);
        auto state = std::make_shared<State>(cancellation);
        asio::awaitable<T> body = std::forward<MakeBody>(makeBody)(CancellationToken(cancellation));
        asio::co_spawn(executor, run(cancellation, std::move(body)),
                       asio::bind_cancellation_slot(cancellation->slot(), Completion{state}));
        return Task(state);
    }

    explicit operator bool() const { return state_ != nullptr; }

    void cancel() const {
        if (state_) {
            state_->cancellation->cancel();
        }
    }
    bool isCancelled() const { return state_ && state_->cancellation->isCancelled(); }
    bool isFinished() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }
    CancellationToken token() const {
        return state_ ? CancellationToken(state_->cancellation) : CancellationToken();
    }

    // Waits for the task to finish and returns its result or rethrows its error. Cancelling the
    // awaiting coroutine ends this wait (with the cancellation error), not the task.
    asio::awaitable<T> result() const {
        auto state = state_;
        auto waiter = Waiter<T>::make();
        {
            std::lock_guard lock(state->mutex);
            if (!state->finished) {
                state->joiners.push_back(waiter);
            } else if (state->error) {
                waiter->fail(state->error);
            } else {
                waiter->resume(*state->value);
            }
        }
        std::weak_ptr<State> weakState = state;
        std::weak_ptr<Waiter<T>> weakWaiter = waiter;
        std::function<void()> removeJoiner = [weakState, weakWaiter] {
            auto s = weakState.lock();
            auto w = weakWaiter.lock();
            if (s && w) {
                std::lock_guard lock(s->mutex);
                std::erase(s->joiners, w);
            }
        };
        if constexpr (std::is_void_v<T>) {
            co_await waiter->wait(std::move(removeJoiner));
        } else {
            co_return co_await waiter->wait(std::move(removeJoiner));
        }
    }

    // Waits until the task has finished, whatever its outcome (dropped here), and whatever happens
    // to the awaiting coroutine meanwhile: a cancelled awaiter goes on waiting. Teardown waits this
    // way, so that an end begun inside a task that the end itself cancels still runs to its last
    // step. The awaiter's cancellation stays recorded and shows at its next check or await.
    // Asio throws at the await of any coroutine in a coroutine that is already cancelled, this one
    // included: an awaiter that may be cancelled before it gets here turns that off around the call
    // (`co_await asio::this_coro::throw_if_cancelled(false)`, and back afterwards).
    asio::awaitable<void> finished() const {
        auto task = *this;
        // Asio throws at every await of a cancelled coroutine unless told otherwise.
        const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        while (!task.isFinished()) {
            try {
                co_await task.result();
            } catch (...) {
                // The task's own failure, or the awaiter's cancellation interrupting this wait.
            }
        }
        co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
    }

private:
    struct State {
        explicit State(std::shared_ptr<detail::CancellationState> c) : cancellation(std::move(c)) {}
        std::shared_ptr<detail::CancellationState> cancellation;
        std::mutex mutex;
        bool finished = false;
        std::exception_ptr error;
        std::optional<Value> value;
        std::vector<std::shared_ptr<Waiter<T>>> joiners;

        void finish(std::exception_ptr e, std::optional<Value> v) {
            std::vector<std::shared_ptr<Waiter<T>>> waiting;
            {
                std::lock_guard lock(mutex);
                finished = true;
                error = e;
                value = std::move(v);
                waiting.swap(joiners);
            }
            for (auto& waiter : waiting) {
                if (e) {
                    waiter->fail(e);
                } else {
                    waiter->resume(*value);
                }
            }
        }
    };

    struct Completion {
        std::shared_ptr<State> state;
        void operator()(std::exception_ptr e) const requires std::is_void_v<T> {
            state->finish(e, e ? std::nullopt : std::optional<Value>(std::monostate{}));
        }
        template <class U>
        void operator()(std::exception_ptr e, U&& v) const requires(!std::is_void_v<T>) {
            state->finish(e, e ? std::nullopt : std::optional<Value>(std::forward<U>(v)));
        }
    };

    static asio::awaitable<T> run(std::shared_ptr<detail::CancellationState> cancellation,
                                  asio::awaitable<T> body) {
        cancellation->replayIfCancelled();
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
        } else {
            co_return co_await std::move(body);
        }
    }

    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

// A task that is cancelled when its owner lets go of it: for work that must not outlive its owner.
template <class T = void>
class ScopedTask {
public:
    ScopedTask() = default;
    explicit ScopedTask(Task<T> task) : task_(std::move(task)) {}
    ScopedTask(ScopedTask&&) noexcept = default;
    ScopedTask& operator=(ScopedTask&& other) noexcept {
        if (this != &other) {
            task_.cancel();
            task_ = std::move(other.task_);
            other.task_ = Task<T>();
        }
        return *this;
    }
    ~ScopedTask() { task_.cancel(); }

    Task<T>& get() { return task_; }
    const Task<T>& get() const { return task_; }

private:
    Task<T> task_;
};

}  // namespace platform
