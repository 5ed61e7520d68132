/*
 * Drives the video of one pulled window. `make` gives the host a configuration sender, plus
 * outbound admission when the transport offers it, and gives the client a receiver, each holding
 * the surface's lease; the video lane is built lazily and replaced per configuration. On the
 * client each received configuration runs as a task that waits for the previous one, closes the
 * old lane, applies, activates a new lane at its epoch and acknowledges. On the host
 * acknowledgments and feedback for epochs older than the pending or active configuration are
 * dropped. Failures reach the owner once through `onSurfaceFailure`; `close` runs once through
 * CloseOnce.
 */
#include "kestrand/quic-media/PulledWindowMediaSurface.hpp"

#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-media/QUICMediaConnectionError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"
#include "olvista/quic-media/QUICVideoConfigurationBarrierError.hpp"

namespace kestrand {

using Code = QUICMediaConnectionError::Code;
using olvista::QUICStreamOpener;

namespace {

[[noreturn]] void failWith(Code code) {
    throw QUICMediaConnectionError(code);
}

// Uses the exception's own message, or a fixed text when the thrown value is not a std::exception.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "pulled-window surface failed";
    }
}

}  // namespace

// `underlyingError` is declared before `description_`, so it is already set when `describe` reads
// it.
PulledWindowMediaFailure::PulledWindowMediaFailure(std::exception_ptr underlying,
                                                   std::optional<olvista::QUICVideoSurfaceLease> lease)
    : underlyingError(std::move(underlying)),
      surfaceLease(std::move(lease)),
      description_(describe(underlyingError)) {}

std::shared_ptr<PulledWindowMediaSurface> PulledWindowMediaSurface::make(asio::any_io_executor executor,
                                                                         Configuration configuration) {
    auto surface = std::shared_ptr<PulledWindowMediaSurface>(
        new PulledWindowMediaSurface(std::move(executor), std::move(configuration)));
    auto& settings = surface->configuration_;
    const auto codec = olvista::control_message::VideoCodec::hevcWithAlpha;
    // Without `registerPulledWindowSender` the host runs with no admission and
    // `holdsDatagramAdmission` is false.
    if (settings.localRole == QUICStreamOpener::host) {
        if (settings.transport.registerPulledWindowSender) {
            surface->datagramAdmission_ = settings.transport.registerPulledWindowSender();
        }
        olvista::QUICVideoConfigurationSender sender(settings.generation, settings.surfaceIdentifier,
                                                     settings.surfaceEpochRegistry, codec);
        surface->surfaceLease_ = sender.surfaceLease();
        surface->sender_ = std::move(sender);
    } else {
        olvista::QUICVideoConfigurationReceiver receiver(settings.generation, settings.surfaceIdentifier,
                                                         settings.surfaceEpochRegistry, codec);
        surface->surfaceLease_ = receiver.surfaceLease();
        surface->receiver_ = std::move(receiver);
    }
    // A missing lease fails construction, so every surface handed out holds one.
    if (!surface->surfaceLease_) {
        throw olvista::QUICVideoConfigurationBarrierError(
            olvista::QUICVideoConfigurationBarrierError::Code::surfaceRegistryRequired);
    }
    return surface;
}

PulledWindowMediaSurface::PulledWindowMediaSurface(asio::any_io_executor executor,
                                                   Configuration configuration)
    : executor_(std::move(executor)), configuration_(std::move(configuration)) {}

// Closed, failed or no longer current gives `closed`; a missing or stale lease gives
// staleGeneration. The closed check comes first, so a closed surface whose lease is stale still
// reports `closed`.
void PulledWindowMediaSurface::ensureCurrentNow() const {
    if (closing_.hasBegun() || hasFailed_ || !configuration_.isCurrent()) {
        failWith(Code::closed);
    }
    if (!surfaceLease_ || !surfaceLease_->isCurrent()) {
        throw olvista::QUICVideoConfigurationBarrierError(
            olvista::QUICVideoConfigurationBarrierError::Code::staleGeneration);
    }
}

// Cancellation is checked first, so a cancelled task sees its cancellation rather than a state
// error.
asio::awaitable<void> PulledWindowMediaSurface::ensureCurrent() {
    co_await throwIfCurrentTaskCancelled();
    ensureCurrentNow();
}

// The lane is built once and reused until a new configuration or `close` clears `datagrams_`. Its
// callbacks hold the surface weakly, so the lane never keeps its owner alive.
std::shared_ptr<QUICVideoDatagramConnection> PulledWindowMediaSurface::videoDatagrams() {
    if (datagrams_) {
        return datagrams_;
    }
    std::weak_ptr<PulledWindowMediaSurface> weak = shared_from_this();
    const auto surface = configuration_.surfaceIdentifier;
    QUICVideoDatagramConnection::Configuration lane;
    lane.sessionIdentifier = configuration_.surfaceEpochRegistry->sessionIdentifier();
    lane.surfaceIdentifier = surface;
    lane.surfaceLease = surfaceLease_;
    lane.localRole = configuration_.localRole;
    lane.transport = configuration_.transport;
    lane.clock = configuration_.clock;
    lane.limits = configuration_.datagramLimits;
    lane.features = configuration_.selectedFeatures;
    lane.isCurrent = configuration_.isCurrent;
    lane.sendControl = configuration_.sendControl;
    // With the surface gone, no frame is accepted.
    lane.onVideo = [weak](olvista::VideoFramePayload frame, std::uint64_t epoch) -> asio::awaitable<bool> {
        if (auto self = weak.lock()) {
            co_return co_await self->deliverVideo(std::move(frame), epoch);
        }
        co_return false;
    };
    lane.onVideoReady = [weak]() -> asio::awaitable<void> {
        if (auto self = weak.lock()) {
            co_await self->videoReady();
        }
    };
    lane.onFailure = [weak](std::exception_ptr error) -> asio::awaitable<void> {
        if (auto self = weak.lock()) {
            self->fail(error);
        }
        co_return;
    };
    // Captures the handlers and the identifier by copy, so feedback still reaches the owner after
    // the surface is dropped.
    lane.onFeedback = [handlers = configuration_.handlers,
                       surface](QUICVideoDatagramFeedbackEvent event) -> asio::awaitable<void> {
        co_await handlers.onFeedback(surface, std::move(event));
    };
    datagrams_ = QUICVideoDatagramConnection::make(executor_, std::move(lane));
    return datagrams_;
}

// Ignored once closing, failed or stale; otherwise the next delivered frame must be a keyframe.
asio::awaitable<void> PulledWindowMediaSurface::videoReady() {
    if (closing_.hasBegun() || hasFailed_ || !configuration_.isCurrent()) {
        co_return;
    }
    needsKeyframe_ = true;
    co_await configuration_.handlers.onVideoReady(configuration_.surfaceIdentifier);
}

// Only one configuration may wait to reach the receiver: a second one before that fails with
// configurationPending. Each gets its own task, chained after the task before it.
void PulledWindowMediaSurface::receiveVideoConfiguration(
    const olvista::QUICVideoConfiguration& configuration) {
    ensureCurrentNow();
    if (configuration_.localRole != QUICStreamOpener::client) {
        failWith(Code::unexpectedControl);
    }
    if (pendingReceivedConfiguration_) {
        failWith(Code::configurationPending);
    }
    pendingReceivedConfiguration_ = configuration;
    auto previous = applicationTask_;
    // The identifier lets `finishApplication` clear only the latest task: with task 1 running and
    // configuration 2 arriving, `applicationIdentifier_` becomes 2, so task 1's finish leaves task
    // 2 in place.
    const auto identifier = ++lastApplicationIdentifier_;
    applicationIdentifier_ = identifier;
    // Parameters are copied into the coroutine frame; the shared pointer keeps the surface alive
    // until the application ends.
    auto body = [](std::shared_ptr<PulledWindowMediaSurface> self,
                   olvista::QUICVideoConfiguration configuration, std::uint64_t identifier,
                   std::optional<platform::Task<void>> previous) -> asio::awaitable<void> {
        co_await self->applyReceivedConfiguration(std::move(configuration), identifier, std::move(previous));
    }(shared_from_this(), configuration, identifier, std::move(previous));
    auto task = platform::Task<void>::start(executor_, std::move(body));
    if (applicationIdentifier_ == identifier) {  // else it ended as it started and cleared itself
        applicationTask_ = std::move(task);
    }
}

asio::awaitable<void> PulledWindowMediaSurface::applyReceivedConfiguration(
    olvista::QUICVideoConfiguration configuration, std::uint64_t identifier,
    std::optional<platform::Task<void>> previous) {
    // A cancellation from `close` then ends only the waits it interrupts, and the body still
    // reaches `fail` and `finishApplication`.
    co_await keepAwaitingWhenCancelled();
    std::exception_ptr failure;
    try {
        if (previous) {
            // The previous outcome is ignored: that task reported its own failure.
            auto awaited = awaitTaskQuietly(*previous);
            co_await std::move(awaited);
        }
        if (auto old = std::exchange(datagrams_, nullptr)) {
            co_await old->close();  // every configuration gets a lane of its own
        }
        co_await ensureCurrent();
        if (receiver_) {
            receiver_->receive(configuration, configuration_.generation);
        }
        // From here a further configuration can be queued; its task waits for this one.
        pendingReceivedConfiguration_.reset();
        co_await configuration_.handlers.onVideoConfiguration(configuration_.surfaceIdentifier,
                                                              configuration.configuration());
        co_await ensureCurrent();
        // A new configuration has to start from a keyframe.
        needsKeyframe_ = true;
        auto lane = videoDatagrams();
        co_await lane->activate(configuration.epoch());
        co_await ensureCurrent();
        if (!receiver_) {
            failWith(Code::invalidConfiguration);
        }
        const auto epoch = receiver_->completeApplication(
            configuration.epoch(), configuration_.surfaceIdentifier, configuration_.generation);
        // A named message: GCC 12 destroys an aggregate built inside a co_await expression twice.
        olvista::QUICControlMessage acknowledgment{
            olvista::QUICControlMessage::VideoConfigurationAcknowledgment{epoch,
                                                                          configuration_.surfaceIdentifier}};
        // The acknowledgment goes out only once the lane is active at the configuration's epoch.
        co_await configuration_.sendControl(std::move(acknowledgment));
        co_await ensureCurrent();
    } catch (...) {
        failure = std::current_exception();
    }
    // Any failure, cancellation included, goes through `fail`, which drops it once closing has
    // begun.
    if (failure) {
        fail(failure);
    }
    finishApplication(identifier);
}

// An older task finishing leaves a newer one's bookkeeping alone.
void PulledWindowMediaSurface::finishApplication(std::uint64_t identifier) {
    if (applicationIdentifier_ == identifier) {
        applicationTask_.reset();
        applicationIdentifier_.reset();
    }
}

// Frames the receiver does not accept for this epoch, surface and generation are refused with
// false. The check is repeated after the handler, since its await may let a new configuration or
// close run.
asio::awaitable<bool> PulledWindowMediaSurface::deliverVideo(olvista::VideoFramePayload frame,
                                                             std::uint64_t epoch) {
    co_await ensureCurrent();
    const auto surface = configuration_.surfaceIdentifier;
    const auto generation = configuration_.generation;
    if (!receiver_ || !receiver_->acceptsFrame(epoch, surface, generation)) {
        co_return false;
    }
    // A non-keyframe while a keyframe is awaited fails the delivery and leaves `needsKeyframe_`
    // set.
    if (needsKeyframe_ && !frame.isKeyframe) {
        failWith(Code::invalidFrame);
    }
    needsKeyframe_ = false;
    co_await configuration_.handlers.onVideo(surface, std::move(frame));
    co_await ensureCurrent();
    co_return receiver_ && receiver_->acceptsFrame(epoch, surface, generation);
}

// Only the first failure is reported, and none once closing has begun; the surface is not closed
// by it.
void PulledWindowMediaSurface::fail(std::exception_ptr error) {
    if (hasFailed_ || closing_.hasBegun()) {
        return;
    }
    hasFailed_ = true;
    reportFailure(std::move(error));
}

// Wraps the error with the lease and runs the handler as a task of its own, so callers need not
// await it. Unlike `fail`, it is not gated, so `closeBody` uses it directly.
void PulledWindowMediaSurface::reportFailure(std::exception_ptr error) {
    auto failure = std::make_exception_ptr(PulledWindowMediaFailure(std::move(error), surfaceLease_));
    auto body = [](PulledWindowMediaHandlers handlers, std::uint32_t surface,
                   std::exception_ptr failure) -> asio::awaitable<void> {
        co_await handlers.onSurfaceFailure(surface, failure);
    }(configuration_.handlers, configuration_.surfaceIdentifier, failure);
    platform::Task<void>::start(executor_, std::move(body));
}

// Compares with the pending configuration when there is one, else with the active one. With
// pending epoch 5, epoch 4 is stale and 5 or 6 is not; with no configuration or no sender (client)
// nothing is stale.
bool PulledWindowMediaSurface::isStale(std::uint64_t epoch) const {
    if (!sender_) {
        return false;
    }
    const auto& reference =
        sender_->pendingConfiguration() ? sender_->pendingConfiguration() : sender_->activeConfiguration();
    return reference && epoch < reference->epoch();
}

// Works on a copy of the sender and commits it only after the lane is active and the surface still
// current, so any throw leaves `sender_` as it was.
asio::awaitable<void> PulledWindowMediaSurface::receiveAcknowledgmentBody(std::uint64_t epoch) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCurrent();
    if (configuration_.localRole != QUICStreamOpener::host || !sender_) {
        failWith(Code::unexpectedControl);
    }
    if (isStale(epoch)) {
        co_return;
    }
    auto sender = *sender_;
    sender.receiveAcknowledgment(epoch, configuration_.surfaceIdentifier, configuration_.generation);
    auto lane = videoDatagrams();
    co_await lane->activate(epoch);
    co_await ensureCurrent();
    sender_ = std::move(sender);
}

// Callers set exactly one of receipt and request. A closed or failed surface drops feedback
// quietly instead of throwing.
asio::awaitable<void> PulledWindowMediaSurface::receiveFeedbackBody(
    std::optional<olvista::QUICVideoFrameReceipt> receipt,
    std::optional<olvista::QUICVideoKeyframeRequest> request) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    if (closing_.hasBegun() || hasFailed_) {
        co_return;
    }
    co_await ensureCurrent();
    if (isStale(receipt ? receipt->configurationEpoch() : request->configurationEpoch())) {
        co_return;
    }
    auto lane = videoDatagrams();
    if (receipt) {
        co_await lane->receiveReceipt(*receipt);
    } else {
        co_await lane->receiveKeyframeRequest(*request);
    }
}

// Order: cancel the application, give back the barriers' epochs, close the lane, wait for the
// application, drop the remaining state, then `finish`.
asio::awaitable<void> PulledWindowMediaSurface::closeBody() {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    // Later closers wait in `begin` until `finish` below, even when cancelled.
    const bool closesHere = co_await closing_.begin();
    if (!closesHere) {
        co_return;
    }
    auto application = applicationTask_;
    if (application) {
        application->cancel();
    }
    // Giving the lease's epochs back can fail; the owner hears of it even while closing.
    auto cancelBarrier = [this](auto& barrier) {
        if (barrier && barrier->surfaceLease() && barrier->surfaceLease()->isCurrent()) {
            try {
                barrier->cancel(configuration_.generation);
            } catch (...) {
                reportFailure(std::current_exception());
            }
        }
    };
    cancelBarrier(sender_);
    cancelBarrier(receiver_);
    if (auto lane = datagrams_) {
        co_await lane->close();
    }
    if (application) {
        auto awaited = awaitTaskQuietly(*application);
        co_await std::move(awaited);
    }
    datagramAdmission_.reset();  // ends the registration with the admission gate
    applicationTask_.reset();
    applicationIdentifier_.reset();
    pendingReceivedConfiguration_.reset();
    datagrams_.reset();
    // Last, so waiting closers return only after everything above has ended.
    closing_.finish();
}

// Each public entry wraps its body so cancellation shows only in explicit checks and interrupted
// waits; the body's own failure still reaches the caller, with the caller's setting restored.
asio::awaitable<void> PulledWindowMediaSurface::receiveAcknowledgment(std::uint64_t epoch) {
    auto body = receiveAcknowledgmentBody(epoch);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> PulledWindowMediaSurface::receiveReceipt(olvista::QUICVideoFrameReceipt receipt) {
    auto body = receiveFeedbackBody(receipt, std::nullopt);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> PulledWindowMediaSurface::receiveKeyframeRequest(
    olvista::QUICVideoKeyframeRequest request) {
    auto body = receiveFeedbackBody(std::nullopt, request);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

// Safe to call more than once or concurrently: every caller returns once the single close is done.
asio::awaitable<void> PulledWindowMediaSurface::close() {
    auto body = closeBody();
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

}  // namespace kestrand
