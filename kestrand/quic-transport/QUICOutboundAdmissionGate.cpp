/*
 * Holds bulk senders back with one waiter per parked call, kept in a map under a token. The token
 * comes from the same counter that numbers pulled-window registrations.
 * setHasInteractiveWork(false) resumes all parked waiters at once, close fails them with
 * Failure::closed, and a cancelled wait erases only its own token. Registered pulled-window
 * senders raise the parking limit for as long as their admission objects live. Waiters are resumed
 * or failed only after the lock is dropped, from a list moved out under it.
 */
#include "kestrand/quic-transport/QUICOutboundAdmissionGate.hpp"

#include <vector>

#include "kestrand/quic-transport/TaskCancellation.hpp"

namespace kestrand {

std::shared_ptr<QUICOutboundAdmissionGate> QUICOutboundAdmissionGate::make() {
    // The constructor is private, so make_shared cannot reach it. The gate must live in a
    // shared_ptr because registrations and waits use shared_from_this and weak_from_this.
    return std::shared_ptr<QUICOutboundAdmissionGate>(new QUICOutboundAdmissionGate());
}

std::unique_ptr<PulledWindowDatagramAdmission> QUICOutboundAdmissionGate::registerPulledWindowSender() {
    std::lock_guard lock(mutex_);
    if (isClosed_) {
        throw Failure(Failure::Code::closed);
    }
    // Shares its counter with waiter tokens, so every identifier is distinct across both
    // containers.
    const auto identifier = ++nextToken_;
    pulledWindowSenders_.insert(identifier);
    // The admission keeps the gate alive, so its release always finds it.
    return std::make_unique<PulledWindowDatagramAdmission>([gate = shared_from_this(), identifier] {
        std::lock_guard lock(gate->mutex_);
        // Erasing by identifier removes only this registration; it still runs after close and
        // lowers the count.
        gate->pulledWindowSenders_.erase(identifier);
    });
}

void QUICOutboundAdmissionGate::setHasInteractiveWork(bool value) {
    std::vector<std::shared_ptr<platform::Waiter<void>>> released;
    {
        std::lock_guard lock(mutex_);
        if (isClosed_) {
            return;
        }
        hasInteractiveWork_ = value;
        // Setting true parks nothing already running; only a change to false releases waiters, and
        // a second false finds the map empty.
        if (!value) {
            for (auto& [token, waiter] : waiters_) {
                released.push_back(std::move(waiter));
            }
            waiters_.clear();
        }
    }
    // Waiters are resumed outside the lock, so a sender that is resumed inline and calls back into
    // the gate does not block on the non-recursive mutex.
    for (auto& waiter : released) {
        waiter->resume();
    }
}

asio::awaitable<void> QUICOutboundAdmissionGate::waitForBulkAdmission(std::function<void()> onWait) {
    // A caller that is already cancelled fails before it is checked or counted.
    co_await throwIfCurrentTaskCancelled();
    std::shared_ptr<platform::Waiter<void>> waiter;
    std::uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        if (isClosed_) {
            throw Failure(Failure::Code::closed);
        }
        // With no interactive work, the call returns at once without a token, and onWait never
        // runs.
        if (!hasInteractiveWork_) {
            co_return;
        }
        // Example: with two registered pulled-window senders the limit is 13. Thirteen callers may
        // be parked, and a fourteenth fails with resourceLimitExceeded.
        if (waiters_.size() >= baseWaiterLimit + pulledWindowSenders_.size()) {
            throw Failure(Failure::Code::resourceLimitExceeded);
        }
        token = ++nextToken_;
        waiter = platform::Waiter<void>::make();
        waiters_.emplace(token, waiter);
    }
    // Runs after the waiter is already in the map, so a release during onWait still resumes it.
    if (onWait) {
        onWait();
    }
    // Weak, so a pending cancellation handler does not keep the gate alive; if the gate is gone
    // there is nothing to erase.
    std::weak_ptr<QUICOutboundAdmissionGate> weak = weak_from_this();
    // A cancelled wait removes exactly its own entry.
    std::function<void()> onCancel = [weak, token] {
        if (auto gate = weak.lock()) {
            std::lock_guard lock(gate->mutex_);
            gate->waiters_.erase(token);
        }
    };
    co_await waiter->wait(std::move(onCancel));
    // A wait released by setHasInteractiveWork may have been cancelled in the meantime; this
    // reports the cancellation instead of admitting the sender.
    co_await throwIfCurrentTaskCancelled();
}

asio::awaitable<void> QUICOutboundAdmissionGate::waitForBulkAdmission() {
    std::function<void()> none;
    co_await waitForBulkAdmission(std::move(none));
}

void QUICOutboundAdmissionGate::close() {
    std::vector<std::shared_ptr<platform::Waiter<void>>> failed;
    {
        std::lock_guard lock(mutex_);
        // A second close does nothing; the first one already failed every waiter.
        if (isClosed_) {
            return;
        }
        isClosed_ = true;
        for (auto& [token, waiter] : waiters_) {
            failed.push_back(std::move(waiter));
        }
        waiters_.clear();
    }
    for (auto& waiter : failed) {
        // Each waiter is given its own exception object, after the lock has been dropped.
        waiter->fail(std::make_exception_ptr(Failure(Failure::Code::closed)));
    }
}

QUICOutboundAdmissionGate::Admission QUICOutboundAdmissionGate::admission() const {
    std::lock_guard lock(mutex_);
    if (isClosed_) {
        return Admission::closed;
    }
    return hasInteractiveWork_ ? Admission::interactiveWork : Admission::open;
}

std::size_t QUICOutboundAdmissionGate::pulledWindowSenderCount() const {
    std::lock_guard lock(mutex_);
    return pulledWindowSenders_.size();
}

std::size_t QUICOutboundAdmissionGate::waiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace kestrand
