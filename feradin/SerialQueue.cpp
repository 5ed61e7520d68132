/*
 * Runs submitted closures one after another on one owned thread. `async` appends under the mutex
 * and wakes the thread, and `run` pops from the front. The destructor raises `stopping_`, wakes
 * the thread and joins it.
 */
#include "feradin/SerialQueue.hpp"

#include <pthread.h>

namespace feradin {

ThreadSerialQueue::ThreadSerialQueue(std::string label)
    : label_(std::move(label)), thread_([this] { run(); }) {
    // Thread names are limited to 15 bytes; the tail of the label is the telling part.
    const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

ThreadSerialQueue::~ThreadSerialQueue() {
    {
        const std::scoped_lock guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ThreadSerialQueue::async(std::function<void()> work) {
    {
        const std::scoped_lock guard(mutex_);
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void ThreadSerialQueue::run() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock guard(mutex_);
            wake_.wait(guard, [this] { return stopping_ || !work_.empty(); });
            // The queue is empty here only once `stopping_` is set, so the thread leaves after the
            // backlog has run rather than at the stop request.
            if (work_.empty())
                return;
            next = std::move(work_.front());
            work_.pop_front();
        }
        // The item runs outside the lock, so it may call `async` on this queue.
        next();
    }
}

}  // namespace feradin
