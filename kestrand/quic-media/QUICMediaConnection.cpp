#include "kestrand/quic-media/QUICMediaConnection.hpp"

#include <algorithm>

#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-media/QUICMediaConnectionError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICReliableRecordKind.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "platform/async/FirstOf.hpp"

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

std::uint8_t keyOf(QUICStreamKind kind) {
    return static_cast<std::uint8_t>(kind);
}

bool contains(const std::vector<std::string>& features, std::string_view feature) {
    return std::find(features.begin(), features.end(), feature) != features.end();
}

}  // namespace

std::shared_ptr<QUICMediaConnection> QUICMediaConnection::make(asio::any_io_executor executor,
                                                               Configuration configuration) {
    const auto& registry = configuration.registry;
    const bool registryIsFresh = registry.isAuthenticated() && !registry.isClosed() &&
                                 registry.channelCount() == 0 && registry.pendingOperationCount() == 0 &&
                                 registry.operationHistoryCount() == 0;
    const auto& identities = configuration.channelIdentities;
    const bool identitiesMatch = identities &&
                                 identities->sessionIdentifier() == registry.sessionIdentifier() &&
                                 identities->generation() == registry.generation() &&
                                 identities->localRole() == configuration.localRole;
    const bool usesDatagrams = configuration.usesVideoDatagrams || configuration.usesAudioDatagrams;
    const bool audioDatagramsWithoutCodec = configuration.usesAudioDatagrams && !configuration.audioSender;
    const bool pulledWindowsWithoutDatagrams =
        contains(configuration.selectedFeatures, olvista::ProtocolFeature::pulledWindows) &&
        !configuration.usesVideoDatagrams;
    if (!registryIsFresh || !identitiesMatch || (usesDatagrams && !configuration.datagramTransport) ||
        audioDatagramsWithoutCodec || pulledWindowsWithoutDatagrams || configuration.generation == 0 ||
        !configuration.isCurrent || !configuration.sendControl || !configuration.onFailure ||
        !configuration.openStream || !configuration.surfaceEpochRegistry) {
        fail(Code::invalidConfiguration);
    }
    return std::shared_ptr<QUICMediaConnection>(
        new QUICMediaConnection(std::move(executor), std::move(configuration)));
}

QUICMediaConnection::QUICMediaConnection(asio::any_io_executor executor, Configuration configuration)
    : executor_(std::move(executor)), configuration_(std::move(configuration)) {}

// ---------------------------------------------------------------------------------------------
// Preconditions and failure

void QUICMediaConnection::ensureCanSendNow() const {
    if (isClosed_ || hasFailed_) {
        fail(Code::closed);
    }
    const auto& registry = configuration_.registry;
    if (!configuration_.isCurrent() || !registry.isAuthenticated() || registry.isClosed()) {
        failStale();
    }
}

asio::awaitable<void> QUICMediaConnection::ensureCanSend() {
    if (isClosed_ || hasFailed_) {
        fail(Code::closed);
    }
    co_await throwIfCurrentTaskCancelled();
    ensureCanSendNow();
}

void QUICMediaConnection::requireHandlers() const {
    if (!handlers_) {
        fail(Code::handlersNotInstalled);
    }
}

asio::awaitable<void> QUICMediaConnection::reportFailure(std::exception_ptr error) {
    if (hasFailed_ || isClosed_) {
        co_return;
    }
    hasFailed_ = true;
    {
        auto awaited = configuration_.onFailure(error);
        co_await std::move(awaited);
    }
}

asio::awaitable<void> QUICMediaConnection::escalate(std::exception_ptr error) {
    auto self = shared_from_this();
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
    sendTasks_.erase(keyOf(kind));
    if (failure) {
        {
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
    if (handlers_) {
        fail(Code::invalidConfiguration);
    }
    handlers_ = std::move(handlers);
    if (configuration_.usesVideoDatagrams && configuration_.datagramTransport) {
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
        // Frames received as datagrams are not delivered by this host.
        lane.onVideo = [](olvista::VideoFramePayload, std::uint64_t) -> asio::awaitable<bool> {
            co_return false;
        };
        lane.onVideoReady = [weak]() -> asio::awaitable<void> {
            if (auto connection = weak.lock()) {
                co_await connection->laneWantsKeyframe();
            }
        };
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
    co_await ensureCanSend();
}

asio::awaitable<void> QUICMediaConnection::laneWantsKeyframe() {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    if (isClosed_ || hasFailed_ || !configuration_.isCurrent()) {
        co_return;
    }
    needsVideoKeyframe_ = true;
    if (!isConfiguringVideo_ && handlers_) {
        auto onVideoReady = handlers_->onVideoReady;
        co_await onVideoReady();
    }
}

asio::awaitable<void> QUICMediaConnection::forwardFeedback(QUICVideoDatagramFeedbackEvent event) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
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
    if (configuration_.localRole != QUICStreamOpener::host) {
        fail(Code::unexpectedControl);
    }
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
        stoppedWaiting = outcome.index() == 1;
    } catch (...) {
        failure = std::current_exception();
    }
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
    if (failure) {
        videoConfigurationTask_.reset();
        {
            auto awaited = escalate(failure);
            co_await std::move(awaited);
        }
    }
}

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
            auto found = sendTasks_.find(keyOf(QUICStreamKind::video));
            if (found != sendTasks_.end()) {
                auto inFlight = found->second;
                co_await inFlight.result();
            }
            co_await ensureCanSend();
            const auto proposal =
                configuration_.videoSender.propose(configuration, configuration_.generation);
            needsVideoKeyframe_ = true;
            {
                auto awaited = configuration_.sendControl(QUICControlMessage{proposal});
                co_await std::move(awaited);
            }
            co_await ensureCanSend();
            co_await waitForVideoAcknowledgment(proposal.epoch());
            co_await ensureCanSend();
            continue;
        }
        isConfiguringVideo_ = false;
        if (handlers_) {
            auto onVideoReady = handlers_->onVideoReady;
            co_await onVideoReady();
        }
        co_await ensureCanSend();
        if (!pendingVideoConfiguration_) {
            videoConfigurationTask_.reset();
            co_return;
        }
        isConfiguringVideo_ = true;
    }
}

asio::awaitable<void> QUICMediaConnection::waitForVideoAcknowledgment(std::uint64_t epoch) {
    co_await throwIfCurrentTaskCancelled();
    if (configuration_.videoSender.acceptsFrame(epoch, QUICMediaSurface::display,
                                                configuration_.generation)) {
        co_return;  // the acknowledgment came before the wait
    }
    auto waiter = platform::Waiter<void>::make();
    videoAcknowledgment_ = waiter;
    std::weak_ptr<QUICMediaConnection> weak = shared_from_this();
    auto executor = executor_;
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
    auto sender = configuration_.videoSender;
    sender.receiveAcknowledgment(epoch, surfaceIdentifier, configuration_.generation);
    if (auto lane = videoDatagrams_) {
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
    if (sourceGeneration != currentVideoSourceGeneration_ || isConfiguringVideo_) {
        co_return false;
    }
    const auto& active = configuration_.videoSender.activeConfiguration();
    if (!active) {
        co_return false;
    }
    const auto epoch = active->epoch();
    if (!configuration_.videoSender.acceptsFrame(epoch, QUICMediaSurface::display,
                                                 configuration_.generation)) {
        co_return false;
    }
    if (needsVideoKeyframe_ && !frame.isKeyframe) {
        co_return false;
    }
    if (sendTasks_.contains(keyOf(QUICStreamKind::video))) {
        needsVideoKeyframe_ = true;
        noteFrameDroppedBehindSend();
        co_return false;
    }
    needsVideoKeyframe_ = false;
    auto body = [](std::shared_ptr<QUICMediaConnection> self, olvista::VideoFramePayload frame,
                   std::uint64_t epoch) -> asio::awaitable<bool> {
        co_return co_await self->sendVideoFrame(std::move(frame), epoch);
    }(self, std::move(frame), epoch);
    auto task = platform::Task<bool>::start(executor_, std::move(body));
    sendTasks_.insert_or_assign(keyOf(QUICStreamKind::video), task);
    auto awaiting = awaitSendTask(task, QUICStreamKind::video);
    const bool sent = co_await std::move(awaiting);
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
        co_await stream.send(std::move(bytes), false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellationError(failure)) {
            stream.cancel();
        }
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICMediaConnection::openSendingStream(QUICStreamKind kind) {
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
    if (failure) {
        stream.cancel();
        co_await stream.finish();
        std::rethrow_exception(failure);
    }
    olvista::QUICReliableRecordEncoder encoder(header, QUICStreamOpener::host);
    encoder.authorizeAfterAuthentication();
    sendingStreams_.insert_or_assign(keyOf(kind), SendingStream{stream, std::move(encoder)});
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
    if (!sendingStreams_.contains(key)) {
        co_await openSendingStream(kind);
    }
    auto found = sendingStreams_.find(key);
    if (found == sendingStreams_.end()) {
        fail(Code::closed);
    }
    auto encoder = found->second.encoder;
    const auto recordKind = kind == QUICStreamKind::video ? olvista::QUICReliableRecordKind::video
                                                          : olvista::QUICReliableRecordKind::audio;
    const auto record = encoder.encode(recordKind, payload, configurationEpoch);
    found->second.encoder = std::move(encoder);
    auto stream = found->second.stream;
    std::size_t offset = 0;
    while (offset < record.size()) {
        ensurePieceMayGo();
        const bool cancelled = co_await currentTaskIsCancelled();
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

asio::awaitable<std::exception_ptr> QUICMediaConnection::inboundStreamRefusal(
    const olvista::QUICStreamHeader& header) {
    std::exception_ptr refusal;
    try {
        co_await ensureCanSend();
        requireHandlers();
        // This host takes no media from the client: every inbound media stream is refused,
        // whatever its kind.
        (void)header;
        fail(Code::invalidConfiguration);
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
    stream.cancel();
    co_await stream.finish();
    if (refusal) {
        std::rethrow_exception(refusal);
    }
}

// ---------------------------------------------------------------------------------------------
// Inbound media control

asio::awaitable<bool> QUICMediaConnection::receiveBody(QUICControlMessage message) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureCanSend();
    requireHandlers();
    const bool isHost = configuration_.localRole == QUICStreamOpener::host;
    auto& value = message.value;
    if (std::holds_alternative<olvista::QUICVideoConfiguration>(value)) {
        // Configurations go from the host to the client only.
        fail(Code::unexpectedControl);
    }
    if (const auto* ack = std::get_if<QUICControlMessage::VideoConfigurationAcknowledgment>(&value)) {
        if (ack->surfaceIdentifier != QUICMediaSurface::display) {
            co_await routePulledWindowBody(ack->surfaceIdentifier, ack->epoch);
            co_return true;
        }
        if (!isHost) {
            fail(Code::unexpectedControl);
        }
        co_await completeVideoAcknowledgment(ack->epoch, ack->surfaceIdentifier);
        co_return true;
    }
    if (std::holds_alternative<olvista::QUICAudioConfiguration>(value)) {
        fail(Code::unexpectedControl);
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
            co_await routePulledWindowBody(receipt->surfaceIdentifier(), receipt->configurationEpoch());
            co_return true;
        }
        auto lane = videoDatagrams_;
        if (!isHost || !lane) {
            fail(Code::unexpectedControl);
        }
        co_await lane->receiveReceipt(*receipt);
        co_return true;
    }
    if (const auto* request = std::get_if<olvista::QUICVideoKeyframeRequest>(&value)) {
        if (request->surfaceIdentifier() != QUICMediaSurface::display) {
            co_await routePulledWindowBody(request->surfaceIdentifier(), request->configurationEpoch());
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
    auto sender = *configuration_.audioSender;
    sender.receiveAcknowledgment(epoch, configuration_.generation);
    if (!sender.activeConfiguration()) {
        fail(Code::invalidConfiguration);
    }
    co_await ensureCanSend();
    configuration_.audioSender = std::move(sender);
}

asio::awaitable<void> QUICMediaConnection::routePulledWindowBody(std::uint32_t surfaceIdentifier,
                                                                 std::uint64_t epoch) {
    co_await ensureCanSend();
    requireHandlers();
    if (!contains(configuration_.selectedFeatures, olvista::ProtocolFeature::pulledWindows) ||
        !configuration_.usesVideoDatagrams) {
        throw olvista::QUICControlError::featureNotNegotiated(olvista::ProtocolFeature::pulledWindows);
    }
    if (configuration_.localRole != QUICStreamOpener::host) {
        fail(Code::unexpectedControl);
    }
    if (configuration_.surfaceEpochRegistry->containsRetiredEpoch(surfaceIdentifier, epoch)) {
        co_return;  // late body of a surface that is gone
    }
    // This host creates no pulled-window surfaces.
    throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::wrongSurface);
}

// ---------------------------------------------------------------------------------------------
// Close

asio::awaitable<void> QUICMediaConnection::closeBody() {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    if (didClose_) {
        co_return;
    }
    if (isClosed_) {
        auto waiter = platform::Waiter<void>::make();
        closeWaiters_.push_back(waiter);
        co_await waiter->wait();
        co_return;
    }
    isClosed_ = true;
    if (auto waiter = std::exchange(videoAcknowledgment_, nullptr)) {
        waiter->fail(std::make_exception_ptr(QUICMediaConnectionError(Code::closed)));
    }
    const auto generation = configuration_.generation;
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
    std::vector<platform::Task<bool>> sends;
    for (auto& [kind, task] : sendTasks_) {
        sends.push_back(task);
    }
    std::vector<platform::Task<void>> others;
    if (videoConfigurationTask_) {
        others.push_back(*videoConfigurationTask_);
    }
    std::vector<QUICTransferStream> streams;
    for (auto& [kind, sending] : sendingStreams_) {
        streams.push_back(sending.stream);
    }
    for (auto& task : sends) {
        task.cancel();
    }
    for (auto& task : others) {
        task.cancel();
    }
    for (auto& stream : streams) {
        stream.cancel();
    }
    if (auto lane = videoDatagrams_) {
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
    for (auto& stream : streams) {
        co_await stream.finish();
    }
    sendingStreams_.clear();
    sendTasks_.clear();
    handlers_.reset();
    videoDatagrams_.reset();
    videoConfigurationTask_.reset();
    pendingVideoConfiguration_.reset();
    try {
        configuration_.registry.closeSession(generation);
    } catch (...) {
    }
    didClose_ = true;
    auto waiters = std::move(closeWaiters_);
    closeWaiters_.clear();
    for (auto& waiter : waiters) {
        waiter->resume();
    }
}

// Public entry points: cancellation of the caller shows in the explicit checks and the waits it
// interrupts, so reports and closes still finish; the caller's own setting is restored after.

asio::awaitable<void> QUICMediaConnection::start(Handlers handlers) {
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

asio::awaitable<void> QUICMediaConnection::close() {
    auto body = closeBody();
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

}  // namespace kestrand
