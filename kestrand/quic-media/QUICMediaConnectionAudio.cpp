/*
 * Handles the host's audio: on/off changes and outbound frames, tied together by a revision
 * counter. A state change moves audioStreamingRevision_ and sets requiresAudioConfiguration_. A
 * single state task then tells the peer the newest state, and sendAudio returns false while that
 * task runs. Each frame runs as the one audio send task and carries the revision it started under.
 * After every await it gives up with false if the revision has moved. completeAudioAcknowledgment
 * activates the lane, commits the sender and wakes the frame waiting in
 * waitForAudioAcknowledgment.
 */
#include <algorithm>
#include <limits>

#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-media/QUICAudioPacketCodec.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // as in QUICMediaConnection.cpp

// The host's audio: streaming switched on and off (the client is told, and each change starts a new
// epoch), and the road of an audio frame: a new epoch through the audio configuration barrier when
// the timeline breaks, declared silence for short gaps, then the packet as datagrams through the
// audio lane or as a record on the reliable audio stream.

namespace kestrand {

using olvista::QUICControlMessage;
using olvista::QUICStreamKind;
using olvista::QUICStreamOpener;

asio::awaitable<void> QUICMediaConnection::setAudioStreaming(bool enabled,
                                                             std::optional<std::uint64_t> sourceGeneration) {
    auto body = setAudioStreamingBody(enabled, sourceGeneration);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<bool> QUICMediaConnection::sendAudio(olvista::AudioFramePayload frame, bool isSilence,
                                                     std::optional<std::uint64_t> sourceGeneration) {
    auto body = sendAudioBody(std::move(frame), isSilence, sourceGeneration);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> QUICMediaConnection::receiveSystemAudioState(
    bool enabled, std::optional<std::uint64_t> sourceGeneration) {
    auto body = receiveSystemAudioStateBody(enabled, sourceGeneration);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

// Worked at 48000 Hz: a frame 10 ms late gives (10,000,000 × 48000 + 500,000,000) / 10^9 = 480
// samples, so a gap of 480. The cap is 4,800,000,000,000 / 48000 + 1,000,000 ns = 101 ms; later
// than that, the frame starts a new epoch. Early frames are never filled: within the tolerance
// they continue, beyond it they break the timeline.
QUICMediaConnection::AudioContinuity QUICMediaConnection::audioContinuity(std::uint64_t expected,
                                                                          std::uint64_t timestamp,
                                                                          std::uint32_t sampleRate) {
    using Kind = AudioContinuity::Kind;
    if (sampleRate == 0) {
        return {Kind::discontinuity, 0};
    }
    if (timestamp < expected) {
        return {expected - timestamp > audioTimestampToleranceNanoseconds ? Kind::discontinuity
                                                                          : Kind::continuous,
                0};
    }
    const auto late = timestamp - expected;
    if (late <= audioTimestampToleranceNanoseconds) {
        return {Kind::continuous, 0};
    }
    // 4.8e12 / sampleRate is the duration in nanoseconds of 4,800 samples; this rejects long gaps
    // before the multiplication below.
    if (late > 4'800'000'000'000ULL / sampleRate + audioTimestampToleranceNanoseconds) {
        return {Kind::discontinuity, 0};
    }
    // late is at most about 101 ms here, so the product stays far below the 64-bit range.
    const auto samples = (late * sampleRate + 500'000'000ULL) / 1'000'000'000ULL;
    // Reachable only at rates under 500 Hz, where a lateness just past the tolerance rounds to no
    // sample.
    if (samples == 0) {
        return {Kind::continuous, 0};
    }
    // Because of the added tolerance, values just under the cap round to more than 4,800 samples
    // (up to about 4,848 at 48000 Hz); those also break the timeline.
    if (samples > maximumAudioSilenceFillSampleCount) {
        return {Kind::discontinuity, 0};
    }
    return {Kind::gap, static_cast<std::uint32_t>(samples)};
}

std::optional<std::uint64_t> QUICMediaConnection::audioTimestampAfter(std::uint64_t timestamp,
                                                                      std::uint32_t frameCount,
                                                                      std::uint32_t sampleRate) {
    if (sampleRate == 0) {
        return std::nullopt;
    }
    // Truncates: 480 frames at 48000 Hz give exactly 10,000,000 ns, and 1 frame at 44100 Hz gives
    // 22,675 ns. The product fits in 64 bits for any 32-bit frame count.
    const auto duration = static_cast<std::uint64_t>(frameCount) * 1'000'000'000ULL / sampleRate;
    // None instead of a wrapped value, so the next frame finds no expected timestamp and starts a
    // new epoch.
    if (timestamp > std::numeric_limits<std::uint64_t>::max() - duration) {
        return std::nullopt;
    }
    return timestamp + duration;
}

void QUICMediaConnection::advanceAudioRevision() {
    // Refuses to wrap, since audioMayContinue compares revisions for equality and a wrapped one
    // could match a revision held by an older send.
    if (audioStreamingRevision_ == std::numeric_limits<std::uint64_t>::max()) {
        fail(Code::invalidConfiguration);
    }
    ++audioStreamingRevision_;
    // Any revision change forces the next frame through a new configuration epoch.
    requiresAudioConfiguration_ = true;
}

void QUICMediaConnection::retireReceivedAudioEpochs() {
    if (const auto& receiver = audioReceiver_) {
        if (const auto& active = receiver->activeConfiguration()) {
            // Only ever raises the retired epoch, so received records of the active and pending
            // epochs are skipped from now on.
            retiredAudioEpoch_ = std::max(retiredAudioEpoch_, active->epoch());
        }
        if (const auto& pending = receiver->pendingConfiguration()) {
            retiredAudioEpoch_ = std::max(retiredAudioEpoch_, pending->epoch());
        }
    }
}

void QUICMediaConnection::updateAudioStreamingState(bool enabled,
                                                    std::optional<std::uint64_t> sourceGeneration) {
    // Throws before touching any state when the connection cannot send or has no handlers.
    ensureCanSendNow();
    requireHandlers();
    const auto current = currentAudioSourceGeneration_;
    // A request from an older source generation is ignored outright; one without a generation is
    // always applied.
    if (sourceGeneration && current && *sourceGeneration < *current) {
        return;
    }
    // Repeating the current state under the same or no generation keeps the revision, so a send in
    // flight continues. Switching state or adopting a new generation moves it.
    const bool unchanged =
        enabled == audioStreamingIsEnabled_ && (!sourceGeneration || sourceGeneration == current);
    if (!unchanged) {
        advanceAudioRevision();
        if (sourceGeneration) {
            currentAudioSourceGeneration_ = sourceGeneration;
        }
    }
    audioStreamingIsEnabled_ = enabled;
    // Disabling retires the received epochs whether or not the revision moved.
    if (!enabled) {
        retireReceivedAudioEpochs();
    }
}

asio::awaitable<void> QUICMediaConnection::setAudioStreamingBody(
    bool enabled, std::optional<std::uint64_t> sourceGeneration) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureHostMaySend();
    if (!configuration_.audioSender) {
        co_return;
    }
    const auto current = currentAudioSourceGeneration_;
    // Stricter than updateAudioStreamingState: once a generation is known, a request without one
    // is dropped too.
    if ((!sourceGeneration && current) || (sourceGeneration && current && *sourceGeneration < *current)) {
        co_return;  // from an older source
    }
    const bool changesGeneration = sourceGeneration && sourceGeneration != current;
    const auto revision = audioStreamingRevision_;
    updateAudioStreamingState(enabled, sourceGeneration);
    if (audioStreamingRevision_ == revision) {
        // Every accepted request starts a new epoch, even one that changes nothing.
        advanceAudioRevision();
    }
    // Stop requests accumulate until the state task takes them, so an off followed by an on before
    // the task runs still counts as a stop.
    pendingAudioStop_ = pendingAudioStop_ || !enabled || changesGeneration;
    // Only the newest on/off value is kept; intermediate values are never told to the peer.
    pendingAudioStreaming_ = enabled;
    if (audioStateTaskRuns()) {
        co_return;  // the running task tells the peer the newest state
    }
    // The wrapper clears the active flag whether applyPendingAudioState returns or throws, so a
    // failed task does not leave sendAudio refusing frames.
    auto body = [](std::shared_ptr<QUICMediaConnection> self) -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
            co_await self->applyPendingAudioState();
        } catch (...) {
            failure = std::current_exception();
        }
        self->audioStateTaskIsActive_ = false;
        if (failure) {
            std::rethrow_exception(failure);
        }
    }(self);
    audioStateTaskIsActive_ = true;
    auto task = platform::Task<void>::start(executor_, std::move(body));
    // The task may already have cleared the flag before start returns; a task that has finished is
    // then not kept in audioStateTask_.
    if (audioStateTaskIsActive_) {
        audioStateTask_ = task;
    }
    auto awaiting = awaitTaskOutcome(std::move(task));
    const auto outcome = co_await std::move(awaiting);
    // Only the caller that started the task sees its failure; callers that arrived while it ran
    // returned early above.
    if (outcome.failure) {
        audioStateTask_.reset();
        auto awaited = escalate(outcome.failure);
        co_await std::move(awaited);
    }
}

asio::awaitable<void> QUICMediaConnection::applyPendingAudioState() {
    auto stateChanged = [](bool enabled) {
        return QUICControlMessage{
            olvista::ControlMessage::make<olvista::ControlMessage::Kind::systemAudioStateChanged>(enabled)};
    };
    for (;;) {
        if (!pendingAudioStreaming_) {
            audioStateTaskIsActive_ = false;
            audioStateTask_.reset();
            co_return;
        }
        // Takes the state and the stop flag in one step, so a request arriving during the sends
        // below sets a fresh pending pair for the next pass.
        const bool enabled = *std::exchange(pendingAudioStreaming_, std::nullopt);
        const bool stop = std::exchange(pendingAudioStop_, false);
        if (auto lane = audioDatagrams_) {
            co_await lane->retire();  // datagrams of the old epoch stop here
        }
        co_await ensureCanSend();
        // A stop that ends enabled goes out as off then on, so the client sees the restart even
        // when the final state equals the one it had.
        if (stop && enabled) {
            {
                auto awaited = configuration_.sendControl(stateChanged(false));
                co_await std::move(awaited);
            }
            co_await ensureCanSend();
            auto awaited = configuration_.sendControl(stateChanged(true));
            co_await std::move(awaited);
        } else {
            auto awaited = configuration_.sendControl(stateChanged(enabled));
            co_await std::move(awaited);
        }
        // Checked after each send because the connection may have failed or closed during it; the
        // loop then looks for newer requests.
        co_await ensureCanSend();
    }
}

asio::awaitable<bool> QUICMediaConnection::sendAudioBody(olvista::AudioFramePayload frame, bool isSilence,
                                                         std::optional<std::uint64_t> sourceGeneration) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureHostMaySend();
    // Returns false without error when the frame is not sent: there is no audio sender, audio is
    // off, its state is still being told, or the frame's source generation differs from the
    // current one. A missing generation matches only while none is set.
    if (!configuration_.audioSender || !audioStreamingIsEnabled_ || audioStateTaskRuns() ||
        sourceGeneration != currentAudioSourceGeneration_) {
        co_return false;
    }
    // One audio send at a time; a second caller while one is in flight is an error, not a drop.
    if (sendTasks_.contains(keyOf(QUICStreamKind::audio))) {
        fail(Code::concurrentSend);
    }
    auto body = [](std::shared_ptr<QUICMediaConnection> self, olvista::AudioFramePayload frame,
                   bool isSilence, std::uint64_t revision) -> asio::awaitable<bool> {
        co_return co_await self->sendAudioFrame(std::move(frame), isSilence, revision);
    }(self, std::move(frame), isSilence, audioStreamingRevision_);
    auto task = platform::Task<bool>::start(executor_, std::move(body));
    sendTasks_.insert_or_assign(keyOf(QUICStreamKind::audio), task);
    auto awaiting = awaitSendTask(task, QUICStreamKind::audio);
    co_return co_await std::move(awaiting);
}

asio::awaitable<bool> QUICMediaConnection::sendAudioFrame(olvista::AudioFramePayload frame, bool isSilence,
                                                          std::uint64_t revision) {
    using Kind = AudioContinuity::Kind;
    if (!audioMayContinue(revision)) {
        co_return false;
    }
    // Accepts only stereo at the required rate with 4 bytes of encoded data per frame. The largest
    // sequence number is refused.
    if (frame.sampleRate != olvista::AudioFramePayload::requiredSampleRate || frame.channelCount != 2 ||
        frame.frameCount < 1 || frame.frameCount > olvista::AudioFramePayload::maximumFrameCount ||
        frame.encodedData.size() != static_cast<std::size_t>(frame.frameCount) * 4 ||
        frame.sequenceNumber == std::numeric_limits<std::uint64_t>::max()) {
        fail(Code::invalidFrame);
    }
    const auto timestamp = frame.presentationTimestamp;
    AudioContinuity continuity;
    // Without an expected timestamp the continuity stays continuous, but newEpoch below is set in
    // that case anyway.
    if (expectedAudioSourceTimestamp_) {
        continuity = audioContinuity(*expectedAudioSourceTimestamp_, timestamp, frame.sampleRate);
    }
    const bool newEpoch = requiresAudioConfiguration_ || !audioTimelineSender_ ||
                          !expectedAudioSourceTimestamp_ || continuity.kind == Kind::discontinuity;
    const auto generation = configuration_.generation;
    if (newEpoch) {
        if (!configuration_.audioSender) {
            fail(Code::invalidConfiguration);
        }
        const auto proposal =
            configuration_.audioSender->propose(frame.sampleRate, frame.channelCount, timestamp, generation);
        // The timeline is replaced before the proposal goes out, so the silence and frames that
        // follow use the new epoch.
        audioTimelineSender_.emplace(proposal, generation);
        {
            auto awaited = configuration_.sendControl(QUICControlMessage{proposal});
            co_await std::move(awaited);
        }
        co_await ensureCanSend();
        co_await waitForAudioAcknowledgment(proposal.epoch());
        co_await ensureCanSend();
        if (!audioMayContinue(revision)) {
            co_return false;
        }
        // The acknowledgment must have made the proposed epoch acceptable for this generation;
        // anything else fails the connection.
        if (!audioTimelineSender_ || !configuration_.audioSender ||
            !configuration_.audioSender->acceptsFrame(audioTimelineSender_->configuration().epoch(),
                                                      generation)) {
            fail(Code::invalidConfiguration);
        }
        // The new epoch is proposed at this frame's own timestamp, so no silence is owed.
        continuity = {};
    } else {
        if (!audioMayContinue(revision)) {
            co_return false;
        }
        if (!audioTimelineSender_ || !configuration_.audioSender) {
            fail(Code::invalidConfiguration);
        }
        // Fills the gap in packets of at most maximumFrameCount samples. Each packet works on a
        // copy of the timeline, which sendAudioPacket stores back before the next piece.
        auto remaining = continuity.kind == Kind::gap ? continuity.silenceSampleCount : 0u;
        while (remaining > 0) {
            if (!configuration_.audioSender->acceptsFrame(audioTimelineSender_->configuration().epoch(),
                                                          generation)) {
                fail(Code::invalidConfiguration);
            }
            const auto count = std::min(remaining, olvista::AudioFramePayload::maximumFrameCount);
            auto timeline = *audioTimelineSender_;
            auto span = timeline.makeSpan(count, true, generation);
            // Silence packets pass no next timestamp and leave requiresAudioConfiguration_
            // untouched; the revision check that follows decides whether to go on.
            co_await sendAudioPacket(olvista::QUICAudioPacket(span, {}), false, timeline, std::nullopt,
                                     revision);
            if (!audioMayContinue(revision)) {
                co_return false;
            }
            remaining -= count;
        }
        if (!audioTimelineSender_ || !configuration_.audioSender->acceptsFrame(
                                         audioTimelineSender_->configuration().epoch(), generation)) {
            fail(Code::invalidConfiguration);
        }
    }
    auto timeline = *audioTimelineSender_;
    auto span = timeline.makeSpan(frame.frameCount, isSilence, generation);
    auto packet = olvista::QUICAudioPacket(
        span, isSilence ? std::vector<std::uint8_t>{} : std::move(frame.encodedData));
    // Can be none when the timestamp would overflow; the next frame then starts a new epoch.
    const auto nextExpected = audioTimestampAfter(timestamp, frame.frameCount, frame.sampleRate);
    co_return co_await sendAudioPacket(std::move(packet), true, std::move(timeline), nextExpected, revision);
}

asio::awaitable<bool> QUICMediaConnection::sendAudioPacket(olvista::QUICAudioPacket packet,
                                                           bool isFramePacket,
                                                           olvista::QUICAudioTimelineSender timeline,
                                                           std::optional<std::uint64_t> nextExpected,
                                                           std::uint64_t revision) {
    const auto configuration = timeline.configuration();
    // On the datagram lane the timeline and, for a frame, the expected timestamp are committed
    // before the send; the lane's own result is returned.
    if (auto lane = audioDatagrams_) {
        audioTimelineSender_ = timeline;
        if (isFramePacket) {
            requiresAudioConfiguration_ = false;
            expectedAudioSourceTimestamp_ = nextExpected;
        }
        co_return co_await lane->send(std::move(packet), configuration);
    }
    auto bytes = olvista::QUICAudioPacketCodec::encode(packet, configuration, configuration.epoch());
    co_await sendReliableRecord(QUICStreamKind::audio, std::move(bytes), configuration.epoch());
    // On the reliable stream, silence commits its timeline once written. A frame commits only if
    // the revision held through the write; otherwise requiresAudioConfiguration_, already set by
    // the revision change, stays set and the frame reports false.
    if (!isFramePacket) {
        audioTimelineSender_ = std::move(timeline);
        co_return true;
    }
    if (!audioMayContinue(revision)) {
        co_return false;
    }
    requiresAudioConfiguration_ = false;
    audioTimelineSender_ = std::move(timeline);
    expectedAudioSourceTimestamp_ = nextExpected;
    co_return true;
}

asio::awaitable<void> QUICMediaConnection::waitForAudioAcknowledgment(std::uint64_t epoch) {
    co_await throwIfCurrentTaskCancelled();
    if (configuration_.audioSender &&
        configuration_.audioSender->acceptsFrame(epoch, configuration_.generation)) {
        co_return;  // the acknowledgment came before the wait
    }
    // Suspends on audioAcknowledgment_ until completeAudioAcknowledgment resumes it.
    co_await awaitAcknowledgment(&QUICMediaConnection::audioAcknowledgment_);
}

asio::awaitable<void> QUICMediaConnection::receiveSystemAudioStateBody(
    bool enabled, std::optional<std::uint64_t> sourceGeneration) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    updateAudioStreamingState(enabled, sourceGeneration);
    // Every role records the state; only the client also drops what it has received of the current
    // epochs.
    if (configuration_.localRole != QUICStreamOpener::client) {
        co_return;
    }
    // The sender starts a new epoch after every state change, so the current ones are over.
    retireReceivedAudioEpochs();
    if (auto lane = audioDatagrams_) {
        co_await lane->retire();
    }
    // Returns only after the audio delivery task has been awaited and the connection re-checked.
    co_await awaitDeliveryTask(QUICStreamKind::audio);
    co_await ensureCanSend();
}

asio::awaitable<void> QUICMediaConnection::completeAudioAcknowledgment(std::uint64_t epoch) {
    // Works on a copy, so the stored sender changes only after the lane is activated and the
    // connection is still open; a throw leaves it as it was.
    auto sender = *configuration_.audioSender;
    sender.receiveAcknowledgment(epoch, configuration_.generation);
    if (!sender.activeConfiguration()) {
        fail(Code::invalidConfiguration);
    }
    if (auto lane = audioDatagrams_) {
        co_await lane->activate(*sender.activeConfiguration());
    }
    co_await ensureCanSend();
    configuration_.audioSender = std::move(sender);
    // The slot is cleared before resuming, so each waiter is resumed once and a later
    // acknowledgment finds none.
    if (auto waiter = std::exchange(audioAcknowledgment_, nullptr)) {
        waiter->resume();
    }
}

}  // namespace kestrand
