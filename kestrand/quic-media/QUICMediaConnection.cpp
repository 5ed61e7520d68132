#include "kestrand/quic-media/QUICMediaConnection.hpp"

#include <algorithm>

#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// the lane callbacks are inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The media connection's making, its checks and failure path, and its start with the lanes the
// session negotiated. The rest of its work lives beside this file, one concern a file: the video
// configuration barrier, the video lane, the audio path, reliable media streams, inbound control,
// the receiving side, pulled-window surfaces and close.

namespace kestrand {

using olvista::QUICMediaSurface;
using olvista::QUICStreamKind;
using olvista::QUICStreamOpener;

void QUICMediaConnection::fail(Code code) {
    throw QUICMediaConnectionError(code);
}

void QUICMediaConnection::failStale() {
    throw olvista::QUICReliableStreamError(olvista::QUICReliableStreamError::Code::staleGeneration);
}

bool QUICMediaConnection::selectsPulledWindows(const std::vector<std::string>& features) {
    return std::find(features.begin(), features.end(), olvista::ProtocolFeature::pulledWindows) !=
           features.end();
}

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
        selectsPulledWindows(configuration.selectedFeatures) && !configuration.usesVideoDatagrams;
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
    : executor_(std::move(executor)), configuration_(std::move(configuration)) {
    if (const auto& sender = configuration_.audioSender) {
        audioReceiver_.emplace(configuration_.generation, sender->selectedCodec());
    }
}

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

asio::awaitable<void> QUICMediaConnection::ensureStarted() {
    co_await ensureCanSend();
    requireHandlers();
}

asio::awaitable<void> QUICMediaConnection::ensureHostMaySend() {
    co_await ensureStarted();
    if (configuration_.localRole != QUICStreamOpener::host) {
        fail(Code::unexpectedControl);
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
    auto awaiting = awaitTaskOutcome(std::move(task));
    auto outcome = co_await std::move(awaiting);
    sendTasks_.erase(keyOf(kind));
    if (outcome.failure) {
        auto awaited = escalate(outcome.failure);
        co_await std::move(awaited);
    }
    co_return outcome.value;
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
    co_await ensureCanSend();
}

asio::awaitable<void> QUICMediaConnection::start(Handlers handlers) {
    auto body = startBody(std::move(handlers));
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

}  // namespace kestrand
