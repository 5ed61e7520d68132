/*
 * Carries one surface's video as QUIC datagrams, in the host or the client role. On the host, a
 * frame is encoded, admitted by the sender-feedback tracker, cut into datagrams by the packetizer,
 * and reported as sent, receipted, expired or recovery events through onFeedback; onVideoReady
 * asks for a keyframe. On the client, datagrams feed the delivery tracker, rebuilt frames go to
 * onVideo, and receipts and keyframe requests queue for one control task. activate starts each
 * epoch and a deadline task expires frames, while close cancels the send, deadline and control
 * tasks before dropping the trackers.
 */
#include "kestrand/quic-media/QUICVideoDatagramConnection.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-media/QUICMediaConnectionError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-media/QUICDatagramPacketizer.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"
#include "olvista/quic-media/QUICVideoConfigurationBarrierError.hpp"
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"

namespace kestrand {

using Code = QUICMediaConnectionError::Code;
using olvista::QUICDatagramError;
using Reason = QUICVideoDatagramRecoveryReason;
using Event = QUICVideoDatagramFeedbackEvent;

namespace {

// Exact string match over the feature names; an empty list yields false.
bool contains(const std::vector<std::string>& features, std::string_view feature) {
    return std::find(features.begin(), features.end(), feature) != features.end();
}

// [[noreturn]] lets callers use fail as a branch with nothing after it.
[[noreturn]] void fail(Code code) {
    throw QUICMediaConnectionError(code);
}

}  // namespace

// The video buffer budget is the media buffer less the share held for audio datagrams, so the two
// together stay within the media limit.
olvista::QUICDatagramLimits QUICVideoDatagramConnection::defaultLimits() {
    return olvista::QUICDatagramLimits(
        olvista::QUICVideoPacketCodec::maximumPacketByteCount,
        olvista::QUICReliableStreamLimits::maximumMediaBufferedByteCount -
            olvista::QUICReliableStreamLimits::maximumAudioDatagramBufferedByteCount,
        8, 65'535, 131'070, 256, 150'000'000);
}

// A surface other than the display needs both pulled windows and video datagrams. A lease must be
// present exactly when the surface is not the display: comparing isDisplay with has_value rejects
// a display that has a lease and a window that lacks one.
std::shared_ptr<QUICVideoDatagramConnection> QUICVideoDatagramConnection::make(asio::any_io_executor executor,
                                                                               Configuration configuration) {
    const bool isDisplay = configuration.surfaceIdentifier == olvista::QUICMediaSurface::display;
    if (!isDisplay && (!contains(configuration.features, olvista::ProtocolFeature::pulledWindows) ||
                       !contains(configuration.features, olvista::ProtocolFeature::quicVideoDatagrams))) {
        throw olvista::QUICControlError::featureNotNegotiated(olvista::ProtocolFeature::pulledWindows);
    }
    if (isDisplay == configuration.surfaceLease.has_value()) {
        throw olvista::QUICVideoConfigurationBarrierError(
            olvista::QUICVideoConfigurationBarrierError::Code::surfaceRegistryRequired);
    }
    // The lease must name this session and this surface and still be current before a connection
    // is built over it.
    if (const auto& lease = configuration.surfaceLease) {
        if (lease->sessionIdentifier() != configuration.sessionIdentifier) {
            throw QUICDatagramError(QUICDatagramError::Code::wrongSession);
        }
        if (lease->surfaceIdentifier() != configuration.surfaceIdentifier) {
            throw QUICDatagramError(QUICDatagramError::Code::wrongSurface);
        }
        if (!lease->isCurrent()) {
            throw olvista::QUICReliableStreamError(olvista::QUICReliableStreamError::Code::staleGeneration);
        }
    }
    auto limits = configuration.limits ? *configuration.limits : defaultLimits();
    return std::shared_ptr<QUICVideoDatagramConnection>(
        new QUICVideoDatagramConnection(std::move(executor), std::move(configuration), limits));
}

// keyframeFlight_ is set up with the frame lifetime of the limits chosen in make.
QUICVideoDatagramConnection::QUICVideoDatagramConnection(asio::any_io_executor executor,
                                                         Configuration configuration,
                                                         olvista::QUICDatagramLimits limits)
    : executor_(std::move(executor)),
      configuration_(std::move(configuration)),
      limits_(limits),
      keyframeFlight_(limits.frameLifetimeNanoseconds()) {}

// The host's deadlines come from feedback_ and the client's from delivery_; before the first
// activate neither tracker exists, so there is no deadline.
std::optional<std::uint64_t> QUICVideoDatagramConnection::nextDeadlineNanoseconds() const {
    if (configuration_.localRole == olvista::QUICStreamOpener::host) {
        return feedback_ ? feedback_->nextDeadlineNanoseconds() : std::nullopt;
    }
    return delivery_ ? delivery_->nextDeadlineNanoseconds() : std::nullopt;
}

// Throws once closing has begun or when the session or lease is stale. With checkEpoch it also
// throws when the lease no longer accepts the active epoch; a zero configurationEpoch_ skips that
// test.
asio::awaitable<void> QUICVideoDatagramConnection::ensureCurrent(bool checkEpoch) {
    co_await closing_.ensureOpen();
    if (!configuration_.isCurrent()) {
        throw olvista::QUICReliableStreamError(olvista::QUICReliableStreamError::Code::staleGeneration);
    }
    const auto& lease = configuration_.surfaceLease;
    if (lease && !lease->isCurrent()) {
        throw olvista::QUICReliableStreamError(olvista::QUICReliableStreamError::Code::staleGeneration);
    }
    if (checkEpoch && configurationEpoch_ != 0 && lease && !lease->accepts(configurationEpoch_)) {
        throw QUICDatagramError(QUICDatagramError::Code::wrongConfigurationEpoch);
    }
}

// Epochs must rise strictly and may not be the maximum value, and activation is refused while a
// send runs or another activation is in progress. For example, with epoch 3 active, activate(3) or
// activate(2) fails with invalidConfiguration, while activate(5) goes ahead.
asio::awaitable<void> QUICVideoDatagramConnection::activateBody(std::uint64_t epoch) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCurrent(false);
    if (isActivating_ || isSending_ || sendTask_ || epoch == std::numeric_limits<std::uint64_t>::max() ||
        epoch <= configurationEpoch_) {
        fail(Code::invalidConfiguration);
    }
    const auto& lease = configuration_.surfaceLease;
    if (lease && !lease->accepts(epoch)) {
        throw QUICDatagramError(QUICDatagramError::Code::wrongConfigurationEpoch);
    }
    // While this flag is set, sends fail, and receipts, keyframe requests and datagrams are
    // ignored during the suspension below.
    isActivating_ = true;
    std::exception_ptr failure;
    try {
        // The deadline task serves the old epoch's tracker, so it is cancelled and awaited before
        // that tracker is replaced.
        if (deadlineTask_) {
            auto deadline = *deadlineTask_;
            deadlineTask_.reset();
            deadline.cancel();
            {
                auto awaited = awaitTaskQuietly(deadline);
                co_await std::move(awaited);
            }
        }
        // The wait may have outlasted the session or the lease, so both checks repeat before the
        // epoch is committed.
        co_await ensureCurrent(false);
        if (lease && !lease->accepts(epoch)) {
            throw QUICDatagramError(QUICDatagramError::Code::wrongConfigurationEpoch);
        }
        // Nothing carries over from the previous epoch: sequence numbers restart at 0, and queued
        // receipts and keyframe requests are discarded.
        configurationEpoch_ = epoch;
        nextFrameSequenceNumber_ = 0;
        lastReceiptedFrameSequenceNumber_.reset();
        pendingReceipt_.reset();
        pendingKeyframeReceipt_.reset();
        pendingKeyframeRequest_ = false;
        // The role decides which tracker is rebuilt for the new epoch.
        if (configuration_.localRole == olvista::QUICStreamOpener::host) {
            feedback_.emplace(configuration_.surfaceIdentifier, epoch, maximumOutstandingFrameCount,
                              feedbackLifetimeNanoseconds,
                              olvista::QUICVideoDatagramSenderFeedback::defaultStallThresholdNanoseconds);
        } else {
            delivery_.emplace(configuration_.sessionIdentifier, configuration_.surfaceIdentifier, epoch, 0,
                              limits_,
                              olvista::QUICVideoDatagramDelivery::defaultKeyframeRequestRetryNanoseconds);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared on the success path and the failure path alike, so a failed activation does not
    // block later sends or activations.
    isActivating_ = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// A second send while sendTask_ is set fails with concurrentSend. The frame runs as its own task
// so close can cancel it, and sendTask_ is cleared before the value or failure is passed on.
asio::awaitable<bool> QUICVideoDatagramConnection::sendBody(olvista::VideoFramePayload payload,
                                                            std::uint64_t epoch) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCurrent(true);
    if (sendTask_) {
        fail(Code::concurrentSend);
    }
    auto body = [](std::shared_ptr<QUICVideoDatagramConnection> self, olvista::VideoFramePayload payload,
                   std::uint64_t epoch) -> asio::awaitable<bool> {
        co_return co_await self->sendFrame(std::move(payload), epoch);
    }(self, std::move(payload), epoch);
    auto task = platform::Task<bool>::start(executor_, std::move(body));
    sendTask_ = task;
    auto awaiting = awaitTaskOutcome(std::move(task));
    const auto outcome = co_await std::move(awaiting);
    sendTask_.reset();
    if (outcome.failure) {
        std::rethrow_exception(outcome.failure);
    }
    co_return outcome.value;
}

asio::awaitable<bool> QUICVideoDatagramConnection::sendFrame(olvista::VideoFramePayload payload,
                                                             std::uint64_t epoch) {
    co_await ensureCurrent(true);
    // Only the host may send, and only for the active epoch, once a feedback tracker exists and no
    // activation is under way.
    if (configuration_.localRole != olvista::QUICStreamOpener::host || isActivating_ ||
        epoch != configurationEpoch_ || !feedback_) {
        fail(Code::invalidConfiguration);
    }
    if (isSending_) {
        fail(Code::concurrentSend);
    }
    // Refusing at the maximum keeps the post-increment below from wrapping to 0 and reusing a
    // sequence number.
    if (nextFrameSequenceNumber_ == std::numeric_limits<std::uint64_t>::max()) {
        fail(Code::invalidFrame);
    }
    // A refused frame is no error: the caller gets false, and the deadline is rescheduled because
    // the tracker may now hold an earlier one.
    if (!feedback_->admitsFrame(payload.isKeyframe, configuration_.clock.nowNanoseconds())) {
        scheduleDeadline();
        co_return false;
    }
    // Once set, isSending_ is cleared on every exit below. If encoding or recordSent throws, the
    // sequence number is already used up.
    isSending_ = true;
    const auto sequence = nextFrameSequenceNumber_++;
    std::vector<std::uint8_t> packet;
    std::uint64_t start = 0;
    bool gaveUpOutstanding = false;
    try {
        packet = olvista::QUICVideoPacketCodec::encode(payload);
        start = configuration_.clock.nowNanoseconds();
        // recordSent returns true when recording this frame made the tracker give up an
        // outstanding one; that is reported as a recovery before any datagram goes out.
        gaveUpOutstanding = feedback_->recordSent(sequence, payload.isKeyframe, start);
    } catch (...) {
        isSending_ = false;
        throw;
    }
    scheduleDeadline();
    std::exception_ptr failure;
    bool result = false;
    try {
        if (gaveUpOutstanding) {
            co_await configuration_.onFeedback(
                Event::recoveryRequested(Reason::senderOutstandingLimit, start));
        }
        result = co_await sendDatagrams(payload, epoch, sequence, start, std::move(packet));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The failure is rethrown inside a try only to test its type; any other error leaves
        // sizeChanged false and is rethrown unchanged.
        bool sizeChanged = false;
        try {
            std::rethrow_exception(failure);
        } catch (const QUICDatagramError& error) {
            sizeChanged = error.code == QUICDatagramError::Code::datagramTooLarge;
        } catch (...) {
        }
        if (!sizeChanged) {
            isSending_ = false;
            std::rethrow_exception(failure);
        }
        // The path no longer takes datagrams of this size: the frame is abandoned and the next
        // one must be a keyframe cut for the new size.
        std::exception_ptr reportFailure;
        // A failure while reporting the size change replaces the size error; either way isSending_
        // is cleared first.
        try {
            const auto now = configuration_.clock.nowNanoseconds();
            co_await configuration_.onFeedback(Event::recoveryRequested(Reason::datagramSizeChanged, now));
            co_await configuration_.onVideoReady();
        } catch (...) {
            reportFailure = std::current_exception();
        }
        isSending_ = false;
        if (reportFailure) {
            std::rethrow_exception(reportFailure);
        }
        co_return false;
    }
    isSending_ = false;
    co_return result;
}

asio::awaitable<bool> QUICVideoDatagramConnection::sendDatagrams(const olvista::VideoFramePayload& payload,
                                                                 std::uint64_t epoch, std::uint64_t sequence,
                                                                 std::uint64_t start,
                                                                 std::vector<std::uint8_t> packet) {
    // The size is read once per frame and used by both the packetizer and the codec, so every
    // datagram of a frame is cut for the same size.
    const auto datagramSize = co_await configuration_.transport.maximumDatagramByteCount();
    co_await ensureCurrent(true);
    olvista::QUICMediaMetadata metadata;
    metadata.kind = olvista::QUICMediaKind::video;
    metadata.sessionIdentifier = configuration_.sessionIdentifier;
    metadata.surfaceIdentifier = configuration_.surfaceIdentifier;
    metadata.configurationEpoch = epoch;
    metadata.frameSequenceNumber = sequence;
    metadata.presentationTimestamp = payload.presentationTimestamp;
    metadata.isKeyframe = payload.isKeyframe;
    olvista::QUICDatagramPacketizer packetizer(
        olvista::QUICMediaFrame{metadata, olvista::SharedBytes(std::move(packet))}, datagramSize, limits_);
    while (auto datagram = packetizer.next()) {
        // Currency is checked before each datagram, so a stale lease, a new epoch's lease or a
        // close stops a frame part-way through.
        co_await ensureCurrent(true);
        auto bytes = olvista::QUICDatagramCodec::encode(*datagram, datagramSize, limits_);
        co_await configuration_.transport.send(std::move(bytes));
    }
    co_await ensureCurrent(true);
    const auto done = configuration_.clock.nowNanoseconds();
    QUICVideoDatagramSentFrame frame;
    frame.configurationEpoch = epoch;
    frame.frameSequenceNumber = sequence;
    frame.encodedByteCount = static_cast<std::int64_t>(payload.encodedData.size());
    frame.isKeyframe = payload.isKeyframe;
    frame.sendStartedAtNanoseconds = start;
    // The completion time is clamped to be no earlier than the start, so a clock reading behind
    // start gives a duration of zero.
    frame.sendCompletedAtNanoseconds = std::max(done, start);
    const auto event = Event::sent(frame);
    // keyframeFlight_ sees the sent event before it goes to onFeedback.
    keyframeFlight_.observe(event, false);
    co_await configuration_.onFeedback(event);
    co_return true;
}

// Epochs above the active one are errors; older ones pass here and are ignored by the callers. For
// example, with epoch 5 active, a receipt for 6 throws and a receipt for 4 returns quietly.
void QUICVideoDatagramConnection::checkSurfaceAndEpoch(std::uint32_t surfaceIdentifier,
                                                       std::uint64_t epoch) const {
    if (surfaceIdentifier != configuration_.surfaceIdentifier) {
        throw QUICDatagramError(QUICDatagramError::Code::wrongSurface);
    }
    if (epoch > configurationEpoch_) {
        throw QUICDatagramError(QUICDatagramError::Code::wrongConfigurationEpoch);
    }
}

asio::awaitable<void> QUICVideoDatagramConnection::receiveReceiptBody(
    olvista::QUICVideoFrameReceipt receipt) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCurrent(true);
    if (configuration_.localRole != olvista::QUICStreamOpener::host || !feedback_) {
        fail(Code::unexpectedControl);
    }
    checkSurfaceAndEpoch(receipt.surfaceIdentifier(), receipt.configurationEpoch());
    if (isActivating_ || receipt.configurationEpoch() < configurationEpoch_) {
        co_return;
    }
    const auto now = configuration_.clock.nowNanoseconds();
    // The stall test runs against the tracker's state from before this receipt is recorded.
    const bool stall = feedback_->detectStall(now);
    const bool accepted = feedback_->receiveReceipt(receipt.surfaceIdentifier(), receipt.configurationEpoch(),
                                                    receipt.frameSequenceNumber(), now);
    // A receipt the tracker declines produces no event and no keyframe request.
    if (!accepted) {
        co_return;
    }
    const bool requiresKeyframe = feedback_->requiresKeyframe();
    const auto event = Event::receipted(receipt.configurationEpoch(), receipt.frameSequenceNumber(), now);
    keyframeFlight_.observe(event, stall);
    co_await configuration_.onFeedback(event);
    // A keyframe is asked for only when a stall was seen and the tracker needs one; currency is
    // checked again because onFeedback suspended.
    if (stall && requiresKeyframe) {
        co_await ensureCurrent(true);
        co_await configuration_.onVideoReady();
    }
}

asio::awaitable<void> QUICVideoDatagramConnection::receiveKeyframeRequestBody(
    olvista::QUICVideoKeyframeRequest request) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCurrent(true);
    // Unlike a receipt, a keyframe request needs no feedback tracker here; requestKeyframeRecovery
    // reaches only onFeedback, the clock and keyframeFlight_.
    if (configuration_.localRole != olvista::QUICStreamOpener::host) {
        fail(Code::unexpectedControl);
    }
    checkSurfaceAndEpoch(request.surfaceIdentifier(), request.configurationEpoch());
    if (isActivating_ || request.configurationEpoch() < configurationEpoch_) {
        co_return;
    }
    co_await requestKeyframeRecovery();
}

asio::awaitable<void> QUICVideoDatagramConnection::requestKeyframeRecovery() {
    const auto requestedAt = configuration_.clock.nowNanoseconds();
    // Reported before the hold test, so feedback sees every receiver request, including those that
    // do not lead to a new keyframe.
    co_await configuration_.onFeedback(Event::recoveryRequested(Reason::receiverRequest, requestedAt));
    co_await ensureCurrent(true);
    if (keyframeFlight_.holdForReceiverRequest(configuration_.clock.nowNanoseconds())) {
        co_return;  // a keyframe is already on its way
    }
    co_await configuration_.onVideoReady();
}

// At most one deadline task is kept, and none is started after closing has begun or when no
// tracker has a deadline.
void QUICVideoDatagramConnection::scheduleDeadline() {
    const auto next = nextDeadlineNanoseconds();
    if (!next || closing_.hasBegun()) {
        return;
    }
    if (deadlineTask_) {
        // A task asleep until a later deadline would hold back one that is due sooner (a refused
        // frame's recovery is due at once): it is replaced.
        if (!deadlineTaskSleepsUntil_ || *next >= *deadlineTaskSleepsUntil_) {
            return;
        }
        deadlineTask_->cancel();
        deadlineTask_.reset();
        deadlineTaskSleepsUntil_.reset();
    }
    // Each task gets a new identifier, so runDeadlines can tell whether it is still the current
    // task before it clears shared state.
    const auto identifier = ++deadlineTaskIdentifier_;
    auto body = [](std::shared_ptr<QUICVideoDatagramConnection> self,
                   std::uint64_t identifier) -> asio::awaitable<void> {
        co_await self->runDeadlines(identifier);
    }(shared_from_this(), identifier);
    auto task = platform::Task<void>::start(executor_, std::move(body));
    // If the task finished inside start, runDeadlines has already recorded its identifier as
    // ended, and storing its handle would keep a finished task in deadlineTask_.
    if (endedDeadlineTaskIdentifier_ != identifier) {  // else it ended as it started
        deadlineTask_ = std::move(task);
    }
}

// Loops while the tracker has a deadline: it sleeps until the deadline, then expires frames. The
// host reports expired frames and may ask for a keyframe, while the client queues a keyframe
// request for the control task.
asio::awaitable<void> QUICVideoDatagramConnection::runDeadlines(std::uint64_t identifier) {
    std::exception_ptr failure;
    try {
        for (;;) {
            const auto deadline = nextDeadlineNanoseconds();
            if (!deadline) {
                break;
            }
            const auto now = configuration_.clock.nowNanoseconds();
            if (now < *deadline) {
                // The wait is capped at the largest int64 value, so casting it to signed
                // nanoseconds never yields a negative duration.
                const auto wait = std::min<std::uint64_t>(
                    *deadline - now, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
                deadlineTaskSleepsUntil_ = *deadline;
                std::exception_ptr sleepFailure;
                try {
                    co_await configuration_.clock.sleep(
                        std::chrono::nanoseconds(static_cast<std::int64_t>(wait)));
                } catch (...) {
                    sleepFailure = std::current_exception();
                }
                // Only the current task clears the sleep mark, so a replaced task woken by its
                // cancellation leaves its successor's mark alone.
                if (deadlineTaskIdentifier_ == identifier) {
                    deadlineTaskSleepsUntil_.reset();
                }
                if (sleepFailure) {
                    std::rethrow_exception(sleepFailure);
                }
            }
            co_await ensureCurrent(true);
            const auto expiredAt = configuration_.clock.nowNanoseconds();
            if (feedback_) {
                const auto expiry = feedback_->expireFrames(expiredAt);
                if (!expiry.expiredFrameSequenceNumbers.empty()) {
                    co_await configuration_.onFeedback(
                        Event::recoveryRequested(Reason::senderExpiry, expiredAt));
                }
                if (expiry.requestsKeyframe) {
                    co_await configuration_.onVideoReady();
                }
            } else if (delivery_) {
                if (delivery_->expire(expiredAt).requestsKeyframe) {
                    pendingKeyframeRequest_ = true;
                    startControlTask();
                }
            }
            co_await ensureCurrent(true);
        }
    } catch (...) {
        // Cancellation, and errors raised after closing has begun, are dropped; anything else goes
        // to onFailure once the task state is cleared.
        failure = failureToReport(std::current_exception());
    }
    // A replaced task must not clear the handle or the state of the task that took its place.
    if (deadlineTaskIdentifier_ == identifier) {
        endedDeadlineTaskIdentifier_ = identifier;
        deadlineTask_.reset();
        deadlineTaskSleepsUntil_.reset();
    }
    if (failure) {
        {
            auto awaited = configuration_.onFailure(failure);
            co_await std::move(awaited);
        }
    }
}

std::exception_ptr QUICVideoDatagramConnection::failureToReport(std::exception_ptr error) const {
    if (closing_.hasBegun() || isCancellationError(error)) {
        return nullptr;
    }
    return error;
}

asio::awaitable<void> QUICVideoDatagramConnection::closeBody() {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    // Only the first caller to begin closing goes on; any other returns at once.
    const bool closesHere = co_await closing_.begin();
    if (!closesHere) {
        co_return;
    }
    // The handles are copied because each task clears its own member when it ends. Queued control
    // messages are dropped first, and all three tasks are cancelled before any is awaited, so they
    // wind down together.
    auto deadline = deadlineTask_;
    auto sending = sendTask_;
    auto control = controlTask_;
    pendingReceipt_.reset();
    pendingKeyframeReceipt_.reset();
    pendingKeyframeRequest_ = false;
    if (deadline) {
        deadline->cancel();
    }
    if (sending) {
        sending->cancel();
    }
    if (control) {
        control->cancel();
    }
    if (deadline) {
        {
            auto awaited = awaitTaskQuietly(*deadline);
            co_await std::move(awaited);
        }
    }
    if (sending) {
        {
            auto awaited = awaitTaskQuietly(*sending);
            co_await std::move(awaited);
        }
    }
    if (control) {
        auto awaited = awaitTaskQuietly(*control);
        co_await std::move(awaited);
    }
    // The trackers are dropped only after every task has ended, so no task can reach a reset
    // tracker.
    deadlineTask_.reset();
    sendTask_.reset();
    controlTask_.reset();
    feedback_.reset();
    delivery_.reset();
    closing_.finish();
}

// ---------------------------------------------------------------------------------------------
// Receiving side

asio::awaitable<void> QUICVideoDatagramConnection::receiveDatagramBody(std::vector<std::uint8_t> bytes) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCurrent(true);
    // Datagrams arriving on the host, before the first activation, or during an activation are
    // dropped without error.
    if (configuration_.localRole != olvista::QUICStreamOpener::client || !delivery_ || isActivating_) {
        co_return;  // nothing takes video here now
    }
    const auto datagram = olvista::QUICDatagramCodec::decode(bytes, limits_);
    const auto& metadata = datagram.metadata;
    // Datagrams of another kind, another surface or any other epoch are dropped; unlike receipts,
    // an older epoch is not an error here.
    if (metadata.kind != olvista::QUICMediaKind::video ||
        metadata.surfaceIdentifier != configuration_.surfaceIdentifier ||
        metadata.configurationEpoch != configurationEpoch_) {
        co_return;  // another lane's, or an epoch that is over
    }
    auto result = delivery_->accept(datagram, configuration_.clock.nowNanoseconds());
    co_await deliverFrames(std::move(result));
}

asio::awaitable<void> QUICVideoDatagramConnection::deliverFrames(
    olvista::QUICVideoDatagramDeliveryResult result) {
    // The epoch is captured so the loop can notice an activation that happens while onVideo is
    // awaited.
    const auto epoch = configurationEpoch_;
    if (result.requestsKeyframe) {
        pendingKeyframeRequest_ = true;
    }
    for (auto& frame : result.frames) {
        auto payload = olvista::QUICVideoPacketCodec::decode(frame.encodedData.span());
        const bool accepted = co_await configuration_.onVideo(std::move(payload), epoch);
        co_await ensureCurrent(true);
        if (configurationEpoch_ != epoch) {
            break;  // activated for a newer epoch meanwhile
        }
        // Only the latest accepted keyframe and the latest other accepted frame keep a receipt,
        // and a newer one overwrites one not yet sent. For example, if non-key frames 7, 8 and 9
        // are accepted before the control task runs, only 9's receipt is sent.
        if (accepted) {
            PendingReceipt receipt{olvista::QUICVideoFrameReceipt(configuration_.surfaceIdentifier, epoch,
                                                                  frame.metadata.frameSequenceNumber),
                                   configuration_.clock.nowNanoseconds()};
            (frame.metadata.isKeyframe ? pendingKeyframeReceipt_ : pendingReceipt_) = receipt;
        }
    }
    // Both run even when no frame was delivered, since the tracker may have asked for a keyframe
    // or set a new deadline.
    startControlTask();
    scheduleDeadline();
}

// Returns the keyframe receipt first, then the other receipt, then a keyframe request, removing
// each as it is returned so it goes out once. The display uses the session's requestKeyframe
// message, while other surfaces send a request that names the surface and the epoch.
std::optional<QUICVideoDatagramConnection::PendingControl> QUICVideoDatagramConnection::nextPendingControl() {
    for (auto* pending : {&pendingKeyframeReceipt_, &pendingReceipt_}) {
        if (auto receipt = std::exchange(*pending, std::nullopt)) {
            return PendingControl{olvista::QUICControlMessage{receipt->receipt},
                                  receipt->scheduledAtNanoseconds};
        }
    }
    if (std::exchange(pendingKeyframeRequest_, false)) {
        if (configuration_.surfaceIdentifier == olvista::QUICMediaSurface::display) {
            return PendingControl{
                olvista::QUICControlMessage{
                    olvista::ControlMessage::make<olvista::ControlMessage::Kind::requestKeyframe>()},
                std::nullopt};
        }
        return PendingControl{olvista::QUICControlMessage{olvista::QUICVideoKeyframeRequest(
                                  configuration_.surfaceIdentifier, configurationEpoch_)},
                              std::nullopt};
    }
    return std::nullopt;
}

// One drain task at a time; none starts once closing has begun or when nothing is queued.
void QUICVideoDatagramConnection::startControlTask() {
    if (controlTaskIsActive_ || closing_.hasBegun() ||
        (!pendingReceipt_ && !pendingKeyframeReceipt_ && !pendingKeyframeRequest_)) {
        return;
    }
    controlTaskIsActive_ = true;
    auto body = [](std::shared_ptr<QUICVideoDatagramConnection> self) -> asio::awaitable<void> {
        co_await self->drainControlMessages();
    }(shared_from_this());
    auto task = platform::Task<void>::start(executor_, std::move(body));
    // If drainControlMessages finished inside start, it has already cleared the flag, and keeping
    // the handle would hold a finished task.
    if (controlTaskIsActive_) {  // else it ended as it started
        controlTask_ = std::move(task);
    }
}

asio::awaitable<void> QUICVideoDatagramConnection::drainControlMessages() {
    std::exception_ptr failure;
    try {
        while (!closing_.hasBegun()) {
            // The queue is read again after each send, so entries added during a send go out in
            // the same run.
            auto next = nextPendingControl();
            if (!next) {
                break;
            }
            co_await ensureCurrent(true);
            co_await configuration_.sendControl(std::move(next->message));
        }
    } catch (...) {
        failure = failureToReport(std::current_exception());
    }
    // Cleared before onFailure is awaited, so an entry queued after a failure can start a new
    // task.
    controlTaskIsActive_ = false;
    controlTask_.reset();
    if (failure) {
        auto awaited = configuration_.onFailure(failure);
        co_await std::move(awaited);
    }
}

asio::awaitable<void> QUICVideoDatagramConnection::receiveDatagram(std::vector<std::uint8_t> bytes) {
    auto body = receiveDatagramBody(std::move(bytes));
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

// Public entry points: cancellation of the caller shows in the explicit checks and the waits it
// interrupts, so reports and closes still finish; the caller's own setting is restored after.

asio::awaitable<void> QUICVideoDatagramConnection::activate(std::uint64_t configurationEpoch) {
    auto body = activateBody(configurationEpoch);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<bool> QUICVideoDatagramConnection::send(olvista::VideoFramePayload payload,
                                                        std::uint64_t configurationEpoch) {
    auto body = sendBody(std::move(payload), configurationEpoch);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> QUICVideoDatagramConnection::receiveReceipt(olvista::QUICVideoFrameReceipt receipt) {
    auto body = receiveReceiptBody(receipt);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> QUICVideoDatagramConnection::receiveKeyframeRequest(
    olvista::QUICVideoKeyframeRequest request) {
    auto body = receiveKeyframeRequestBody(request);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> QUICVideoDatagramConnection::close() {
    auto body = closeBody();
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

}  // namespace kestrand
