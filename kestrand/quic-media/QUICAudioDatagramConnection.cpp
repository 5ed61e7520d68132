/*
 * Runs the audio of one session over media datagrams as an epoch-guarded lane. `make` checks the
 * settings and fixes the limits. `activate` retires the previous work and installs a strictly
 * newer configuration; on the client it also builds a fresh delivery that starts from the previous
 * adaptive playout delay. `send`, on the host, runs `sendPacket` in a task of its own that cuts
 * one encoded packet into datagrams and re-checks the lane after every await. `retire` and `close`
 * move `revision_` and cancel that work. Each public entry point wraps its body in
 * `insulatedFromCancellationThrows`, and each body keeps awaiting when its caller is cancelled.
 */
#include "kestrand/quic-media/QUICAudioDatagramConnection.hpp"

#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-media/QUICMediaConnectionError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-media/QUICAudioPacketCodec.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-media/QUICDatagramPacketizer.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"

namespace kestrand {

using Code = QUICMediaConnectionError::Code;
using olvista::QUICDatagramError;

namespace {

// Marked noreturn so that callers can use it as the last statement of a branch with no return
// after it.
[[noreturn]] void fail(Code code) {
    throw QUICMediaConnectionError(code);
}

// Rethrows the stored exception only to look at its type. It answers true just for a
// `QUICDatagramError` whose code is `datagramTooLarge`; any other code or exception type answers
// false. Its one caller passes a failure it has already checked is set.
bool isTooLarge(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const QUICDatagramError& datagramError) {
        return datagramError.code == QUICDatagramError::Code::datagramTooLarge;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The per-datagram byte bound comes from the audio codec's largest packet, cast to the signed type
// the limits take. The buffered-byte bound comes from the reliable-stream limits. The remaining
// numbers are passed through as they stand.
olvista::QUICDatagramLimits QUICAudioDatagramConnection::defaultLimits() {
    return olvista::QUICDatagramLimits(
        static_cast<std::int64_t>(olvista::QUICAudioPacketCodec::maximumPacketByteCount),
        olvista::QUICReliableStreamLimits::maximumAudioDatagramBufferedByteCount, 32, 512, 2'048, 256,
        40'000'000);
}

std::shared_ptr<QUICAudioDatagramConnection> QUICAudioDatagramConnection::make(asio::any_io_executor executor,
                                                                               Configuration configuration) {
    // Rejected before any object exists, with the same error kind the limits use. Here it is the
    // only check on the configuration.
    if (configuration.playoutDelayNanoseconds == 0) {
        throw QUICDatagramError(QUICDatagramError::Code::invalidLimits);
    }
    // Limits given in the configuration win; otherwise every audio lane gets `defaultLimits()`.
    auto limits = configuration.limits ? *configuration.limits : defaultLimits();
    // Built with `new` because the constructor is private and `make_shared` cannot reach it.
    // Shared ownership is required because every body calls `shared_from_this`.
    return std::shared_ptr<QUICAudioDatagramConnection>(
        new QUICAudioDatagramConnection(std::move(executor), std::move(configuration), limits));
}

QUICAudioDatagramConnection::QUICAudioDatagramConnection(asio::any_io_executor executor,
                                                         Configuration configuration,
                                                         olvista::QUICDatagramLimits limits)
    : executor_(std::move(executor)), settings_(std::move(configuration)), limits_(limits) {}

// Awaited after every suspension point. It awaits `closing_.ensureOpen()` and then asks the
// session's `isCurrent` callback, throwing `staleGeneration` when that answers false. It cannot be
// a plain check because `ensureOpen` is itself awaitable.
asio::awaitable<void> QUICAudioDatagramConnection::sessionChecks() {
    co_await closing_.ensureOpen();
    if (!settings_.isCurrent()) {
        throw olvista::QUICReliableStreamError(olvista::QUICReliableStreamError::Code::staleGeneration);
    }
}

asio::awaitable<void> QUICAudioDatagramConnection::activateBody(
    olvista::QUICAudioConfiguration configuration) {
    // Holding `self` keeps the object alive across the awaits even if every other owner lets go
    // meanwhile.
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await sessionChecks();
    // A second activation while one is still in progress is refused, not queued.
    if (isActivating_) {
        fail(Code::invalidConfiguration);
    }
    // Epochs must strictly increase. With a current epoch of 3, epoch 3 fails and epoch 4
    // proceeds. With no configuration yet, any epoch except 0 proceeds.
    const bool advances =
        configuration_ ? configuration.epoch() > configuration_->epoch() : configuration.epoch() != 0;
    if (!advances) {
        fail(Code::invalidConfiguration);
    }
    isActivating_ = true;
    // Read before `retireBody` resets `delivery_`, so the new delivery continues from the adapted
    // delay instead of restarting at the configured one.
    std::optional<std::uint64_t> previousDelay;
    if (delivery_) {
        previousDelay = delivery_->adaptivePlayoutDelayNanoseconds();
    }
    // The failure is parked rather than rethrown at once, so that `isActivating_` is cleared on
    // every path before the error leaves.
    std::exception_ptr failure;
    try {
        // The returned revision tells whether another retirement ran while this one was awaiting
        // its tasks.
        const auto revision = co_await retireBody();
        co_await sessionChecks();
        // The configuration is stored even when a later retirement overtook this one; the lane
        // then holds the new epoch but stays retired.
        configuration_ = configuration;
        if (revision_ == revision) {
            isRetired_ = false;
            // Only the client receives, so only the client gets a delivery. The host uses
            // `configuration_` alone, to match incoming sends.
            if (settings_.localRole == olvista::QUICStreamOpener::client) {
                delivery_.emplace(settings_.sessionIdentifier, configuration, limits_,
                                  settings_.playoutDelayNanoseconds,
                                  olvista::QUICAudioDatagramDelivery::defaultMaximumPlayoutDelayNanoseconds,
                                  previousDelay, maximumConcealmentSampleCount);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    isActivating_ = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<std::uint64_t> QUICAudioDatagramConnection::retireBody() {
    auto self = shared_from_this();
    // The revision moves first, so a `sendPacket` that resumes after any of the awaits below sees
    // `moved()` and returns false.
    const auto revision = ++revision_;
    isRetired_ = true;
    delivery_.reset();
    // Local copies of the task handles, because the members may be replaced or reset while this
    // coroutine is suspended.
    auto deadline = deadlineTask_;
    auto consumer = consumerTask_;
    auto sending = sendTask_;
    // Every task is cancelled before any is awaited, so they wind down side by side instead of one
    // after another.
    for (const auto* task : {&deadline, &consumer}) {
        if (*task) {
            (*task)->cancel();
        }
    }
    // Only cancelled here; `sendTask_` is cleared by `sendBody` itself once its awaited outcome
    // arrives.
    if (sending) {
        sending->cancel();
    }
    for (auto* task : {&deadline, &consumer}) {
        if (*task) {
            auto awaited = awaitTaskQuietly(**task);
            co_await std::move(awaited);
        }
    }
    if (sending) {
        auto awaited = awaitTaskQuietly(*sending);
        co_await std::move(awaited);
    }
    // A newer retirement that started during the awaits owns the members now, so this one leaves
    // them alone.
    if (revision_ == revision) {
        deadlineTask_.reset();
        consumerTask_.reset();
    }
    co_return revision;
}

asio::awaitable<bool> QUICAudioDatagramConnection::sendBody(olvista::QUICAudioPacket packet,
                                                            olvista::QUICAudioConfiguration configuration) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await sessionChecks();
    // A send that cannot go out here answers false rather than failing. That covers a client, a
    // configuration other than the active one, and a retired lane.
    if (settings_.localRole != olvista::QUICStreamOpener::host || configuration_ != configuration ||
        isRetired_) {
        co_return false;
    }
    // One send at a time; a second overlapping send throws `concurrentSend` instead of being
    // dropped.
    if (sendTask_) {
        fail(Code::concurrentSend);
    }
    const auto revision = revision_;
    // The send coroutine takes its arguments by value, so nothing refers to this frame once it
    // runs as its own task.
    auto body = [](std::shared_ptr<QUICAudioDatagramConnection> self, olvista::QUICAudioPacket packet,
                   olvista::QUICAudioConfiguration configuration,
                   std::uint64_t revision) -> asio::awaitable<bool> {
        co_return co_await self->sendPacket(std::move(packet), std::move(configuration), revision);
    }(self, std::move(packet), configuration, revision);
    auto task = platform::Task<bool>::start(executor_, std::move(body));
    // Stored so that `retireBody` and `closeBody` can cancel the send while this caller waits for
    // it.
    sendTask_ = task;
    auto awaiting = awaitTaskOutcome(std::move(task));
    const auto outcome = co_await std::move(awaiting);
    sendTask_.reset();
    if (outcome.failure) {
        // A cancellation explains itself only when the revision moved, that is, when a retirement
        // cancelled the send; that case answers false. A cancellation with no retirement, and any
        // other error, propagates.
        if (isCancellationError(outcome.failure) && moved(revision)) {
            co_return false;  // retired under the send
        }
        std::rethrow_exception(outcome.failure);
    }
    co_return outcome.value;
}

asio::awaitable<bool> QUICAudioDatagramConnection::sendPacket(olvista::QUICAudioPacket packet,
                                                              olvista::QUICAudioConfiguration configuration,
                                                              std::uint64_t revision) {
    // Encoded once under the configuration's epoch; every datagram of the packet carries pieces of
    // these bytes.
    auto encoded = olvista::QUICAudioPacketCodec::encode(packet, configuration, configuration.epoch());
    olvista::QUICMediaMetadata metadata;
    // Audio always travels on the display surface and is never a keyframe. The sequence number and
    // presentation timestamp come from the packet's span.
    metadata.kind = olvista::QUICMediaKind::audio;
    metadata.sessionIdentifier = settings_.sessionIdentifier;
    metadata.surfaceIdentifier = olvista::QUICMediaSurface::display;
    metadata.configurationEpoch = configuration.epoch();
    metadata.frameSequenceNumber = packet.span().sequenceNumber;
    metadata.presentationTimestamp = packet.span().presentationTimestamp;
    metadata.isKeyframe = false;
    std::exception_ptr failure;
    try {
        // This first size only sets how the packetizer cuts the frame; each datagram is sized
        // again below.
        const auto firstSize = co_await settings_.transport.maximumDatagramByteCount();
        co_await sessionChecks();
        // A retirement during the await cancels the packet before any datagram of it leaves.
        if (moved(revision)) {
            co_return false;
        }
        olvista::QUICDatagramPacketizer packetizer(
            olvista::QUICMediaFrame{metadata, olvista::SharedBytes(std::move(encoded))}, firstSize, limits_);
        while (auto datagram = packetizer.next()) {
            co_await sessionChecks();
            if (moved(revision)) {
                co_return false;
            }
            // The path may have shrunk since the last datagram: each one is cut for the size now.
            const auto size = co_await settings_.transport.maximumDatagramByteCount();
            co_await sessionChecks();
            if (moved(revision)) {
                co_return false;
            }
            // If the current size cannot hold this datagram, encoding throws `datagramTooLarge`,
            // and the catch below turns that into a dropped packet.
            auto bytes = olvista::QUICDatagramCodec::encode(*datagram, size, limits_);
            co_await settings_.transport.send(std::move(bytes));
        }
        co_await sessionChecks();
    } catch (...) {
        failure = std::current_exception();
    }
    // Only the too-large case is absorbed as false. Stale sessions, closing and transport errors
    // all propagate to `sendBody`.
    if (failure) {
        if (isTooLarge(failure)) {
            co_return false;  // the packet no longer fits the path: dropped
        }
        std::rethrow_exception(failure);
    }
    // True only if no retirement happened after the last datagram went out.
    co_return !moved(revision);
}

asio::awaitable<void> QUICAudioDatagramConnection::closeBody() {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    // `begin()` answers true for the first closer only; every later call returns here without
    // doing the work again.
    const bool closesHere = co_await closing_.begin();
    if (!closesHere) {
        co_return;
    }
    // Cancelled before `retireBody` runs, so the send stops at its next await; `retireBody` then
    // waits for it through its own copy.
    if (sendTask_) {
        sendTask_->cancel();
    }
    co_await retireBody();
    // With no configuration left, `sendBody` can no longer match one, on top of the closed state
    // that `sessionChecks` reports.
    configuration_.reset();
    sendTask_.reset();
    // Marks the close as done, which `didClose()` reports.
    closing_.finish();
}

// Each public entry point only runs its body under `insulatedFromCancellationThrows`; all of the
// logic lives in the matching body.
asio::awaitable<void> QUICAudioDatagramConnection::activate(olvista::QUICAudioConfiguration configuration) {
    auto body = activateBody(std::move(configuration));
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<std::uint64_t> QUICAudioDatagramConnection::retire() {
    auto body = retireBody();
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<bool> QUICAudioDatagramConnection::send(olvista::QUICAudioPacket packet,
                                                        olvista::QUICAudioConfiguration configuration) {
    auto body = sendBody(std::move(packet), std::move(configuration));
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> QUICAudioDatagramConnection::close() {
    auto body = closeBody();
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

}  // namespace kestrand
