/*
 * Sends video configuration changes and holds frames until the client acknowledges each one.
 * `configureVideoBody` stores the newest configuration in `pendingVideoConfiguration_` and starts
 * `configurePendingVideo` only when no configuration task is running. That task proposes each
 * pending configuration under a new epoch through `videoSender`, sends it as a control message,
 * and parks in `videoAcknowledgment_` via `awaitAcknowledgment` until
 * `completeVideoAcknowledgment` resumes it. When the caller's bounded wait runs out,
 * `watchVideoConfiguration` keeps observing the task and closes the connection if it fails.
 */
#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "platform/async/FirstOf.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // as in QUICMediaConnection.cpp

// The sending half of the display's video configuration barrier: each new stream configuration is
// announced under a new epoch, and frames wait until the client acknowledged it.

namespace kestrand {

asio::awaitable<void> QUICMediaConnection::configureVideo(
    olvista::control_message::StreamConfig configuration, std::optional<std::uint64_t> sourceGeneration) {
    auto body = configureVideoBody(std::move(configuration), sourceGeneration);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> QUICMediaConnection::configureVideoBody(
    olvista::control_message::StreamConfig configuration, std::optional<std::uint64_t> sourceGeneration) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureHostMaySend();
    // Example: with current generation 4, a call with generation 3 is ignored and one with 4 or 5
    // is taken and stored; once any generation has been seen, calls without one are ignored.
    if (sourceGeneration) {
        if (currentVideoSourceGeneration_ && *sourceGeneration < *currentVideoSourceGeneration_) {
            co_return;
        }
        currentVideoSourceGeneration_ = sourceGeneration;
    } else if (currentVideoSourceGeneration_) {
        co_return;
    }
    pendingVideoConfiguration_ = std::move(configuration);
    isConfiguringVideo_ = true;
    if (videoConfigurationTask_) {
        co_return;  // the running task takes the newest configuration
    }
    auto body = [](std::shared_ptr<QUICMediaConnection> self) -> asio::awaitable<void> {
        co_await self->configurePendingVideo();
    }(self);
    auto task = platform::Task<void>::start(executor_, std::move(body));
    videoConfigurationTask_ = task;

    // The caller waits a bounded time: a client that never acknowledges must not hold up the
    // source's configuration call. Frames stay dropped until the acknowledgment arrives.
    std::exception_ptr failure;
    bool stoppedWaiting = false;
    try {
        auto outcome = co_await platform::firstOf(
            task.result(), configuration_.clock.sleep(configuration_.configurationCallerWait));
        // Index 1 means the sleep finished before the configuration task.
        stoppedWaiting = outcome.index() == 1;
    } catch (...) {
        failure = std::current_exception();
    }
    // Only a cancellation of the caller, while the task still runs, cancels the task; the task's
    // own outcome then becomes the failure.
    if (failure && isCancellationError(failure) && !task.isFinished()) {
        // A cancelled caller cancels its configuration.
        task.cancel();
        auto awaiting = awaitTaskOutcome(task);
        failure = (co_await std::move(awaiting)).failure;
    }
    if (stoppedWaiting) {
        // At most one watcher runs at a time; a new one starts only if none exists or the last one
        // finished.
        if (!videoConfigurationWatch_ || videoConfigurationWatch_->isFinished()) {
            auto watch = [](std::shared_ptr<QUICMediaConnection> self,
                            platform::Task<void> task) -> asio::awaitable<void> {
                co_await self->watchVideoConfiguration(std::move(task));
            }(self, task);
            videoConfigurationWatch_ = platform::Task<void>::start(executor_, std::move(watch));
        }
        co_return;
    }
    if (failure) {
        // Clearing the task lets the next configuration call start a new one.
        videoConfigurationTask_.reset();
        {
            auto awaited = escalate(failure);
            co_await std::move(awaited);
        }
    }
}

asio::awaitable<void> QUICMediaConnection::watchVideoConfiguration(platform::Task<void> task) {
    auto awaiting = awaitTaskOutcome(std::move(task));
    const auto failure = (co_await std::move(awaiting)).failure;
    if (!failure) {
        co_return;
    }
    {
        auto awaited = reportFailure(failure);
        co_await std::move(awaited);
    }
    co_await close();
}

asio::awaitable<void> QUICMediaConnection::configurePendingVideo() {
    for (;;) {
        if (pendingVideoConfiguration_) {
            auto configuration = std::move(*pendingVideoConfiguration_);
            pendingVideoConfiguration_.reset();
            // The proposal waits for any video send already in flight for this kind to complete.
            auto found = sendTasks_.find(keyOf(olvista::QUICStreamKind::video));
            if (found != sendTasks_.end()) {
                auto inFlight = found->second;
                co_await inFlight.result();
            }
            co_await ensureCanSend();
            const auto proposal =
                configuration_.videoSender.propose(configuration, configuration_.generation);
            needsVideoKeyframe_ = true;
            {
                auto awaited = configuration_.sendControl(olvista::QUICControlMessage{proposal});
                co_await std::move(awaited);
            }
            co_await ensureCanSend();
            co_await waitForVideoAcknowledgment(proposal.epoch());
            co_await ensureCanSend();
            // Loops back so a configuration stored during the acknowledgment wait is proposed
            // next; configurations replaced while pending are never proposed.
            continue;
        }
        isConfiguringVideo_ = false;
        if (handlers_) {
            auto onVideoReady = handlers_->onVideoReady;
            co_await onVideoReady();
        }
        co_await ensureCanSend();
        // Checked again because a new configuration may have been stored while `onVideoReady` ran;
        // if so, the loop resumes with `isConfiguringVideo_` set again.
        if (!pendingVideoConfiguration_) {
            videoConfigurationTask_.reset();
            co_return;
        }
        isConfiguringVideo_ = true;
    }
}

asio::awaitable<void> QUICMediaConnection::waitForVideoAcknowledgment(std::uint64_t epoch) {
    co_await throwIfCurrentTaskCancelled();
    // Avoids waiting for an acknowledgment that already arrived.
    if (configuration_.videoSender.acceptsFrame(epoch, olvista::QUICMediaSurface::display,
                                                configuration_.generation)) {
        co_return;  // the acknowledgment came before the wait
    }
    co_await awaitAcknowledgment(&QUICMediaConnection::videoAcknowledgment_);
}

// The video and audio barriers wait alike: the waiter sits in its slot until the acknowledgment
// resumes it or close fails it; a cancelled wait empties the slot, unless a newer wait took it.
asio::awaitable<void> QUICMediaConnection::awaitAcknowledgment(AcknowledgmentSlot slot) {
    auto waiter = platform::Waiter<void>::make();
    // Replaces any earlier waiter in the slot.
    this->*slot = waiter;
    std::weak_ptr<QUICMediaConnection> weak = shared_from_this();
    auto executor = executor_;
    // The cleanup is posted to the executor and holds only a weak reference, so it neither keeps
    // the connection alive nor touches it once it is gone.
    std::function<void()> onCancel = [weak, waiter, executor, slot] {
        asio::post(executor, [weak, waiter, slot] {
            auto self = weak.lock();
            if (self && (*self).*slot == waiter) {
                ((*self).*slot).reset();
            }
        });
    };
    co_await waiter->wait(std::move(onCancel));
}

asio::awaitable<void> QUICMediaConnection::completeVideoAcknowledgment(std::uint64_t epoch,
                                                                       std::uint32_t surfaceIdentifier) {
    // The sender is updated on a copy and stored back only after the datagram lane is activated
    // and sending is still allowed, so a failure there leaves the stored sender unchanged.
    auto sender = configuration_.videoSender;
    sender.receiveAcknowledgment(epoch, surfaceIdentifier, configuration_.generation);
    if (auto lane = videoDatagrams_) {
        co_await lane->activate(epoch);
    }
    co_await ensureCanSend();
    configuration_.videoSender = std::move(sender);
    // The slot is cleared before resuming, so a waiter is resumed at most once.
    if (auto waiter = std::exchange(videoAcknowledgment_, nullptr)) {
        waiter->resume();
    }
}

}  // namespace kestrand
