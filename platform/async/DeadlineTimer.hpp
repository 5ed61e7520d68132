#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/Task.hpp"

namespace platform {

// A deadline held by its owner: `arm` starts a sleep on the protocol clock that runs the action
// when it ends. Re-arming, `cancel` and destruction stop the previous sleep, and a sleep that has
// already ended but whose action has not yet run is fenced off by a generation, so an action from
// an older arm never runs. Use from the owner's executor.
class DeadlineTimer {
public:
    DeadlineTimer() : generation_(std::make_shared<std::uint64_t>(0)) {}
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;
    ~DeadlineTimer() { cancel(); }

    template <class Executor>
    void arm(Executor&& executor, const olvista::ProtocolClock& clock,
             olvista::ProtocolClock::Duration duration, std::function<void()> action) {
        cancel();
        const std::uint64_t armed = ++*generation_;
        armed_ = true;
        std::weak_ptr<std::uint64_t> generation = generation_;
        task_ = Task<>::start(executor, fire(clock, duration, std::move(action), generation, armed));
    }

    void cancel() {
        ++*generation_;
        armed_ = false;
        task_.cancel();
        task_ = Task<>();
    }

    // True from `arm` until the action ran or the timer was cancelled.
    bool isArmed() const { return armed_ && !task_.isFinished(); }

private:
    static asio::awaitable<void> fire(olvista::ProtocolClock clock, olvista::ProtocolClock::Duration duration,
                                      std::function<void()> action, std::weak_ptr<std::uint64_t> generation,
                                      std::uint64_t armed) {
        try {
            co_await clock.sleep(duration);
        } catch (const std::system_error&) {
            co_return;  // cancelled: the owner moved on
        }
        auto current = generation.lock();
        if (current && *current == armed) {
            action();
        }
    }

    std::shared_ptr<std::uint64_t> generation_;
    Task<> task_;
    bool armed_ = false;
};

}  // namespace platform
