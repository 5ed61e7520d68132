/*
 * Carries one session generation's video and audio between host and client, over reliable streams
 * or datagram lanes. The host proposes each configuration through `sendControl`, waits for its
 * acknowledgment and only then sends frames of that epoch. The client applies received
 * configurations in arrival order through chained application tasks, acknowledges them, and hands
 * frames to the installed handlers. Every body re-checks the connection after each await with
 * `ensureCanSend`. Failures escalate by reporting once through `onFailure` and then closing.
 * `close` runs its work once, in a task of its own, cancelling every task, stream, lane and
 * surface before closing the registry session.
 */
#include "kestrand/quic-media/QUICMediaConnection.hpp"

#include <algorithm>
#include <limits>

#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-media/QUICMediaConnectionError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/quic-media/QUICAudioPacketCodec.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICReliableRecordKind.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamDecoder.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "platform/async/FirstOf.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// the lane callbacks are inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {

using Code = QUICMediaConnectionError::Code;
using olvista::QUICControlMessage;
using olvista::QUICMediaSurface;
using olvista::QUICStreamKind;
using olvista::QUICStreamOpener;

namespace {

[[noreturn]] void fail(Code code) {
    throw QUICMediaConnectionError(code);
}

[[noreturn]] void failStale() {
    throw olvista::QUICReliableStreamError(olvista::QUICReliableStreamError::Code::staleGeneration);
}

// The stream kind's underlying value is the key of every per-kind map (send, receive, delivery and
// application tasks, streams).
std::uint8_t keyOf(QUICStreamKind kind) {
    return static_cast<std::uint8_t>(kind);
}

// Linear search with exact string equality; the feature lists are small.
bool contains(const std::vector<std::string>& features, std::string_view feature) {
    return std::find(features.begin(), features.end(), feature) != features.end();
}

}  // namespace

std::shared_ptr<QUICMediaConnection> QUICMediaConnection::make(asio::any_io_executor executor,
                                                               Configuration configuration) {
    const auto& registry = configuration.registry;
    // The registry must be authenticated and open, with no channels, pending operations or
    // history. A connection is made only over a registry that nothing has used yet.
    const bool registryIsFresh = registry.isAuthenticated() && !registry.isClosed() &&
                                 registry.channelCount() == 0 && registry.pendingOperationCount() == 0 &&
                                 registry.operationHistoryCount() == 0;
    const auto& identities = configuration.channelIdentities;
    // The channel identities must exist and agree with the registry on session and generation, and
    // with the configuration on the local role.
    const bool identitiesMatch = identities &&
                                 identities->sessionIdentifier() == registry.sessionIdentifier() &&
                                 identities->generation() == registry.generation() &&
                                 identities->localRole() == configuration.localRole;
    const bool usesDatagrams = configuration.usesVideoDatagrams || configuration.usesAudioDatagrams;
    const bool audioDatagramsWithoutCodec = configuration.usesAudioDatagrams && !configuration.audioSender;
    // Pulled windows are served over video datagrams, so negotiating that feature without them is
    // refused.
    const bool pulledWindowsWithoutDatagrams =
        contains(configuration.selectedFeatures, olvista::ProtocolFeature::pulledWindows) &&
        !configuration.usesVideoDatagrams;
    // Any single failed check, including a zero generation or a missing callback or surface epoch
    // registry, refuses the whole configuration with `invalidConfiguration`.
    if (!registryIsFresh || !identitiesMatch || (usesDatagrams && !configuration.datagramTransport) ||
        audioDatagramsWithoutCodec || pulledWindowsWithoutDatagrams || configuration.generation == 0 ||
        !configuration.isCurrent || !configuration.sendControl || !configuration.onFailure ||
        !configuration.openStream || !configuration.surfaceEpochRegistry) {
        fail(Code::invalidConfiguration);
    }
    // Built with `new` because the constructor is private; shared ownership is needed by every
    // `shared_from_this` in the bodies.
    return std::shared_ptr<QUICMediaConnection>(
        new QUICMediaConnection(std::move(executor), std::move(configuration)));
}

QUICMediaConnection::QUICMediaConnection(asio::any_io_executor executor, Configuration configuration)
    : executor_(std::move(executor)), configuration_(std::move(configuration)) {
    // An audio receiver exists only when an audio codec was negotiated. The client's audio paths
    // test `audioReceiver_` for exactly that.
    if (const auto& sender = configuration_.audioSender) {
        audioReceiver_.emplace(configuration_.generation, sender->selectedCodec());
    }
}

// ---------------------------------------------------------------------------------------------
// Preconditions and failure

void QUICMediaConnection::ensureCanSendNow() const {
    // The synchronous form, used where no await is possible. Closed or failed answers `closed`. A
    // session that is no longer current, unauthenticated or closed answers `staleGeneration`.
    if (isClosed_ || hasFailed_) {
        fail(Code::closed);
    }
    const auto& registry = configuration_.registry;
    if (!configuration_.isCurrent() || !registry.isAuthenticated() || registry.isClosed()) {
        failStale();
    }
}

asio::awaitable<void> QUICMediaConnection::ensureCanSend() {
    // Checked before the cancellation test, so a closed connection reports `closed` even to a
    // cancelled caller.
    if (isClosed_ || hasFailed_) {
        fail(Code::closed);
    }
    co_await throwIfCurrentTaskCancelled();
    // Repeated after the await, because the state may have changed while suspended.
    ensureCanSendNow();
}

void QUICMediaConnection::requireHandlers() const {
    // Handlers come only from `start`, so every operation that delivers to or asks the application
    // fails until `start` has run.
    if (!handlers_) {
        fail(Code::handlersNotInstalled);
    }
}

asio::awaitable<void> QUICMediaConnection::reportFailure(std::exception_ptr error) {
    // `onFailure` is called at most once, and never after close has begun.
    if (hasFailed_ || isClosed_) {
        co_return;
    }
    // Set before awaiting the callback, so failures arriving during it return at once. From here
    // on `ensureCanSend` also throws `closed`.
    hasFailed_ = true;
    {
        auto awaited = configuration_.onFailure(error);
        co_await std::move(awaited);
    }
}

asio::awaitable<void> QUICMediaConnection::escalate(std::exception_ptr error) {
    auto self = shared_from_this();
    // Keeps awaiting when cancelled, so a cancelled caller still reports and closes before the
    // original error is rethrown.
    co_await keepAwaitingWhenCancelled();
    {
        auto awaited = reportFailure(error);
        co_await std::move(awaited);
    }
    co_await close();
    std::rethrow_exception(error);
}

asio::awaitable<bool> QUICMediaConnection::awaitSendTask(platform::Task<bool> task, QUICStreamKind kind) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    std::exception_ptr failure;
    bool result = false;
    try {
        {
            auto awaited = awaitTaskForwardingCancellation(task);
            result = co_await std::move(awaited);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The slot is freed on every outcome, success or failure, so the next send of this kind can
    // start.
    sendTasks_.erase(keyOf(kind));
    if (failure) {
        {
            // A failed send takes the whole connection down; `escalate` always rethrows, so
            // `result` is returned only on success.
            auto awaited = escalate(failure);
            co_await std::move(awaited);
        }
    }
    co_return result;
}

// ---------------------------------------------------------------------------------------------
// Start

asio::awaitable<void> QUICMediaConnection::startBody(Handlers handlers) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    // `start` works once; a second call is refused even though its handlers are well formed.
    if (handlers_) {
        fail(Code::invalidConfiguration);
    }
    handlers_ = std::move(handlers);
    // A lane is made only when both the flag and a transport are present; `make` has already
    // refused the flag without a transport.
    if (configuration_.usesVideoDatagrams && configuration_.datagramTransport) {
        // The lane's callbacks hold a weak pointer because the connection owns the lane, and a
        // strong one would keep both alive forever.
        std::weak_ptr<QUICMediaConnection> weak = self;
        QUICVideoDatagramConnection::Configuration lane;
        lane.sessionIdentifier = configuration_.registry.sessionIdentifier();
        lane.surfaceIdentifier = QUICMediaSurface::display;
        lane.localRole = configuration_.localRole;
        lane.transport = *configuration_.datagramTransport;
        lane.clock = configuration_.clock;
        lane.limits = QUICVideoDatagramConnection::defaultLimits();
        lane.isCurrent = configuration_.isCurrent;
        lane.sendControl = configuration_.sendControl;
        // Answers false once the connection is gone, so the lane can tell the frame was not
        // delivered.
        lane.onVideo = [weak](olvista::VideoFramePayload frame,
                              std::uint64_t epoch) -> asio::awaitable<bool> {
            if (auto connection = weak.lock()) {
                co_return co_await connection->deliverDatagramVideo(std::move(frame), epoch);
            }
            co_return false;
        };
        lane.onVideoReady = [weak]() -> asio::awaitable<void> {
            if (auto connection = weak.lock()) {
                co_await connection->laneWantsKeyframe();
            }
        };
        // Lane failures are reported but do not close the connection from inside the lane's
        // callback.
        lane.onFailure = [weak](std::exception_ptr error) -> asio::awaitable<void> {
            if (auto connection = weak.lock()) {
                {
                    auto awaited = connection->reportFailure(error);
                    co_await std::move(awaited);
                }
            }
        };
        lane.onFeedback = [weak](QUICVideoDatagramFeedbackEvent event) -> asio::awaitable<void> {
            if (auto connection = weak.lock()) {
                co_await connection->forwardFeedback(std::move(event));
            }
        };
        videoDatagrams_ = QUICVideoDatagramConnection::make(executor_, std::move(lane));
    }
    // The audio lane is given no limits or playout delay, so it runs with
    // `QUICAudioDatagramConnection`'s defaults for both.
    if (configuration_.usesAudioDatagrams && configuration_.datagramTransport) {
        std::weak_ptr<QUICMediaConnection> weak = self;
        QUICAudioDatagramConnection::Configuration lane;
        lane.sessionIdentifier = configuration_.registry.sessionIdentifier();
        lane.localRole = configuration_.localRole;
        lane.transport = *configuration_.datagramTransport;
        lane.clock = configuration_.clock;
        lane.isCurrent = configuration_.isCurrent;
        lane.onAudio = [weak](olvista::QUICAudioDatagramOutput output,
                              std::uint64_t epoch) -> asio::awaitable<void> {
            if (auto connection = weak.lock()) {
                co_await connection->deliverDatagramAudio(std::move(output), epoch);
            }
        };
        lane.onFailure = [weak](std::exception_ptr error) -> asio::awaitable<void> {
            if (auto connection = weak.lock()) {
                auto awaited = connection->reportFailure(error);
                co_await std::move(awaited);
            }
        };
        audioDatagrams_ = QUICAudioDatagramConnection::make(executor_, std::move(lane));
    }
    // A final check after building the lanes; handlers stay installed even if it throws.
    co_await ensureCanSend();
}

asio::awaitable<void> QUICMediaConnection::laneWantsKeyframe() {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    if (isClosed_ || hasFailed_ || !configuration_.isCurrent()) {
        co_return;
    }
    // Recorded even while configuring, so the next frame accepted after configuration must be a
    // keyframe.
    needsVideoKeyframe_ = true;
    // While a configuration runs, `configurePendingVideo` calls `onVideoReady` itself when it
    // finishes, so the source is not asked twice.
    if (!isConfiguringVideo_ && handlers_) {
        // The handler is copied before awaiting, so a close that resets `handlers_` meanwhile does
        // not destroy the function being run.
        auto onVideoReady = handlers_->onVideoReady;
        co_await onVideoReady();
    }
}

asio::awaitable<void> QUICMediaConnection::forwardFeedback(QUICVideoDatagramFeedbackEvent event) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    // Feedback that arrives after close, failure or staleness, or before `start`, is dropped
    // without error.
    if (isClosed_ || hasFailed_ || !configuration_.isCurrent() || !handlers_) {
        co_return;
    }
    auto onVideoFeedback = handlers_->onVideoFeedback;
    co_await onVideoFeedback(std::move(event));
}

// ---------------------------------------------------------------------------------------------
// Video configuration

asio::awaitable<void> QUICMediaConnection::configureVideoBody(
    olvista::control_message::StreamConfig configuration, std::optional<std::uint64_t> sourceGeneration) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    requireHandlers();
    // Only the host proposes video configurations.
    if (configuration_.localRole != QUICStreamOpener::host) {
        fail(Code::unexpectedControl);
    }
    // Source generations only move forward. With a current generation of 5, a call with 4 is
    // ignored and a call with 6 becomes current. Once any generation has been seen, a call without
    // one is ignored.
    if (sourceGeneration) {
        if (currentVideoSourceGeneration_ && *sourceGeneration < *currentVideoSourceGeneration_) {
            co_return;
        }
        currentVideoSourceGeneration_ = sourceGeneration;
    } else if (currentVideoSourceGeneration_) {
        co_return;
    }
    // The newest configuration overwrites any pending one that has not been sent yet, so only the
    // latest is proposed.
    pendingVideoConfiguration_ = std::move(configuration);
    // From here until the configuration task ends, `sendVideoBody` drops every frame.
    isConfiguringVideo_ = true;
    if (videoConfigurationTask_) {
        co_return;  // the running task takes the newest configuration
    }
    auto body = [](std::shared_ptr<QUICMediaConnection> self) -> asio::awaitable<void> {
        co_await self->configurePendingVideo();
    }(self);
    // The configuration runs as its own task so that it can outlive this caller's bounded wait.
    auto task = platform::Task<void>::start(executor_, std::move(body));
    videoConfigurationTask_ = task;

    // The caller waits a bounded time: a client that never acknowledges must not hold up the
    // source's configuration call. Frames stay dropped until the acknowledgment arrives.
    std::exception_ptr failure;
    bool stoppedWaiting = false;
    try {
        auto outcome = co_await platform::firstOf(
            task.result(), configuration_.clock.sleep(configuration_.configurationCallerWait));
        // Index 1 is the sleep, meaning the caller stopped waiting while the configuration task
        // still runs.
        stoppedWaiting = outcome.index() == 1;
    } catch (...) {
        failure = std::current_exception();
    }
    // Only a cancelled caller whose task still runs cancels that task. If the task itself ended in
    // cancellation, that failure escalates below like any other.
    if (failure && isCancellationError(failure) && !task.isFinished()) {
        // A cancelled caller cancels its configuration.
        task.cancel();
        failure = nullptr;
        try {
            {
                auto awaited = awaitTaskForwardingCancellation(task);
                co_await std::move(awaited);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // After a timeout, a watch task takes over the task's outcome, so that a later failure still
    // reports and closes. A watch that is still running already covers this same task, because a
    // task is only started when none is running.
    if (stoppedWaiting) {
        if (!videoConfigurationWatch_ || videoConfigurationWatch_->isFinished()) {
            auto watch = [](std::shared_ptr<QUICMediaConnection> self,
                            platform::Task<void> task) -> asio::awaitable<void> {
                co_await self->watchVideoConfiguration(std::move(task));
            }(self, task);
            videoConfigurationWatch_ = platform::Task<void>::start(executor_, std::move(watch));
        }
        co_return;
    }
    // The slot is cleared before escalating, so a failed configuration does not block a later one.
    if (failure) {
        videoConfigurationTask_.reset();
        {
            auto awaited = escalate(failure);
            co_await std::move(awaited);
        }
    }
}

// Nothing awaits this watch, so it does not rethrow; it reports the failure and closes the
// connection.
asio::awaitable<void> QUICMediaConnection::watchVideoConfiguration(platform::Task<void> task) {
    std::exception_ptr failure;
    try {
        {
            auto awaited = awaitTaskForwardingCancellation(task);
            co_await std::move(awaited);
        }
    } catch (...) {
        failure = std::current_exception();
    }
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
            // Waits for a video send already in flight before proposing, so that send ends before
            // the new epoch is proposed.
            auto found = sendTasks_.find(keyOf(QUICStreamKind::video));
            if (found != sendTasks_.end()) {
                auto inFlight = found->second;
                co_await inFlight.result();
            }
            co_await ensureCanSend();
            const auto proposal =
                configuration_.videoSender.propose(configuration, configuration_.generation);
            // The new epoch must start with a keyframe.
            needsVideoKeyframe_ = true;
            {
                auto awaited = configuration_.sendControl(QUICControlMessage{proposal});
                co_await std::move(awaited);
            }
            co_await ensureCanSend();
            co_await waitForVideoAcknowledgment(proposal.epoch());
            co_await ensureCanSend();
            // Loops back to take any configuration that arrived while this one was being
            // acknowledged.
            continue;
        }
        isConfiguringVideo_ = false;
        if (handlers_) {
            auto onVideoReady = handlers_->onVideoReady;
            co_await onVideoReady();
        }
        co_await ensureCanSend();
        // A configuration set during `onVideoReady` keeps the loop going. Otherwise the task
        // clears its own slot, so the next `configureVideo` starts a new task.
        if (!pendingVideoConfiguration_) {
            videoConfigurationTask_.reset();
            co_return;
        }
        isConfiguringVideo_ = true;
    }
}

asio::awaitable<void> QUICMediaConnection::waitForVideoAcknowledgment(std::uint64_t epoch) {
    co_await throwIfCurrentTaskCancelled();
    // The acknowledgment may already have arrived, in which case the sender accepts frames of this
    // epoch and there is nothing to wait for.
    if (configuration_.videoSender.acceptsFrame(epoch, QUICMediaSurface::display,
                                                configuration_.generation)) {
        co_return;  // the acknowledgment came before the wait
    }
    auto waiter = platform::Waiter<void>::make();
    // The one slot that `completeVideoAcknowledgment` resumes and `closeBody` fails.
    videoAcknowledgment_ = waiter;
    std::weak_ptr<QUICMediaConnection> weak = shared_from_this();
    auto executor = executor_;
    // On cancellation the slot is cleared on the executor, and only if it still holds this waiter,
    // so a newer wait is never cleared. The weak pointer keeps a pending cancellation from
    // extending the connection's life.
    std::function<void()> onCancel = [weak, waiter, executor] {
        asio::post(executor, [weak, waiter] {
            auto self = weak.lock();
            if (self && self->videoAcknowledgment_ == waiter) {
                self->videoAcknowledgment_.reset();
            }
        });
    };
    co_await waiter->wait(std::move(onCancel));
}

asio::awaitable<void> QUICMediaConnection::completeVideoAcknowledgment(std::uint64_t epoch,
                                                                       std::uint32_t surfaceIdentifier) {
    // Works on a copy that is committed only after lane activation and the re-check succeed, so a
    // failure in between leaves the stored sender unacknowledged.
    auto sender = configuration_.videoSender;
    sender.receiveAcknowledgment(epoch, surfaceIdentifier, configuration_.generation);
    if (auto lane = videoDatagrams_) {
        // The datagram lane must accept the new epoch before the waiting configuration task is
        // resumed and frames of that epoch are sent.
        co_await lane->activate(epoch);
    }
    co_await ensureCanSend();
    configuration_.videoSender = std::move(sender);
    if (auto waiter = std::exchange(videoAcknowledgment_, nullptr)) {
        waiter->resume();
    }
}

// ---------------------------------------------------------------------------------------------
// Video frames

asio::awaitable<bool> QUICMediaConnection::sendVideoBody(olvista::VideoFramePayload frame,
                                                         std::optional<std::uint64_t> sourceGeneration) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    requireHandlers();
    if (configuration_.localRole != QUICStreamOpener::host) {
        fail(Code::unexpectedControl);
    }
    // Frames from another source generation, or sent while a configuration is pending, are dropped
    // as false rather than failing.
    if (sourceGeneration != currentVideoSourceGeneration_ || isConfiguringVideo_) {
        co_return false;
    }
    const auto& active = configuration_.videoSender.activeConfiguration();
    if (!active) {
        co_return false;
    }
    const auto epoch = active->epoch();
    // The active epoch must also be acknowledged; until then its frames are dropped.
    if (!configuration_.videoSender.acceptsFrame(epoch, QUICMediaSurface::display,
                                                 configuration_.generation)) {
        co_return false;
    }
    // After a new epoch or a dropped frame, only a keyframe restarts the stream.
    if (needsVideoKeyframe_ && !frame.isKeyframe) {
        co_return false;
    }
    // A frame that arrives behind a running send is dropped, and from then on only a keyframe is
    // accepted.
    if (sendTasks_.contains(keyOf(QUICStreamKind::video))) {
        needsVideoKeyframe_ = true;
        noteFrameDroppedBehindSend();
        co_return false;
    }
    // Cleared before sending, so a later drop can set it again while this frame is in flight.
    needsVideoKeyframe_ = false;
    auto body = [](std::shared_ptr<QUICMediaConnection> self, olvista::VideoFramePayload frame,
                   std::uint64_t epoch) -> asio::awaitable<bool> {
        co_return co_await self->sendVideoFrame(std::move(frame), epoch);
    }(self, std::move(frame), epoch);
    auto task = platform::Task<bool>::start(executor_, std::move(body));
    sendTasks_.insert_or_assign(keyOf(QUICStreamKind::video), task);
    auto awaiting = awaitSendTask(task, QUICStreamKind::video);
    const bool sent = co_await std::move(awaiting);
    // The deferred keyframe request is made once, after the send. For example, if three frames are
    // dropped behind one slow frame, the counter rises by three and `onVideoReady` is called once.
    if (std::exchange(keyframeOwedAfterSend_, false) && needsVideoKeyframe_ && handlers_ && !isClosed_ &&
        !hasFailed_) {
        auto onVideoReady = handlers_->onVideoReady;
        co_await onVideoReady();
    }
    co_return sent;
}

void QUICMediaConnection::noteFrameDroppedBehindSend() {
    // Asking at once would bring a keyframe that lands behind the same slow frame and is dropped
    // in turn, asking again: one request, made when the frame in flight has gone, serves them all.
    ++framesDroppedBehindSendCount_;
    keyframeOwedAfterSend_ = true;
}

asio::awaitable<bool> QUICMediaConnection::sendVideoFrame(olvista::VideoFramePayload frame,
                                                          std::uint64_t epoch) {
    // With a datagram lane the lane's answer is returned as is. The reliable path answers true
    // once the whole record is written.
    if (auto lane = videoDatagrams_) {
        co_return co_await lane->send(std::move(frame), epoch);
    }
    auto packet = olvista::QUICVideoPacketCodec::encode(frame);
    co_await sendReliableRecord(QUICStreamKind::video, std::move(packet), epoch);
    co_return true;
}

// ---------------------------------------------------------------------------------------------
// Reliable media streams

// One write on a media stream; a cancelled writer abandons the stream.
asio::awaitable<void> QUICMediaConnection::writeStreamBytes(QUICTransferStream stream,
                                                            std::vector<std::uint8_t> bytes) {
    std::exception_ptr failure;
    try {
        // Written without ending the stream; each media stream stays open for every later record
        // of its kind.
        co_await stream.send(std::move(bytes), false);
    } catch (...) {
        failure = std::current_exception();
    }
    // Errors other than cancellation leave the stream as is and propagate to the caller.
    if (failure) {
        if (isCancellationError(failure)) {
            stream.cancel();
        }
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICMediaConnection::openSendingStream(QUICStreamKind kind) {
    // A host-opened header with the codec's zero identifier under this generation.
    auto header = co_await configuration_.channelIdentities->makeHeader(
        kind, olvista::QUICReliableStreamCodec::zeroIdentifier, configuration_.generation);
    co_await ensureCanSend();
    auto stream = co_await configuration_.openStream(header);
    std::exception_ptr failure;
    try {
        co_await ensureCanSend();
    } catch (...) {
        failure = std::current_exception();
    }
    // A stream opened just as the connection closed or went stale is cancelled and finished before
    // the error leaves, so it is not left open.
    if (failure) {
        stream.cancel();
        co_await stream.finish();
        std::rethrow_exception(failure);
    }
    olvista::QUICReliableRecordEncoder encoder(header, QUICStreamOpener::host);
    encoder.authorizeAfterAuthentication();
    // Registered before the header is written, so later records of this kind find the stream and
    // its encoder.
    sendingStreams_.insert_or_assign(keyOf(kind), SendingStream{stream, std::move(encoder)});
    // The header goes first on the stream, ahead of any record.
    const auto encodedHeader = olvista::QUICReliableStreamCodec::encode(header);
    auto writing =
        writeStreamBytes(stream, std::vector<std::uint8_t>(encodedHeader.begin(), encodedHeader.end()));
    co_await std::move(writing);
    co_await ensureCanSend();
}

void QUICMediaConnection::ensurePieceMayGo() const {
    if (isClosed_ || hasFailed_) {
        fail(Code::closed);
    }
    const auto& registry = configuration_.registry;
    if (!configuration_.isCurrent() || !registry.isAuthenticated() || registry.isClosed()) {
        failStale();
    }
}

asio::awaitable<void> QUICMediaConnection::sendReliableRecordBody(QUICStreamKind kind,
                                                                  std::vector<std::uint8_t> payload,
                                                                  std::uint64_t configurationEpoch) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    const auto key = keyOf(kind);
    // Each kind opens its stream lazily, with its first record.
    if (!sendingStreams_.contains(key)) {
        co_await openSendingStream(kind);
    }
    // Looked up again because opening awaited, and a close meanwhile may have cleared the map.
    auto found = sendingStreams_.find(key);
    if (found == sendingStreams_.end()) {
        fail(Code::closed);
    }
    // The encoder is copied, used and stored back, so the state it holds after encoding this
    // record carries over to the next.
    auto encoder = found->second.encoder;
    const auto recordKind = kind == QUICStreamKind::video ? olvista::QUICReliableRecordKind::video
                                                          : olvista::QUICReliableRecordKind::audio;
    const auto record = encoder.encode(recordKind, payload, configurationEpoch);
    found->second.encoder = std::move(encoder);
    auto stream = found->second.stream;
    std::size_t offset = 0;
    // The record goes out in pieces of at most `recordPieceByteCount`. A record of two and a half
    // pieces is written as a full piece, a full piece and a half piece.
    while (offset < record.size()) {
        // Checked before every piece, synchronously, with the same rules as `ensureCanSendNow`.
        ensurePieceMayGo();
        const bool cancelled = co_await currentTaskIsCancelled();
        // A cancellation between pieces leaves the record half written, so the stream is cancelled
        // rather than continued.
        if (cancelled) {
            stream.cancel();
            throw olvista::cancellationError();
        }
        const auto count = std::min(recordPieceByteCount, record.size() - offset);
        const auto first = record.begin() + static_cast<std::ptrdiff_t>(offset);
        auto writing = writeStreamBytes(
            stream, std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(count)));
        co_await std::move(writing);
        offset += count;
    }
    co_await ensureCanSend();
}

// Decides whether the decoder keeps a record. Take an expected epoch of 5 and a retired epoch of
// 3: record 6 throws, record 4 is skipped, and record 5 is kept when the receiver is ready and
// throws when it is not. With a retired epoch of 5, record 5 is skipped.
bool QUICMediaConnection::retainsRecord(std::optional<std::uint64_t> expectedEpoch, bool receiverIsReady,
                                        std::uint64_t retiredEpoch, std::uint64_t recordEpoch) {
    const auto unexpected = [] {
        return olvista::QUICReliableStreamError(
            olvista::QUICReliableStreamError::Code::invalidConfigurationEpoch);
    };
    // No configuration at all, or a record newer than the newest known one, is a protocol error.
    if (!expectedEpoch || recordEpoch > *expectedEpoch) {
        throw unexpected();
    }
    if (recordEpoch < *expectedEpoch || retiredEpoch >= recordEpoch) {
        return false;  // an older or retired configuration: skipped
    }
    if (!receiverIsReady) {
        // The sender writes a new epoch only after the acknowledgment, which follows the application.
        throw unexpected();
    }
    return true;
}

// The refusal is returned rather than thrown, so the caller can cancel and finish the stream with
// awaits, which a catch block cannot hold.
asio::awaitable<std::exception_ptr> QUICMediaConnection::inboundStreamRefusal(
    const olvista::QUICStreamHeader& header) {
    std::exception_ptr refusal;
    try {
        co_await ensureCanSend();
        requireHandlers();
        const auto kind = header.kind();
        // A reliable stream is accepted only for a kind that travels on streams here: video
        // without a video lane, or audio with a receiver and without an audio lane.
        const bool kindTravelsHere = (kind == QUICStreamKind::video && !videoDatagrams_) ||
                                     (kind == QUICStreamKind::audio && audioReceiver_ && !audioDatagrams_);
        // Only the client accepts media streams, and only streams that the host opened.
        if (configuration_.localRole != QUICStreamOpener::client ||
            header.opener() != QUICStreamOpener::host || !kindTravelsHere) {
            fail(Code::invalidConfiguration);
        }
        const auto key = keyOf(kind);
        // One receiving stream per kind, checked again after the header is accepted, because
        // another stream of the same kind may have arrived during that await.
        if (receivingStreams_.contains(key)) {
            throw olvista::QUICReliableStreamError(
                olvista::QUICReliableStreamError::Code::channelLimitExceeded);
        }
        co_await configuration_.channelIdentities->acceptHeader(header, configuration_.generation);
        co_await ensureCanSend();
        if (receivingStreams_.contains(key)) {
            throw olvista::QUICReliableStreamError(
                olvista::QUICReliableStreamError::Code::channelLimitExceeded);
        }
    } catch (...) {
        refusal = std::current_exception();
    }
    co_return refusal;
}

asio::awaitable<void> QUICMediaConnection::acceptStreamBody(olvista::QUICStreamHeader header,
                                                            QUICTransferStream stream) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    auto refusal = co_await inboundStreamRefusal(header);
    if (refusal) {
        stream.cancel();
        co_await stream.finish();
        std::rethrow_exception(refusal);
    }
    const auto key = keyOf(header.kind());
    // The stream is registered so that `closeBody` can cancel it.
    receivingStreams_.insert_or_assign(key, stream);
    auto body = [](std::shared_ptr<QUICMediaConnection> self, olvista::QUICStreamHeader header,
                   QUICTransferStream stream) -> asio::awaitable<void> {
        co_await self->receiveReliableStream(header, std::move(stream));
    }(self, header, stream);
    // The stream is read in its own task while this caller waits for the stream to end.
    auto task = platform::Task<void>::start(executor_, std::move(body));
    receiveTasks_.insert_or_assign(key, task);
    std::exception_ptr failure;
    try {
        auto awaited = awaitTaskForwardingCancellation(task);
        co_await std::move(awaited);
    } catch (...) {
        failure = std::current_exception();
    }
    // The slots are freed on every outcome, so a later stream of the same kind can be accepted.
    receiveTasks_.erase(key);
    receivingStreams_.erase(key);
    if (failure) {
        // A failed stream escalates: the failure is reported, the connection closes, and the error
        // is rethrown.
        auto awaited = escalate(failure);
        co_await std::move(awaited);
    }
}

asio::awaitable<void> QUICMediaConnection::receiveReliableStream(olvista::QUICStreamHeader header,
                                                                 QUICTransferStream stream) {
    auto& registry = configuration_.registry;
    const auto generation = configuration_.generation;
    olvista::QUICReliableStreamDecoder decoder(QUICStreamOpener::host, QUICStreamOpener::host, generation,
                                               registry);
    const auto kind = header.kind();
    std::optional<olvista::UUID> reservation;
    std::exception_ptr failure;
    try {
        // The transport consumed the header; the decoder must see it first.
        const auto encodedHeader = olvista::QUICReliableStreamCodec::encode(header);
        // Fed at offset 0, before any received bytes.
        decoder.accept(std::span<const std::uint8_t>(encodedHeader.data(), encodedHeader.size()), 0,
                       generation, registry);
        for (;;) {
            // The end of the stream arrives as an empty optional; an empty or oversized chunk is a
            // frame error.
            auto chunk = co_await stream.receive(recordPieceByteCount);
            co_await ensureCanSend();
            if (!chunk) {
                // The normal end is the only successful exit, so the code after the loop runs only
                // on failure.
                decoder.finish(generation, registry);
                co_await stream.finish();
                co_return;
            }
            if (chunk->empty() || chunk->size() > recordPieceByteCount) {
                fail(Code::invalidFrame);
            }
            std::int64_t offset = 0;
            // The decoder consumes part of the chunk per call, and the loop feeds the rest. A call
            // that consumes nothing fails, so the loop cannot spin forever.
            while (offset < static_cast<std::int64_t>(chunk->size())) {
                std::optional<std::uint64_t> expected;
                bool isReady = false;
                std::uint64_t retired = 0;
                // The expected epoch is the newest known one: pending if there is one, otherwise
                // active. Only audio has retired epochs; video uses 0, which retires nothing.
                if (kind == QUICStreamKind::video) {
                    const auto& receiver = configuration_.videoReceiver;
                    const auto& newest = receiver.pendingConfiguration() ? receiver.pendingConfiguration()
                                                                         : receiver.activeConfiguration();
                    expected = newest ? std::optional(newest->epoch()) : std::nullopt;
                    isReady = receiver.state() == olvista::QUICVideoConfigurationReceiver::State::ready;
                } else if (const auto& receiver = audioReceiver_) {
                    const auto& newest = receiver->pendingConfiguration() ? receiver->pendingConfiguration()
                                                                          : receiver->activeConfiguration();
                    expected = newest ? std::optional(newest->epoch()) : std::nullopt;
                    isReady = receiver->state() == olvista::QUICAudioConfigurationReceiver::State::ready;
                    retired = retiredAudioEpoch_;
                }
                auto result = decoder.accept(
                    *chunk, offset, generation, registry,
                    [expected, isReady, retired](const olvista::QUICReliableRecordHeader& h) {
                        return retainsRecord(expected, isReady, retired, h.configurationEpoch());
                    });
                if (result.consumedByteCount < 1) {
                    fail(Code::invalidFrame);
                }
                offset += result.consumedByteCount;
                // A record comes with a delivery reservation, which must be released once the
                // record has been delivered.
                if (!result.record || !result.reservationIdentifier) {
                    continue;  // incomplete, or not retained and dropped
                }
                // Kept in a local so the failure path below can release it if delivery throws.
                reservation = result.reservationIdentifier;
                co_await deliverReliableRecord(std::move(*result.record), kind);
                // Cleared before releasing, so a release that throws is not attempted a second
                // time below.
                registry.releaseDelivery(*std::exchange(reservation, std::nullopt), generation);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleanup ignores its own errors, so the original failure is the one rethrown.
    if (reservation) {
        try {
            registry.releaseDelivery(*reservation, generation);
        } catch (...) {
        }
    }
    try {
        decoder.cancel(generation, registry);
    } catch (...) {
    }
    stream.cancel();
    co_await stream.finish();
    std::rethrow_exception(failure);
}

asio::awaitable<void> QUICMediaConnection::deliverReliableRecord(olvista::QUICReliableRecord record,
                                                                 QUICStreamKind kind) {
    co_await ensureCanSend();
    requireHandlers();
    const auto epoch = record.header().configurationEpoch();
    const auto generation = configuration_.generation;
    const auto key = keyOf(kind);
    std::optional<platform::Task<void>> task;
    if (kind == QUICStreamKind::video) {
        // Records of an epoch the receiver does not accept are dropped silently.
        if (!configuration_.videoReceiver.acceptsFrame(epoch, QUICMediaSurface::display, generation)) {
            co_return;
        }
        auto frame = olvista::QUICVideoPacketCodec::decode(record.payload());
        // The first frame after a new video configuration must be a keyframe; anything else is an
        // error, not a drop.
        if (receiverNeedsVideoKeyframe_ && !frame.isKeyframe) {
            fail(Code::invalidFrame);
        }
        receiverNeedsVideoKeyframe_ = false;
        auto body = [](decltype(handlers_->onVideo) onVideo,
                       olvista::VideoFramePayload frame) -> asio::awaitable<void> {
            co_await onVideo(std::move(frame));
        }(handlers_->onVideo, std::move(frame));
        // The handler runs as a task recorded per kind, so a configuration change can wait for it
        // and close can cancel it.
        task = platform::Task<void>::start(executor_, std::move(body));
    } else {
        const auto& receiver = audioReceiver_;
        // Audio is dropped while streaming is off, for a retired epoch, or when no active
        // configuration accepts the epoch.
        if (!audioStreamingIsEnabled_ || retiredAudioEpoch_ >= epoch || !receiver ||
            !receiver->activeConfiguration() || !receiver->acceptsFrame(epoch, generation)) {
            co_return;
        }
        const auto active = *receiver->activeConfiguration();
        auto packet = olvista::QUICAudioPacketCodec::decode(record.payload(), active, epoch);
        if (audioTimelineReceiver_) {
            audioTimelineReceiver_->receive(packet, active.epoch(), generation);
        }
        auto frame = packet.audioFrame(active);
        // Declared silence becomes zeroed samples of four bytes each, the same size per sample
        // that `sendAudioFrame` requires. A span of 480 samples gives 1920 zero bytes.
        if (!frame) {
            // Declared silence reaches the player as silent samples.
            const auto& span = packet.span();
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
        task = platform::Task<void>::start(executor_, std::move(body));
    }
    deliveryTasks_.insert_or_assign(key, *task);
    std::exception_ptr failure;
    try {
        // Waits for the handler task, then reads its result so that a handler failure surfaces
        // here.
        auto awaited = awaitTaskQuietly(*task);
        co_await std::move(awaited);
        co_await task->result();
    } catch (...) {
        failure = std::current_exception();
    }
    // The slot is freed on both outcomes.
    removeDeliveryTask(key);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_await ensureCanSend();
}

// ---------------------------------------------------------------------------------------------
// Inbound media control

asio::awaitable<bool> QUICMediaConnection::receiveBody(QUICControlMessage message) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    requireHandlers();
    // Answers true when the message was handled here and false for message kinds this connection
    // does not handle.
    const bool isHost = configuration_.localRole == QUICStreamOpener::host;
    auto& value = message.value;
    if (const auto* video = std::get_if<olvista::QUICVideoConfiguration>(&value)) {
        // Configurations go from the host to the client only.
        if (isHost) {
            fail(Code::unexpectedControl);
        }
        // Configurations for pulled windows go to their surface, which is created on first use.
        if (video->surfaceIdentifier() != QUICMediaSurface::display) {
            auto surface = pulledWindowSurface(video->surfaceIdentifier());
            surface->receiveVideoConfiguration(*video);
            co_return true;
        }
        configuration_.videoReceiver.receive(*video, configuration_.generation);
        // The configuration is recorded at once but applied by an application task, in arrival
        // order.
        startApplicationTask(QUICStreamKind::video, *video);
        co_return true;
    }
    // Acknowledgments for pulled windows are routed by surface, and that routing requires the
    // host.
    if (const auto* ack = std::get_if<QUICControlMessage::VideoConfigurationAcknowledgment>(&value)) {
        if (ack->surfaceIdentifier != QUICMediaSurface::display) {
            const auto epoch = ack->epoch;
            co_await routePulledWindowBody(
                ack->surfaceIdentifier, epoch,
                [epoch](PulledWindowMediaSurface& surface) -> asio::awaitable<void> {
                    co_await surface.receiveAcknowledgment(epoch);
                });
            co_return true;
        }
        // The display surface's acknowledgment is for the host only.
        if (!isHost) {
            fail(Code::unexpectedControl);
        }
        co_await completeVideoAcknowledgment(ack->epoch, ack->surfaceIdentifier);
        co_return true;
    }
    if (const auto* audio = std::get_if<olvista::QUICAudioConfiguration>(&value)) {
        auto& receiver = audioReceiver_;
        if (isHost || !receiver) {
            fail(Code::unexpectedControl);
        }
        receiver->receive(*audio, configuration_.generation);
        // An epoch that arrives while streaming is off is retired immediately, so its records and
        // datagrams are skipped.
        if (!audioStreamingIsEnabled_) {
            retiredAudioEpoch_ = std::max(retiredAudioEpoch_, audio->epoch());
        }
        startApplicationTask(QUICStreamKind::audio, *audio);
        co_return true;
    }
    if (const auto* ack = std::get_if<QUICControlMessage::AudioConfigurationAcknowledgment>(&value)) {
        if (!isHost || !configuration_.audioSender) {
            fail(Code::unexpectedControl);
        }
        co_await completeAudioAcknowledgment(ack->epoch);
        co_return true;
    }
    if (const auto* receipt = std::get_if<olvista::QUICVideoFrameReceipt>(&value)) {
        if (receipt->surfaceIdentifier() != QUICMediaSurface::display) {
            const auto copy = *receipt;
            co_await routePulledWindowBody(
                copy.surfaceIdentifier(), copy.configurationEpoch(),
                [copy](PulledWindowMediaSurface& surface) -> asio::awaitable<void> {
                    co_await surface.receiveReceipt(copy);
                });
            co_return true;
        }
        // Receipts and keyframe requests for the display are meaningful only to a host that sends
        // video datagrams.
        auto lane = videoDatagrams_;
        if (!isHost || !lane) {
            fail(Code::unexpectedControl);
        }
        co_await lane->receiveReceipt(*receipt);
        co_return true;
    }
    if (const auto* request = std::get_if<olvista::QUICVideoKeyframeRequest>(&value)) {
        if (request->surfaceIdentifier() != QUICMediaSurface::display) {
            const auto copy = *request;
            co_await routePulledWindowBody(
                copy.surfaceIdentifier(), copy.configurationEpoch(),
                [copy](PulledWindowMediaSurface& surface) -> asio::awaitable<void> {
                    co_await surface.receiveKeyframeRequest(copy);
                });
            co_return true;
        }
        auto lane = videoDatagrams_;
        if (!isHost || !lane) {
            fail(Code::unexpectedControl);
        }
        co_await lane->receiveKeyframeRequest(*request);
        co_return true;
    }
    co_return false;
}

asio::awaitable<void> QUICMediaConnection::completeAudioAcknowledgment(std::uint64_t epoch) {
    // The sender copy is committed only after the lane is activated and the re-check passes.
    auto sender = *configuration_.audioSender;
    sender.receiveAcknowledgment(epoch, configuration_.generation);
    // An acknowledgment must leave an active configuration; one that does not is refused.
    if (!sender.activeConfiguration()) {
        fail(Code::invalidConfiguration);
    }
    if (auto lane = audioDatagrams_) {
        co_await lane->activate(*sender.activeConfiguration());
    }
    co_await ensureCanSend();
    configuration_.audioSender = std::move(sender);
    if (auto waiter = std::exchange(audioAcknowledgment_, nullptr)) {
        waiter->resume();
    }
}

void QUICMediaConnection::requirePulledWindows() const {
    // Pulled windows need both the negotiated feature and video datagrams.
    if (!contains(configuration_.selectedFeatures, olvista::ProtocolFeature::pulledWindows) ||
        !configuration_.usesVideoDatagrams) {
        throw olvista::QUICControlError::featureNotNegotiated(olvista::ProtocolFeature::pulledWindows);
    }
}

asio::awaitable<void> QUICMediaConnection::routePulledWindowBody(
    std::uint32_t surfaceIdentifier, std::uint64_t epoch,
    std::function<asio::awaitable<void>(PulledWindowMediaSurface&)> operation) {
    co_await ensureCanSend();
    requireHandlers();
    requirePulledWindows();
    // Only the host receives pulled-window acknowledgments, receipts and keyframe requests.
    if (configuration_.localRole != QUICStreamOpener::host) {
        fail(Code::unexpectedControl);
    }
    if (configuration_.surfaceEpochRegistry->containsRetiredEpoch(surfaceIdentifier, epoch)) {
        co_return;  // late body of a surface that is gone
    }
    auto found = pulledWindowSurfaces_.find(surfaceIdentifier);
    if (found == pulledWindowSurfaces_.end()) {
        // A surface that is unknown but not retired is an error, not a late message.
        throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::wrongSurface);
    }
    auto surface = found->second;
    co_await operation(*surface);
}

void QUICMediaConnection::installPulledWindowHandlers(PulledWindowMediaHandlers handlers) {
    pulledWindowHandlers_ = std::move(handlers);
}

std::shared_ptr<PulledWindowMediaSurface> QUICMediaConnection::pulledWindowSurface(
    std::uint32_t surfaceIdentifier) {
    // Synchronous, so the non-async checks are used.
    ensureCanSendNow();
    requireHandlers();
    requirePulledWindows();
    // The display is not a pulled window.
    if (surfaceIdentifier == QUICMediaSurface::display) {
        throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::invalidSurface);
    }
    if (auto found = pulledWindowSurfaces_.find(surfaceIdentifier); found != pulledWindowSurfaces_.end()) {
        return found->second;
    }
    // The cap holds in both roles: each surface holds a lease, a datagram lane and, on the host, a
    // registration that widens the admission gate's waiting room.
    if (pulledWindowSurfaces_.size() >=
        static_cast<std::size_t>(olvista::ProtocolLimits::maximumPulledWindowSurfaceCount)) {
        fail(Code::invalidConfiguration);
    }
    // Surfaces need the pulled-window handlers and the datagram transport.
    if (!pulledWindowHandlers_ || !configuration_.datagramTransport) {
        fail(Code::handlersNotInstalled);
    }
    auto surface = PulledWindowMediaSurface::make(
        executor_, PulledWindowMediaSurface::Configuration{
                       .surfaceIdentifier = surfaceIdentifier,
                       .generation = configuration_.generation,
                       .localRole = configuration_.localRole,
                       .surfaceEpochRegistry = configuration_.surfaceEpochRegistry,
                       .transport = *configuration_.datagramTransport,
                       .clock = configuration_.clock,
                       .datagramLimits = configuration_.pulledWindowDatagramLimits,
                       .isCurrent = configuration_.isCurrent,
                       .sendControl = configuration_.sendControl,
                       .handlers = *pulledWindowHandlers_,
                       .selectedFeatures = configuration_.selectedFeatures,
                   });
    pulledWindowSurfaces_.emplace(surfaceIdentifier, surface);
    return surface;
}

// ---------------------------------------------------------------------------------------------
// Audio

QUICMediaConnection::AudioContinuity QUICMediaConnection::audioContinuity(std::uint64_t expected,
                                                                          std::uint64_t timestamp,
                                                                          std::uint32_t sampleRate) {
    using Kind = AudioContinuity::Kind;
    // Classifies a source timestamp against the expected one: continuous, a gap to fill with
    // silence, or a discontinuity that starts a new epoch. A zero sample rate is always a
    // discontinuity.
    if (sampleRate == 0) {
        return {Kind::discontinuity, 0};
    }
    // Early within tolerance counts as continuous; earlier than that is a discontinuity.
    if (timestamp < expected) {
        return {expected - timestamp > audioTimestampToleranceNanoseconds ? Kind::discontinuity
                                                                          : Kind::continuous,
                0};
    }
    const auto late = timestamp - expected;
    if (late <= audioTimestampToleranceNanoseconds) {
        return {Kind::continuous, 0};
    }
    // `4'800'000'000'000 / sampleRate` nanoseconds is the length of 4800 samples, which is 100 ms
    // at 48000 Hz. Lateness past that plus the tolerance starts a new epoch.
    if (late > 4'800'000'000'000ULL / sampleRate + audioTimestampToleranceNanoseconds) {
        return {Kind::discontinuity, 0};
    }
    // late is at most about 101 ms here, so the product stays far below the 64-bit range.
    const auto samples = (late * sampleRate + 500'000'000ULL) / 1'000'000'000ULL;
    if (samples == 0) {
        return {Kind::continuous, 0};
    }
    // A gap larger than the silence-fill cap is treated as a discontinuity instead.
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
    // Truncated to whole nanoseconds: 480 frames at 48000 Hz last 10,000,000 ns.
    const auto duration = static_cast<std::uint64_t>(frameCount) * 1'000'000'000ULL / sampleRate;
    // On overflow there is no expected timestamp, so the next frame starts a new epoch.
    if (timestamp > std::numeric_limits<std::uint64_t>::max() - duration) {
        return std::nullopt;
    }
    return timestamp + duration;
}

void QUICMediaConnection::advanceAudioRevision() {
    // Refuses to wrap, since a wrapped revision could match a stale send again.
    if (audioStreamingRevision_ == std::numeric_limits<std::uint64_t>::max()) {
        fail(Code::invalidConfiguration);
    }
    // Sends started under the old revision are then checked against it through `audioMayContinue`,
    // and the next frame must propose a new configuration.
    ++audioStreamingRevision_;
    requiresAudioConfiguration_ = true;
}

// Raises the retired epoch to cover both the active and the pending configuration; it never lowers
// it.
void QUICMediaConnection::retireReceivedAudioEpochs() {
    if (const auto& receiver = audioReceiver_) {
        if (const auto& active = receiver->activeConfiguration()) {
            retiredAudioEpoch_ = std::max(retiredAudioEpoch_, active->epoch());
        }
        if (const auto& pending = receiver->pendingConfiguration()) {
            retiredAudioEpoch_ = std::max(retiredAudioEpoch_, pending->epoch());
        }
    }
}

void QUICMediaConnection::updateAudioStreamingState(bool enabled,
                                                    std::optional<std::uint64_t> sourceGeneration) {
    ensureCanSendNow();
    requireHandlers();
    const auto current = currentAudioSourceGeneration_;
    // Requests from an older source generation change nothing.
    if (sourceGeneration && current && *sourceGeneration < *current) {
        return;
    }
    // The state counts as unchanged when `enabled` is the same and the generation is absent or
    // equal; any change moves the revision.
    const bool unchanged =
        enabled == audioStreamingIsEnabled_ && (!sourceGeneration || sourceGeneration == current);
    if (!unchanged) {
        advanceAudioRevision();
        if (sourceGeneration) {
            currentAudioSourceGeneration_ = sourceGeneration;
        }
    }
    audioStreamingIsEnabled_ = enabled;
    // Switching off ends every epoch received so far.
    if (!enabled) {
        retireReceivedAudioEpochs();
    }
}

asio::awaitable<void> QUICMediaConnection::setAudioStreamingBody(
    bool enabled, std::optional<std::uint64_t> sourceGeneration) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    requireHandlers();
    if (configuration_.localRole != QUICStreamOpener::host) {
        fail(Code::unexpectedControl);
    }
    // Without a negotiated audio codec, audio state changes are ignored on the host.
    if (!configuration_.audioSender) {
        co_return;
    }
    const auto current = currentAudioSourceGeneration_;
    // A request without a generation after one has been seen, or with an older generation, is
    // ignored.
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
    // A stop accumulates until the task takes it. Turning audio off and back on before the task
    // runs leaves stop true and streaming true, so the peer is told false and then true.
    pendingAudioStop_ = pendingAudioStop_ || !enabled || changesGeneration;
    pendingAudioStreaming_ = enabled;
    // A running task picks up the newest pending state itself, so no second task is started.
    if (audioStateTaskRuns()) {
        co_return;  // the running task tells the peer the newest state
    }
    auto body = [](std::shared_ptr<QUICMediaConnection> self) -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
            co_await self->applyPendingAudioState();
        } catch (...) {
            failure = std::current_exception();
        }
        // The task clears its own running flag on every outcome.
        self->audioStateTaskIsActive_ = false;
        if (failure) {
            std::rethrow_exception(failure);
        }
    }(self);
    // Set before the start and read after, because a task that ends as it starts clears the flag;
    // in that case its handle is not kept.
    audioStateTaskIsActive_ = true;
    auto task = platform::Task<void>::start(executor_, std::move(body));
    if (audioStateTaskIsActive_) {
        audioStateTask_ = task;
    }
    std::exception_ptr failure;
    try {
        auto awaited = awaitTaskForwardingCancellation(task);
        co_await std::move(awaited);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The handle is dropped before escalating, so close does not wait on a task that has
        // already failed.
        audioStateTask_.reset();
        auto awaited = escalate(failure);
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
        // Both pending values are taken at once; a request that arrives during the awaits below is
        // handled on the next pass.
        const bool enabled = *std::exchange(pendingAudioStreaming_, std::nullopt);
        const bool stop = std::exchange(pendingAudioStop_, false);
        if (auto lane = audioDatagrams_) {
            // Retired before the peer hears of the new state, so datagrams of the old epoch stop
            // first.
            co_await lane->retire();  // datagrams of the old epoch stop here
        }
        co_await ensureCanSend();
        // A stop followed by an enable is sent as false and then true, so the peer ends its
        // current epochs before resuming.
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
        co_await ensureCanSend();
    }
}

asio::awaitable<bool> QUICMediaConnection::sendAudioBody(olvista::AudioFramePayload frame, bool isSilence,
                                                         std::optional<std::uint64_t> sourceGeneration) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    requireHandlers();
    if (configuration_.localRole != QUICStreamOpener::host) {
        fail(Code::unexpectedControl);
    }
    // Frames are dropped as false without a sender, while audio is off, while a state change is
    // being sent, or when they come from another source generation.
    if (!configuration_.audioSender || !audioStreamingIsEnabled_ || audioStateTaskRuns() ||
        sourceGeneration != currentAudioSourceGeneration_) {
        co_return false;
    }
    // Unlike video, an overlapping audio send is an error rather than a drop.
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
    // Only stereo at the required sample rate is accepted, with a frame count in range and exactly
    // four bytes per frame. The largest sequence number is refused.
    if (frame.sampleRate != olvista::AudioFramePayload::requiredSampleRate || frame.channelCount != 2 ||
        frame.frameCount < 1 || frame.frameCount > olvista::AudioFramePayload::maximumFrameCount ||
        frame.encodedData.size() != static_cast<std::size_t>(frame.frameCount) * 4 ||
        frame.sequenceNumber == std::numeric_limits<std::uint64_t>::max()) {
        fail(Code::invalidFrame);
    }
    const auto timestamp = frame.presentationTimestamp;
    AudioContinuity continuity;
    if (expectedAudioSourceTimestamp_) {
        continuity = audioContinuity(*expectedAudioSourceTimestamp_, timestamp, frame.sampleRate);
    }
    // A new epoch is proposed on request, when there is no timeline or expected timestamp yet, or
    // after a discontinuity.
    const bool newEpoch = requiresAudioConfiguration_ || !audioTimelineSender_ ||
                          !expectedAudioSourceTimestamp_ || continuity.kind == Kind::discontinuity;
    const auto generation = configuration_.generation;
    if (newEpoch) {
        if (!configuration_.audioSender) {
            fail(Code::invalidConfiguration);
        }
        const auto proposal =
            configuration_.audioSender->propose(frame.sampleRate, frame.channelCount, timestamp, generation);
        // The timeline is set up before the proposal goes out; frames follow only once it is
        // acknowledged.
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
        // The acknowledged configuration must accept the timeline's epoch before any frame of it
        // is sent.
        if (!audioTimelineSender_ || !configuration_.audioSender ||
            !configuration_.audioSender->acceptsFrame(audioTimelineSender_->configuration().epoch(),
                                                      generation)) {
            fail(Code::invalidConfiguration);
        }
        // A fresh epoch starts at this frame, so no silence is filled.
        continuity = {};
    } else {
        if (!audioMayContinue(revision)) {
            co_return false;
        }
        if (!audioTimelineSender_ || !configuration_.audioSender) {
            fail(Code::invalidConfiguration);
        }
        // A gap is filled with silence packets of at most `maximumFrameCount` samples each,
        // re-checking the revision after every packet.
        auto remaining = continuity.kind == Kind::gap ? continuity.silenceSampleCount : 0u;
        while (remaining > 0) {
            if (!configuration_.audioSender->acceptsFrame(audioTimelineSender_->configuration().epoch(),
                                                          generation)) {
                fail(Code::invalidConfiguration);
            }
            const auto count = std::min(remaining, olvista::AudioFramePayload::maximumFrameCount);
            // Spans are made on a copy; `sendAudioPacket` commits the advanced timeline.
            auto timeline = *audioTimelineSender_;
            auto span = timeline.makeSpan(count, true, generation);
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
    // Empty when the sum overflows, which forces a new epoch on the next frame.
    const auto nextExpected = audioTimestampAfter(timestamp, frame.frameCount, frame.sampleRate);
    co_return co_await sendAudioPacket(std::move(packet), true, std::move(timeline), nextExpected, revision);
}

asio::awaitable<bool> QUICMediaConnection::sendAudioPacket(olvista::QUICAudioPacket packet,
                                                           bool isFramePacket,
                                                           olvista::QUICAudioTimelineSender timeline,
                                                           std::optional<std::uint64_t> nextExpected,
                                                           std::uint64_t revision) {
    const auto configuration = timeline.configuration();
    // On datagrams, the timeline and expectations are committed before sending, so the timeline
    // advances even if the lane answers false.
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
    // Silence fill commits its timeline without the revision check; the caller re-checks after
    // each packet.
    if (!isFramePacket) {
        audioTimelineSender_ = std::move(timeline);
        co_return true;
    }
    // A frame packet commits its expectations only if audio was not restarted during the write.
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
    // The acknowledgment may already have arrived, in which case there is nothing to wait for.
    if (configuration_.audioSender &&
        configuration_.audioSender->acceptsFrame(epoch, configuration_.generation)) {
        co_return;  // the acknowledgment came before the wait
    }
    auto waiter = platform::Waiter<void>::make();
    audioAcknowledgment_ = waiter;
    std::weak_ptr<QUICMediaConnection> weak = shared_from_this();
    auto executor = executor_;
    // The slot is cleared only if it still holds this waiter, and on the executor, like the video
    // wait.
    std::function<void()> onCancel = [weak, waiter, executor] {
        asio::post(executor, [weak, waiter] {
            auto self = weak.lock();
            if (self && self->audioAcknowledgment_ == waiter) {
                self->audioAcknowledgment_.reset();
            }
        });
    };
    co_await waiter->wait(std::move(onCancel));
}

asio::awaitable<void> QUICMediaConnection::receiveSystemAudioStateBody(
    bool enabled, std::optional<std::uint64_t> sourceGeneration) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    // The state is updated in both roles; only the client then ends what it receives.
    updateAudioStreamingState(enabled, sourceGeneration);
    if (configuration_.localRole != QUICStreamOpener::client) {
        co_return;
    }
    // The sender starts a new epoch after every state change, so the current ones are over.
    retireReceivedAudioEpochs();
    if (auto lane = audioDatagrams_) {
        co_await lane->retire();
    }
    // Waits for audio already being played, so it finishes before this returns.
    co_await awaitDeliveryTask(QUICStreamKind::audio);
    co_await ensureCanSend();
}

asio::awaitable<void> QUICMediaConnection::awaitDeliveryTask(QUICStreamKind kind) {
    auto found = deliveryTasks_.find(keyOf(kind));
    if (found != deliveryTasks_.end()) {
        auto task = found->second;
        co_await task.result();
    }
}

asio::awaitable<void> QUICMediaConnection::completeAudioConfiguration(
    olvista::QUICAudioConfiguration configuration) {
    // The previous audio delivery finishes before the new configuration is applied.
    co_await awaitDeliveryTask(QUICStreamKind::audio);
    co_await ensureCanSend();
    requireHandlers();
    if (auto lane = audioDatagrams_) {
        // The lane is retired before the application hears of the new configuration, so no
        // datagram of the old epoch plays after it.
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
    // An epoch that is already over is applied and acknowledged, but its lane is retired again at
    // once.
    if (!audioStreamingIsEnabled_ || retiredAudioEpoch_ >= configuration.epoch()) {
        // Applied, but an epoch that is already over receives nothing.
        if (auto lane = audioDatagrams_) {
            co_await lane->retire();
        }
        co_await ensureCanSend();
    }
    audioTimelineReceiver_.emplace(configuration, configuration_.generation);
    if (!audioReceiver_) {
        fail(Code::invalidConfiguration);
    }
    // The acknowledgment is sent even for a retired epoch, so the host's wait for it ends.
    const auto epoch = audioReceiver_->completeApplication(configuration.epoch(), configuration_.generation);
    {
        auto awaited = configuration_.sendControl(
            QUICControlMessage{QUICControlMessage::AudioConfigurationAcknowledgment{epoch}});
        co_await std::move(awaited);
    }
    co_await ensureCanSend();
}

// ---------------------------------------------------------------------------------------------
// Receiving side: applying configurations and delivering frames

void QUICMediaConnection::startApplicationTask(QUICStreamKind kind, ReceivedConfiguration configuration) {
    // Chains applications per kind: each new task gets the previous task of its kind and awaits it
    // first.
    const auto key = keyOf(kind);
    std::optional<platform::Task<void>> previous;
    if (auto identifier = applicationTaskIdentifiers_.find(key);
        identifier != applicationTaskIdentifiers_.end()) {
        if (auto task = applicationTasks_.find(identifier->second); task != applicationTasks_.end()) {
            previous = task->second;
        }
    }
    // Identifiers only increase, so a finished task removing its entry never removes a newer one.
    const auto identifier = ++lastApplicationIdentifier_;
    applicationTaskIdentifiers_.insert_or_assign(key, identifier);
    auto body = [](std::shared_ptr<QUICMediaConnection> self, ReceivedConfiguration configuration,
                   std::optional<platform::Task<void>> previous,
                   std::uint64_t identifier) -> asio::awaitable<void> {
        co_await self->applyConfiguration(std::move(configuration), std::move(previous), identifier);
    }(shared_from_this(), std::move(configuration), std::move(previous), identifier);
    // The entry exists before the task starts, so a task that ends as it starts can remove it.
    applicationTasks_.insert_or_assign(identifier, platform::Task<void>());
    auto task = platform::Task<void>::start(executor_, std::move(body));
    // If the task already ended and removed its entry, its handle is not stored.
    if (auto entry = applicationTasks_.find(identifier); entry != applicationTasks_.end()) {
        entry->second = std::move(task);
    }
}

asio::awaitable<void> QUICMediaConnection::applyConfiguration(ReceivedConfiguration configuration,
                                                              std::optional<platform::Task<void>> previous,
                                                              std::uint64_t identifier) {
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
    // Reported before the entry is removed; `reportFailure` acts once, so later failures in the
    // chain are not reported again.
    if (failure) {
        auto awaited = reportFailure(failure);
        co_await std::move(awaited);
    }
    applicationTasks_.erase(identifier);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICMediaConnection::completeVideoConfiguration(
    olvista::QUICVideoConfiguration configuration) {
    // A video frame still being delivered finishes before the new configuration reaches the
    // application.
    co_await awaitDeliveryTask(QUICStreamKind::video);
    co_await ensureCanSend();
    requireHandlers();
    {
        auto onVideoConfiguration = handlers_->onVideoConfiguration;
        co_await onVideoConfiguration(configuration.configuration());
    }
    co_await ensureCanSend();
    // The first frame of the new epoch must be a keyframe.
    receiverNeedsVideoKeyframe_ = true;
    if (auto lane = videoDatagrams_) {
        // The lane activates the epoch before it is acknowledged, so the host's first datagrams of
        // it are accepted.
        co_await lane->activate(configuration.epoch());
    }
    co_await ensureCanSend();
    const auto epoch = configuration_.videoReceiver.completeApplication(
        configuration.epoch(), QUICMediaSurface::display, configuration_.generation);
    {
        auto awaited = configuration_.sendControl(QUICControlMessage{
            QUICControlMessage::VideoConfigurationAcknowledgment{epoch, QUICMediaSurface::display}});
        co_await std::move(awaited);
    }
    co_await ensureCanSend();
}

void QUICMediaConnection::removeDeliveryTask(std::uint8_t kind) {
    deliveryTasks_.erase(kind);
}

asio::awaitable<bool> QUICMediaConnection::deliverDatagramVideoBody(olvista::VideoFramePayload frame,
                                                                    std::uint64_t epoch) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    requireHandlers();
    const auto generation = configuration_.generation;
    // Frames of an epoch the receiver no longer accepts answer false instead of failing.
    if (!configuration_.videoReceiver.acceptsFrame(epoch, QUICMediaSurface::display, generation)) {
        co_return false;
    }
    if (receiverNeedsVideoKeyframe_ && !frame.isKeyframe) {
        fail(Code::invalidFrame);
    }
    receiverNeedsVideoKeyframe_ = false;
    auto onVideo = handlers_->onVideo;
    // The handler runs off this connection's work and a cancelled caller does not stop it.
    auto body = [](decltype(onVideo) onVideo, olvista::VideoFramePayload frame) -> asio::awaitable<void> {
        co_await onVideo(std::move(frame));
    }(std::move(onVideo), std::move(frame));
    auto task = platform::Task<void>::start(executor_, std::move(body));
    const auto key = keyOf(QUICStreamKind::video);
    deliveryTasks_.insert_or_assign(key, task);
    std::exception_ptr failure;
    try {
        auto awaited = awaitTaskQuietly(task);
        co_await std::move(awaited);
        co_await task.result();
        co_await ensureCanSend();
    } catch (...) {
        failure = std::current_exception();
    }
    removeDeliveryTask(key);
    if (failure) {
        std::rethrow_exception(failure);
    }
    // False if the configuration changed while the handler ran, even though the frame was
    // delivered.
    co_return configuration_.videoReceiver.acceptsFrame(epoch, QUICMediaSurface::display, generation);
}

asio::awaitable<void> QUICMediaConnection::deliverDatagramAudioBody(olvista::QUICAudioDatagramOutput output,
                                                                    std::uint64_t epoch) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    requireHandlers();
    const auto& receiver = audioReceiver_;
    // The same drop rules as reliable audio: off, retired, or no active configuration that accepts
    // the epoch.
    if (!audioStreamingIsEnabled_ || retiredAudioEpoch_ >= epoch || !receiver ||
        !receiver->activeConfiguration() || !receiver->acceptsFrame(epoch, configuration_.generation)) {
        co_return;
    }
    auto body = [](std::shared_ptr<QUICMediaConnection> self, olvista::QUICAudioDatagramOutput output,
                   Handlers handlers, std::uint64_t revision, std::uint64_t epoch) -> asio::awaitable<void> {
        co_await self->playAudioOutput(std::move(output), std::move(handlers), revision, epoch);
    }(self, std::move(output), *handlers_, audioStreamingRevision_, epoch);
    auto task = platform::Task<void>::start(executor_, std::move(body));
    const auto key = keyOf(QUICStreamKind::audio);
    deliveryTasks_.insert_or_assign(key, task);
    std::exception_ptr failure;
    try {
        // Unlike video delivery, a cancelled caller here also cancels the playback task.
        auto awaited = awaitTaskForwardingCancellation(task);
        co_await std::move(awaited);
    } catch (...) {
        failure = std::current_exception();
    }
    removeDeliveryTask(key);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_await ensureCanSend();
}

asio::awaitable<void> QUICMediaConnection::playAudioOutput(olvista::QUICAudioDatagramOutput output,
                                                           Handlers handlers, std::uint64_t revision,
                                                           std::uint64_t epoch) {
    // After a playback reset the state is checked again, because turning audio off, restarting it
    // or retiring the epoch during the reset makes this frame stale.
    if (output.resetsPlayback) {
        co_await handlers.onAudioPlaybackReset();
        co_await ensureCanSend();
        if (!audioStreamingIsEnabled_ || audioStreamingRevision_ != revision || retiredAudioEpoch_ >= epoch) {
            co_return;  // switched off, restarted or retired while playback was reset
        }
    }
    co_await throwIfCurrentTaskCancelled();
    co_await handlers.onAudio(std::move(output.frame));
}

asio::awaitable<void> QUICMediaConnection::receiveDatagramBody(std::vector<std::uint8_t> bytes) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    requireHandlers();
    // Only the client receives media datagrams.
    if (configuration_.localRole != QUICStreamOpener::client) {
        co_return;
    }
    // Decoded only to read the metadata, using the video lane's default limits.
    const auto metadata =
        olvista::QUICDatagramCodec::decode(bytes, QUICVideoDatagramConnection::defaultLimits()).metadata;
    // Only video datagrams are routed here; other kinds return without effect.
    if (metadata.kind != olvista::QUICMediaKind::video) {
        co_return;
    }
    std::shared_ptr<QUICVideoDatagramConnection> lane;
    if (metadata.surfaceIdentifier == QUICMediaSurface::display) {
        lane = videoDatagrams_;
    } else if (auto found = pulledWindowSurfaces_.find(metadata.surfaceIdentifier);
               found != pulledWindowSurfaces_.end()) {
        lane = found->second->datagrams();
    }
    // A datagram for an unknown surface is dropped without error.
    if (lane) {
        co_await lane->receiveDatagram(std::move(bytes));
    }
}

asio::awaitable<void> QUICMediaConnection::receiveDatagram(std::vector<std::uint8_t> bytes) {
    auto body = receiveDatagramBody(std::move(bytes));
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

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
// Close

asio::awaitable<void> QUICMediaConnection::closeBody() {
    auto self = shared_from_this();
    // Failed first, so configuration tasks and audio sends blocked on an acknowledgment wake up
    // with `closed`.
    if (auto waiter = std::exchange(videoAcknowledgment_, nullptr)) {
        waiter->fail(std::make_exception_ptr(QUICMediaConnectionError(Code::closed)));
    }
    if (auto waiter = std::exchange(audioAcknowledgment_, nullptr)) {
        waiter->fail(std::make_exception_ptr(QUICMediaConnectionError(Code::closed)));
    }
    const auto generation = configuration_.generation;
    // Every configuration state is cancelled and its errors ignored, so one failure does not stop
    // the rest of the close.
    try {
        configuration_.videoSender.cancel(generation);
    } catch (...) {
    }
    try {
        configuration_.videoReceiver.cancel(generation);
    } catch (...) {
    }
    if (configuration_.audioSender) {
        try {
            configuration_.audioSender->cancel(generation);
        } catch (...) {
        }
    }
    auto cancelQuietly = [generation](auto& barrier) {
        if (barrier) {
            try {
                barrier->cancel(generation);
            } catch (...) {
            }
        }
    };
    cancelQuietly(audioReceiver_);
    cancelQuietly(audioTimelineSender_);
    cancelQuietly(audioTimelineReceiver_);
    // Handles are collected before anything is cancelled, because cancelled tasks remove
    // themselves from these maps while the close awaits.
    std::vector<platform::Task<bool>> sends;
    for (auto& [kind, task] : sendTasks_) {
        sends.push_back(task);
    }
    std::vector<platform::Task<void>> others;
    for (auto& [kind, task] : receiveTasks_) {
        others.push_back(task);
    }
    if (videoConfigurationTask_) {
        others.push_back(*videoConfigurationTask_);
    }
    for (auto& [identifier, task] : applicationTasks_) {
        others.push_back(task);
    }
    if (audioStateTask_) {
        others.push_back(*audioStateTask_);
    }
    for (auto& [kind, task] : deliveryTasks_) {
        others.push_back(task);
    }
    std::vector<QUICTransferStream> streams;
    for (auto& [kind, sending] : sendingStreams_) {
        streams.push_back(sending.stream);
    }
    for (auto& [kind, receiving] : receivingStreams_) {
        streams.push_back(receiving);
    }
    // Everything is cancelled before anything is awaited, so tasks and streams wind down together.
    for (auto& task : sends) {
        task.cancel();
    }
    for (auto& task : others) {
        task.cancel();
    }
    for (auto& stream : streams) {
        stream.cancel();
    }
    {
        // Moved out so that new lookups find no surfaces during the close. It is cleared
        // explicitly because a moved-from map's contents are unspecified.
        auto surfaces = std::move(pulledWindowSurfaces_);
        pulledWindowSurfaces_.clear();
        std::vector<platform::Task<void>> closing;
        for (auto& [identifier, surface] : surfaces) {
            auto body = [](std::shared_ptr<PulledWindowMediaSurface> surface) -> asio::awaitable<void> {
                co_await surface->close();
            }(surface);
            // Surfaces close side by side in tasks of their own and are awaited after all have
            // started.
            closing.push_back(platform::Task<void>::start(executor_, std::move(body)));
        }
        for (auto& task : closing) {
            auto awaited = awaitTaskQuietly(task);
            co_await std::move(awaited);
        }
    }
    pulledWindowHandlers_.reset();
    // Lanes are closed before the tasks that may be waiting on them are awaited.
    if (auto lane = videoDatagrams_) {
        co_await lane->close();
    }
    if (auto lane = audioDatagrams_) {
        co_await lane->close();
    }
    for (auto& task : sends) {
        {
            auto awaited = awaitTaskQuietly(task);
            co_await std::move(awaited);
        }
    }
    for (auto& task : others) {
        {
            auto awaited = awaitTaskQuietly(task);
            co_await std::move(awaited);
        }
    }
    // Streams are finished last, after every task that reads or writes them has ended.
    for (auto& stream : streams) {
        co_await stream.finish();
    }
    sendingStreams_.clear();
    receivingStreams_.clear();
    receiveTasks_.clear();
    sendTasks_.clear();
    handlers_.reset();
    videoDatagrams_.reset();
    videoConfigurationTask_.reset();
    pendingVideoConfiguration_.reset();
    deliveryTasks_.clear();
    applicationTasks_.clear();
    applicationTaskIdentifiers_.clear();
    audioDatagrams_.reset();
    audioStateTask_.reset();
    pendingAudioStreaming_.reset();
    try {
        // Closing the registry session may throw; it is ignored so that `didClose_` is still set.
        configuration_.registry.closeSession(generation);
    } catch (...) {
    }
    didClose_ = true;
}

// Public entry points: cancellation of the caller shows in the explicit checks and the waits it
// interrupts, so reports and closes still finish; the caller's own setting is restored after.

asio::awaitable<void> QUICMediaConnection::start(Handlers handlers) {
    // The public entry points below only wrap their bodies under
    // `insulatedFromCancellationThrows`.
    auto body = startBody(std::move(handlers));
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> QUICMediaConnection::configureVideo(
    olvista::control_message::StreamConfig configuration, std::optional<std::uint64_t> sourceGeneration) {
    auto body = configureVideoBody(std::move(configuration), sourceGeneration);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<bool> QUICMediaConnection::sendVideo(olvista::VideoFramePayload frame,
                                                     std::optional<std::uint64_t> sourceGeneration) {
    auto body = sendVideoBody(std::move(frame), sourceGeneration);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<bool> QUICMediaConnection::receive(olvista::QUICControlMessage message) {
    auto body = receiveBody(std::move(message));
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> QUICMediaConnection::acceptStream(olvista::QUICStreamHeader header,
                                                        QUICTransferStream stream) {
    auto body = acceptStreamBody(header, std::move(stream));
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> QUICMediaConnection::sendReliableRecord(olvista::QUICStreamKind kind,
                                                              std::vector<std::uint8_t> payload,
                                                              std::uint64_t configurationEpoch) {
    auto body = sendReliableRecordBody(kind, std::move(payload), configurationEpoch);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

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

asio::awaitable<void> QUICMediaConnection::close() {
    auto self = shared_from_this();
    if (!isClosed_) {
        // Closed from now on for every other operation; the work runs once, in a task of its own,
        // so that a caller cancelled halfway cannot leave streams unfinished, the registry session
        // open and every later caller waiting for ever.
        isClosed_ = true;
        closeTask_ = platform::Task<void>::start(executor_, closeBody());
    }
    // The caller's setting is read, turned off for the wait, and restored afterwards.
    const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    // Every caller, first or later, waits for the same single close task.
    co_await closeTask_.finished();
    co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
}

}  // namespace kestrand
