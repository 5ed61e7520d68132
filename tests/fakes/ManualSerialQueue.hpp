#pragma once

#include <deque>
#include <functional>

#include "feradin/SerialQueue.hpp"

namespace feradin {

// A serial queue that runs its work only when the test says so.
class ManualSerialQueue final : public SerialQueue {
public:
    void async(std::function<void()> work) override { work_.push_back(std::move(work)); }

    std::size_t pending() const noexcept { return work_.size(); }
    void runAll() {
        while (!work_.empty())
            runOne();
    }
    void runOne() {
        auto next = std::move(work_.front());
        work_.pop_front();
        next();
    }

private:
    std::deque<std::function<void()>> work_;
};

}  // namespace feradin
