/*
 * Runs each inbound stream's handling in a task of its own while the dispatcher keeps taking
 * arrivals from the queue. Running children sit in a shared group keyed by arrival identifier. A
 * child releases its arrival and removes itself when done; the first child failure is recorded and
 * finishes the queue, so the dispatcher's `next()` throws. On exit the dispatcher cancels the
 * remaining children if anything failed, awaits each one, then rethrows.
 */
#include "kestrand/quic-transport/QUICNativeInboundDispatch.hpp"

#include <asio/this_coro.hpp>
#include <map>

#include "kestrand/quic-transport/IgnoreOutcome.hpp"
#include "platform/async/Task.hpp"

namespace kestrand {

namespace {

// The dispatcher's children: one task per arrival, and the first failure among them.
struct DispatchGroup {
    std::map<std::uint64_t, platform::Task<void>> children;
    std::exception_ptr failure;
};

asio::awaitable<void> handleArrival(QUICNativeStreamHandling handle, QUICNativeStreamQueue::Arrival arrival,
                                    std::shared_ptr<QUICNativeStreamQueue> queue,
                                    std::shared_ptr<DispatchGroup> group) {
    std::exception_ptr failure;
    try {
        auto handling = handle(arrival.element);
        co_await std::move(handling);
    } catch (...) {
        failure = std::current_exception();
    }
    // Released whether the handling succeeded or threw, so a `deliver` waiting on this arrival
    // returns either way.
    queue->release(arrival.identifier);
    group->children.erase(arrival.identifier);
    if (failure && !group->failure) {
        group->failure = failure;
        // Ends the dispatcher's wait for the next arrival with this error.
        queue->finish(failure);
    }
}

}  // namespace

asio::awaitable<void> dispatchInboundStreams(std::shared_ptr<QUICNativeStreamQueue> queue,
                                             QUICNativeStreamHandling handle,
                                             asio::any_io_executor executor) {
    auto group = std::make_shared<DispatchGroup>();
    std::exception_ptr failure;
    try {
        for (;;) {
            auto arrival = co_await queue->next();
            if (!arrival) {
                break;
            }
            const auto identifier = arrival->identifier;
            auto body = handleArrival(handle, std::move(*arrival), queue, group);
            auto task = platform::Task<void>::start(executor, std::move(body));
            // A body that finished inside `start` has already run its erase, so storing it would
            // leave an entry nothing removes.
            if (!task.isFinished()) {
                group->children.emplace(identifier, task);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Clears a cancellation of the dispatcher so the awaits below still run.
    co_await asio::this_coro::reset_cancellation_state();
    if (failure || group->failure) {
        for (auto& [identifier, child] : group->children) {
            child.cancel();
        }
    }
    // Every handling has returned before the dispatcher does.
    while (!group->children.empty()) {
        // Copied and erased before the await, because children erase their own entries as they
        // finish.
        auto child = group->children.begin()->second;
        group->children.erase(group->children.begin());
        co_await ignoreOutcome(child);
    }
    // A child's failure wins, since the dispatcher's own failure is usually that same one rethrown
    // by `next()`.
    if (group->failure) {
        std::rethrow_exception(group->failure);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace kestrand
