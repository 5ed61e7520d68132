#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/Waiter.hpp"

namespace fakes {

// A protocol clock for tests: time stands still until the test advances it, and a sleep ends only
// when the clock reaches its deadline. Sleeps are cancellable like the production clock's (they
// throw the cancellation error). Completed sleeps resume on their coroutine's executor, so the test
// runs its io_context (poll) after `advance` to let them continue.
class ManualClock {
public:
    explicit ManualClock(std::uint64_t startNanoseconds = 0) : state_(std::make_shared<State>()) {
        state_->now = startNanoseconds;
    }

    olvista::ProtocolClock clock() const {
        std::weak_ptr<State> weak = state_;
        return olvista::ProtocolClock(
            [weak]() -> std::uint64_t {
                auto state = weak.lock();
                if (!state) {
                    return 0;
                }
                std::lock_guard lock(state->mutex);
                return state->now;
            },
            [weak](olvista::ProtocolClock::Duration duration) { return sleep(weak, duration); });
    }

    std::uint64_t now() const {
        std::lock_guard lock(state_->mutex);
        return state_->now;
    }

    // Moves time forward and completes every sleep whose deadline is reached, earliest first.
    void advance(std::chrono::nanoseconds step) {
        std::vector<std::shared_ptr<platform::Waiter<void>>> due;
        {
            std::lock_guard lock(state_->mutex);
            state_->now = saturatingAdd(state_->now, step);
            std::stable_sort(state_->sleepers.begin(), state_->sleepers.end(),
                             [](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; });
            auto firstLater = std::find_if(state_->sleepers.begin(), state_->sleepers.end(),
                                           [&](const Sleeper& s) { return s.deadline > state_->now; });
            for (auto it = state_->sleepers.begin(); it != firstLater; ++it) {
                due.push_back(it->waiter);
            }
            state_->sleepers.erase(state_->sleepers.begin(), firstLater);
        }
        for (auto& waiter : due) {
            waiter->resume();
        }
    }

    // Sleeps that are parked now (started and neither ended nor cancelled).
    std::size_t pendingSleeps() const {
        std::lock_guard lock(state_->mutex);
        return state_->sleepers.size();
    }

    // The earliest deadline of a pending sleep, if any.
    std::optional<std::uint64_t> nextDeadline() const {
        std::lock_guard lock(state_->mutex);
        std::optional<std::uint64_t> earliest;
        for (const auto& sleeper : state_->sleepers) {
            if (!earliest || sleeper.deadline < *earliest) {
                earliest = sleeper.deadline;
            }
        }
        return earliest;
    }

private:
    struct Sleeper {
        std::uint64_t deadline;
        std::shared_ptr<platform::Waiter<void>> waiter;
    };
    struct State {
        std::mutex mutex;
        std::uint64_t now = 0;
        std::vector<Sleeper> sleepers;
    };

    static std::uint64_t saturatingAdd(std::uint64_t a, std::chrono::nanoseconds b) {
        if (b.count() <= 0) {
            return a;
        }
        std::uint64_t sum = 0;
        return __builtin_add_overflow(a, static_cast<std::uint64_t>(b.count()), &sum)
                   ? std::numeric_limits<std::uint64_t>::max()
                   : sum;
    }

    static asio::awaitable<void> sleep(std::weak_ptr<State> weak, olvista::ProtocolClock::Duration duration) {
        auto state = weak.lock();
        if (!state || duration.count() <= 0) {
            co_return;
        }
        auto waiter = platform::Waiter<void>::make();
        {
            std::lock_guard lock(state->mutex);
            state->sleepers.push_back({saturatingAdd(state->now, duration), waiter});
        }
        std::function<void()> removeSleeper = [weak, raw = waiter.get()] {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mutex);
                std::erase_if(s->sleepers,
                              [raw](const Sleeper& sleeper) { return sleeper.waiter.get() == raw; });
            }
        };
        co_await waiter->wait(std::move(removeSleeper));
    }

    std::shared_ptr<State> state_;
};

}  // namespace fakes
