#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

// Hands inbound streams from the task that accepts them to the one task that serves them, oldest
// first. Each arrival is released by its consumer when served; `deliver` can wait for that release,
// while `offer` hands a stream over without waiting, so one long-lived stream never holds back the
// ones behind it. Thread-safe; never resumes anyone while holding its lock.
template <class Element>
class QUICNativeInboundStreamQueue
    : public std::enable_shared_from_this<QUICNativeInboundStreamQueue<Element>> {
public:
    struct Arrival {
        std::uint64_t identifier = 0;
        Element element;
    };

    static std::shared_ptr<QUICNativeInboundStreamQueue> make() {
        return std::shared_ptr<QUICNativeInboundStreamQueue>(new QUICNativeInboundStreamQueue());
    }

    // Offers one element and returns when the consumer released it, the queue finished with it still
    // queued, the queue was already finished, or the delivering task was cancelled.
    asio::awaitable<void> deliver(Element element) {
        const bool cancelled = co_await currentTaskIsCancelled();
        if (cancelled) {
            co_return;
        }
        auto released = platform::Waiter<void>::make();
        const auto identifier = enqueue(std::move(element), released);
        if (identifier == 0) {
            co_return;
        }
        std::weak_ptr<QUICNativeInboundStreamQueue> weak = this->weak_from_this();
        try {
            std::function<void()> onCancel = [weak, identifier] {
                if (auto self = weak.lock()) {
                    self->release(identifier);
                }
            };
            co_await released->wait(std::move(onCancel));
        } catch (const std::exception&) {
        }
    }

    // Hands one element over without waiting for its release. False when the queue has finished.
    bool offer(Element element) { return enqueue(std::move(element), platform::Waiter<void>::make()) != 0; }

    // The oldest arrival; none once finished with success; the failure it finished with otherwise.
    asio::awaitable<std::optional<Arrival>> next() {
        co_await throwIfCurrentTaskCancelled();
        auto waiter = platform::Waiter<std::optional<Arrival>>::make();
        std::uint64_t token = 0;
        {
            std::lock_guard lock(mutex_);
            if (!arrivals_.empty()) {
                auto arrival = std::move(arrivals_.front());
                arrivals_.pop_front();
                co_return arrival;
            }
            if (finished_) {
                if (failure_) {
                    std::rethrow_exception(failure_);
                }
                co_return std::nullopt;
            }
            if (consumer_) {
                throw QUICNativeTransportError(QUICNativeTransportError::Code::duplicateConsumer);
            }
            token = ++nextIdentifier_;
            consumer_ = {token, waiter};
        }
        std::weak_ptr<QUICNativeInboundStreamQueue> weak = this->weak_from_this();
        std::function<void()> onCancel = [weak, token] {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex_);
                if (self->consumer_ && self->consumer_->first == token) {
                    self->consumer_.reset();
                }
            }
        };
        co_return co_await waiter->wait(std::move(onCancel));
    }

    void release(std::uint64_t identifier) {
        std::shared_ptr<platform::Waiter<void>> waiter;
        {
            std::lock_guard lock(mutex_);
            auto found = releases_.find(identifier);
            if (found == releases_.end()) {
                return;
            }
            waiter = std::move(found->second);
            releases_.erase(found);
        }
        waiter->resume();
    }

    // Ends the queue once: with success (no error) or with a failure. Queued arrivals are dropped.
    void finish(std::exception_ptr failure = nullptr) {
        std::optional<std::pair<std::uint64_t, std::shared_ptr<platform::Waiter<std::optional<Arrival>>>>>
            consumer;
        std::vector<std::shared_ptr<platform::Waiter<void>>> deliveries;
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return;
            }
            finished_ = true;
            failure_ = failure;
            consumer.swap(consumer_);
            for (auto& arrival : arrivals_) {
                if (auto found = releases_.find(arrival.identifier); found != releases_.end()) {
                    deliveries.push_back(std::move(found->second));
                    releases_.erase(found);
                }
            }
            arrivals_.clear();
        }
        if (consumer) {
            if (failure) {
                consumer->second->fail(failure);
            } else {
                consumer->second->resume(std::optional<Arrival>());
            }
        }
        for (auto& delivery : deliveries) {
            delivery->resume();
        }
    }

    std::size_t queuedCount() const {
        std::lock_guard lock(mutex_);
        return arrivals_.size();
    }

private:
    QUICNativeInboundStreamQueue() = default;

    // Returns the arrival's identifier, or 0 when the queue has finished.
    std::uint64_t enqueue(Element element, std::shared_ptr<platform::Waiter<void>> released) {
        std::shared_ptr<platform::Waiter<std::optional<Arrival>>> consumer;
        Arrival arrival;
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return 0;
            }
            arrival = Arrival{++nextIdentifier_, std::move(element)};
            releases_.emplace(arrival.identifier, std::move(released));
            if (consumer_) {
                consumer = std::move(consumer_->second);
                consumer_.reset();
            } else {
                arrivals_.push_back(arrival);
                return arrival.identifier;
            }
        }
        const auto identifier = arrival.identifier;
        if (!consumer->resume(std::optional<Arrival>(arrival))) {
            // The consumer was cancelled a moment ago: the arrival waits for the next one.
            std::lock_guard lock(mutex_);
            arrivals_.push_front(std::move(arrival));
        }
        return identifier;
    }

    mutable std::mutex mutex_;
    std::deque<Arrival> arrivals_;
    std::map<std::uint64_t, std::shared_ptr<platform::Waiter<void>>> releases_;
    std::optional<std::pair<std::uint64_t, std::shared_ptr<platform::Waiter<std::optional<Arrival>>>>>
        consumer_;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::uint64_t nextIdentifier_ = 0;
};

}  // namespace kestrand
