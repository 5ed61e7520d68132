/*
 * Receives media on the client side. Configurations are chained per kind: each application task
 * awaits the one before it, and each delivery task is listed per kind, so that a new configuration
 * first waits for the delivery in flight. The datagram entry points run their bodies through an
 * insulating wrapper. After each suspension the code checks ensureCanSend again, so a close that
 * happens midway stops the work there. Failures are captured and acted on outside the catch
 * handler, because a coroutine cannot co_await inside one.
 */
#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-media/QUICAudioPacketCodec.hpp"
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // as in QUICMediaConnection.cpp

// The receiving side (the client's role): each announced configuration is applied in arrival order
// and then acknowledged; each frame that arrives, on a reliable stream or reassembled from
// datagrams, is checked against the applied epoch and handed to its handler in a task of its own.

namespace kestrand {

using olvista::QUICControlMessage;
using olvista::QUICMediaSurface;
using olvista::QUICStreamKind;

// Reports whether the frame's epoch is still accepted after delivery, or false when it was refused
// at once.
asio::awaitable<bool> QUICMediaConnection::deliverDatagramVideo(olvista::VideoFramePayload frame,
                                                                std::uint64_t configurationEpoch) {
    auto body = deliverDatagramVideoBody(std::move(frame), configurationEpoch);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> QUICMediaConnection::deliverDatagramAudio(olvista::QUICAudioDatagramOutput output,
                                                                std::uint64_t configurationEpoch) {
    auto body = deliverDatagramAudioBody(std::move(output), configurationEpoch);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Applying configurations

void QUICMediaConnection::startApplicationTask(QUICStreamKind kind, ReceivedConfiguration configuration) {
    // The same key indexes the identifier map here and the delivery map.
    const auto key = keyOf(kind);
    std::optional<platform::Task<void>> previous;
    // An earlier application of this kind that has already ended has erased its task, so the new
    // one then has nothing to wait for.
    if (auto identifier = applicationTaskIdentifiers_.find(key);
        identifier != applicationTaskIdentifiers_.end()) {
        if (auto task = applicationTasks_.find(identifier->second); task != applicationTasks_.end()) {
            previous = task->second;
        }
    }
    // Identifiers only increase. For example, video gets 1, audio gets 2, and the next video gets
    // 3 and waits on task 1.
    const auto identifier = ++lastApplicationIdentifier_;
    applicationTaskIdentifiers_.insert_or_assign(key, identifier);
    // The lambda takes its arguments as parameters, not captures, so the coroutine frame owns them
    // after the lambda temporary is gone.
    auto body = [](std::shared_ptr<QUICMediaConnection> self, ReceivedConfiguration configuration,
                   std::optional<platform::Task<void>> previous,
                   std::uint64_t identifier) -> asio::awaitable<void> {
        co_await self->applyConfiguration(std::move(configuration), std::move(previous), identifier);
    }(shared_from_this(), std::move(configuration), std::move(previous), identifier);
    // The entry exists before the task starts, so a task that ends as it starts can remove it.
    applicationTasks_.insert_or_assign(identifier, platform::Task<void>());
    auto task = platform::Task<void>::start(executor_, std::move(body));
    // The entry is looked up again, since the task may already have erased it.
    if (auto entry = applicationTasks_.find(identifier); entry != applicationTasks_.end()) {
        entry->second = std::move(task);
    }
}

asio::awaitable<void> QUICMediaConnection::applyConfiguration(ReceivedConfiguration configuration,
                                                              std::optional<platform::Task<void>> previous,
                                                              std::uint64_t identifier) {
    // The failure is kept and handled outside the catch block, because co_await is not allowed
    // inside a handler.
    std::exception_ptr failure;
    try {
        if (previous) {
            // Applied in arrival order; a failed application fails every later one of its kind.
            co_await previous->result();
        }
        if (const auto* video = std::get_if<olvista::QUICVideoConfiguration>(&configuration)) {
            co_await completeVideoConfiguration(*video);
        } else {
            co_await completeAudioConfiguration(std::get<olvista::QUICAudioConfiguration>(configuration));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto awaited = reportFailure(failure);
        co_await std::move(awaited);
    }
    // Erasing by its own identifier leaves any newer entry of the same kind untouched.
    applicationTasks_.erase(identifier);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICMediaConnection::completeVideoConfiguration(
    olvista::QUICVideoConfiguration configuration) {
    co_await awaitDeliveryTask(QUICStreamKind::video);
    co_await ensureStarted();
    {
        // The handler is copied so that the callable stays alive even if handlers_ is reset during
        // the await.
        auto onVideoConfiguration = handlers_->onVideoConfiguration;
        co_await onVideoConfiguration(configuration.configuration());
    }
    co_await ensureCanSend();
    // This is set only after the handler succeeded; deliverVideoFrame then refuses non-keyframes
    // until a keyframe arrives.
    receiverNeedsVideoKeyframe_ = true;
    if (auto lane = videoDatagrams_) {
        co_await lane->activate(configuration.epoch());
    }
    co_await ensureCanSend();
    // The acknowledgment carries the epoch that completeApplication returns, not the one that was
    // announced.
    const auto epoch = configuration_.videoReceiver.completeApplication(
        configuration.epoch(), QUICMediaSurface::display, configuration_.generation);
    {
        auto awaited = configuration_.sendControl(QUICControlMessage{
            QUICControlMessage::VideoConfigurationAcknowledgment{epoch, QUICMediaSurface::display}});
        co_await std::move(awaited);
    }
    co_await ensureCanSend();
}

asio::awaitable<void> QUICMediaConnection::awaitDeliveryTask(QUICStreamKind kind) {
    auto found = deliveryTasks_.find(keyOf(kind));
    if (found != deliveryTasks_.end()) {
        // The task is copied, since runDelivery erases the map entry when the delivery ends.
        auto task = found->second;
        co_await task.result();
    }
}

asio::awaitable<void> QUICMediaConnection::completeAudioConfiguration(
    olvista::QUICAudioConfiguration configuration) {
    co_await awaitDeliveryTask(QUICStreamKind::audio);
    co_await ensureStarted();
    // The old audio lane is retired before the handler sees the new configuration.
    if (auto lane = audioDatagrams_) {
        co_await lane->retire();
        co_await ensureCanSend();
    }
    {
        auto onAudioConfiguration = handlers_->onAudioConfiguration;
        co_await onAudioConfiguration(configuration);
    }
    co_await ensureCanSend();
    if (auto lane = audioDatagrams_) {
        co_await lane->activate(configuration);
        co_await ensureCanSend();
    }
    // For example, if epoch 5 was already retired and configuration 5 arrives, the lane is
    // activated and then retired again, yet the configuration is still acknowledged.
    if (!audioStreamingIsEnabled_ || retiredAudioEpoch_ >= configuration.epoch()) {
        // Applied, but an epoch that is already over receives nothing.
        if (auto lane = audioDatagrams_) {
            co_await lane->retire();
        }
        co_await ensureCanSend();
    }
    // The timeline is replaced even for a retired epoch.
    audioTimelineReceiver_.emplace(configuration, configuration_.generation);
    if (!audioReceiver_) {
        fail(Code::invalidConfiguration);
    }
    const auto epoch = audioReceiver_->completeApplication(configuration.epoch(), configuration_.generation);
    {
        auto awaited = configuration_.sendControl(
            QUICControlMessage{QUICControlMessage::AudioConfigurationAcknowledgment{epoch}});
        co_await std::move(awaited);
    }
    co_await ensureCanSend();
}

// ---------------------------------------------------------------------------------------------
// Delivering frames

bool QUICMediaConnection::receiverAcceptsAudio(std::uint64_t epoch) const noexcept {
    // Every condition must hold. For example, epoch 6 with 5 retired passes the retirement check,
    // and the receiver then decides.
    const auto& receiver = audioReceiver_;
    return audioStreamingIsEnabled_ && retiredAudioEpoch_ < epoch && receiver &&
           receiver->activeConfiguration() && receiver->acceptsFrame(epoch, configuration_.generation);
}

asio::awaitable<void> QUICMediaConnection::deliverReliableRecord(olvista::QUICReliableRecord record,
                                                                 QUICStreamKind kind) {
    co_await ensureStarted();
    // Frames of an epoch that is not accepted are dropped without error.
    const auto epoch = record.header().configurationEpoch();
    if (kind == QUICStreamKind::video) {
        if (!configuration_.videoReceiver.acceptsFrame(epoch, QUICMediaSurface::display,
                                                       configuration_.generation)) {
            co_return;
        }
        co_await deliverVideoFrame(olvista::QUICVideoPacketCodec::decode(record.payload()));
    } else {
        if (!receiverAcceptsAudio(epoch)) {
            co_return;
        }
        co_await deliverAudioRecord(record.payload(), epoch);
    }
    co_await ensureCanSend();
}

// A display frame of the applied epoch, from a stream or from the datagram lane: the first one
// after a configuration must be a keyframe.
asio::awaitable<void> QUICMediaConnection::deliverVideoFrame(olvista::VideoFramePayload frame) {
    // fail throws, so the flag stays set and the next frame must also be a keyframe.
    if (receiverNeedsVideoKeyframe_ && !frame.isKeyframe) {
        fail(Code::invalidFrame);
    }
    receiverNeedsVideoKeyframe_ = false;
    auto body = [](decltype(handlers_->onVideo) onVideo,
                   olvista::VideoFramePayload frame) -> asio::awaitable<void> {
        co_await onVideo(std::move(frame));
    }(handlers_->onVideo, std::move(frame));
    co_await runDelivery(QUICStreamKind::video, platform::Task<void>::start(executor_, std::move(body)),
                         DeliveryWait::untilEnd);
}

asio::awaitable<void> QUICMediaConnection::deliverAudioRecord(std::span<const std::uint8_t> payload,
                                                              std::uint64_t epoch) {
    const auto generation = configuration_.generation;
    // Dereferenced without a check; the only caller passes receiverAcceptsAudio first, which
    // requires an active configuration.
    const auto active = *audioReceiver_->activeConfiguration();
    auto packet = olvista::QUICAudioPacketCodec::decode(payload, active, epoch);
    if (audioTimelineReceiver_) {
        audioTimelineReceiver_->receive(packet, active.epoch(), generation);
    }
    auto frame = packet.audioFrame(active);
    if (!frame) {
        // Declared silence reaches the player as silent samples.
        const auto& span = packet.span();
        // The silence is a zero-filled buffer of sampleCount times four bytes; for example, 960
        // samples give 3840 bytes.
        frame = olvista::AudioFramePayload{
            span.presentationTimestamp,
            span.sequenceNumber,
            active.sampleRate(),
            active.channelCount(),
            span.sampleCount,
            std::vector<std::uint8_t>(static_cast<std::size_t>(span.sampleCount) * 4)};
    }
    auto body = [](decltype(handlers_->onAudio) onAudio,
                   olvista::AudioFramePayload frame) -> asio::awaitable<void> {
        co_await onAudio(std::move(frame));
    }(handlers_->onAudio, std::move(*frame));
    co_await runDelivery(QUICStreamKind::audio, platform::Task<void>::start(executor_, std::move(body)),
                         DeliveryWait::untilEnd);
}

// The handler's task is listed as its kind's delivery while it runs, so that a new configuration
// of that kind waits for it and close cancels it.
asio::awaitable<void> QUICMediaConnection::runDelivery(QUICStreamKind kind, platform::Task<void> task,
                                                       DeliveryWait wait) {
    const auto key = keyOf(kind);
    // insert_or_assign replaces any earlier entry of the same kind.
    deliveryTasks_.insert_or_assign(key, task);
    std::exception_ptr failure;
    try {
        // untilEnd first waits for the handler to end and then awaits result() for its outcome;
        // the other mode forwards the caller's cancellation to the task.
        if (wait == DeliveryWait::untilEnd) {
            auto awaited = awaitTaskQuietly(task);
            co_await std::move(awaited);
            co_await task.result();
        } else {
            auto awaited = awaitTaskForwardingCancellation(task);
            co_await std::move(awaited);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The entry is removed on success and on failure alike, before any rethrow.
    removeDeliveryTask(key);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void QUICMediaConnection::removeDeliveryTask(std::uint8_t kind) {
    deliveryTasks_.erase(kind);
}

asio::awaitable<bool> QUICMediaConnection::deliverDatagramVideoBody(olvista::VideoFramePayload frame,
                                                                    std::uint64_t epoch) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureStarted();
    const auto generation = configuration_.generation;
    if (!configuration_.videoReceiver.acceptsFrame(epoch, QUICMediaSurface::display, generation)) {
        co_return false;
    }
    co_await deliverVideoFrame(std::move(frame));
    co_await ensureCanSend();
    // The check is repeated so the caller learns whether a new configuration took over while the
    // handler ran.
    co_return configuration_.videoReceiver.acceptsFrame(epoch, QUICMediaSurface::display, generation);
}

asio::awaitable<void> QUICMediaConnection::deliverDatagramAudioBody(olvista::QUICAudioDatagramOutput output,
                                                                    std::uint64_t epoch) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureStarted();
    if (!receiverAcceptsAudio(epoch)) {
        co_return;
    }
    // The handlers and the streaming revision are captured as they are now, so playAudioOutput can
    // notice a restart.
    auto body = [](std::shared_ptr<QUICMediaConnection> self, olvista::QUICAudioDatagramOutput output,
                   Handlers handlers, std::uint64_t revision, std::uint64_t epoch) -> asio::awaitable<void> {
        co_await self->playAudioOutput(std::move(output), std::move(handlers), revision, epoch);
    }(self, std::move(output), *handlers_, audioStreamingRevision_, epoch);
    // Unlike the other handlers, which run to the end, the player is cancelled with its caller.
    co_await runDelivery(QUICStreamKind::audio, platform::Task<void>::start(executor_, std::move(body)),
                         DeliveryWait::forwardingCancellation);
    co_await ensureCanSend();
}

asio::awaitable<void> QUICMediaConnection::playAudioOutput(olvista::QUICAudioDatagramOutput output,
                                                           Handlers handlers, std::uint64_t revision,
                                                           std::uint64_t epoch) {
    if (output.resetsPlayback) {
        co_await handlers.onAudioPlaybackReset();
        co_await ensureCanSend();
        // For example, revision 3 is captured; if streaming restarts during the reset, the
        // revision becomes 4 and nothing is played.
        if (!audioStreamingIsEnabled_ || audioStreamingRevision_ != revision || retiredAudioEpoch_ >= epoch) {
            co_return;  // switched off, restarted or retired while playback was reset
        }
    }
    // A cancellation that arrived during the reset stops the frame before it reaches the player.
    co_await throwIfCurrentTaskCancelled();
    co_await handlers.onAudio(std::move(output.frame));
}

}  // namespace kestrand
