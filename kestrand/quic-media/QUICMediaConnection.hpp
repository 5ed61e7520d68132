#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/quic-media/QUICMediaDatagramTransport.hpp"
#include "kestrand/quic-media/QUICVideoDatagramConnection.hpp"
#include "kestrand/quic-media/QUICVideoDatagramFeedbackEvent.hpp"
#include "kestrand/quic-transport/QUICChannelIdentityRegistry.hpp"
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/messages/MediaPayloads.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-media/QUICAudioConfigurationSender.hpp"
#include "olvista/quic-media/QUICDatagramLimits.hpp"
#include "olvista/quic-media/QUICVideoConfigurationReceiver.hpp"
#include "olvista/quic-media/QUICVideoConfigurationSender.hpp"
#include "olvista/quic-media/QUICVideoSurfaceEpochRegistry.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"
#include "olvista/quic-session/QUICStreamKind.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

// The media of one authenticated QUIC session on the host: each stream configuration goes through
// the display's configuration barrier (announced, then acknowledged by the client) and the frames
// of the acknowledged epoch go out one at a time, as media datagrams when the client negotiated
// them and otherwise as records on a host-opened video stream. Frames that cannot go at once are
// dropped, never queued. Used on the session's executor; every operation re-checks the connection
// after each await, and the first failure is reported once and closes the connection.
class QUICMediaConnection : public std::enable_shared_from_this<QUICMediaConnection> {
public:
    // Outbound records are written in pieces of at most this size.
    static constexpr std::size_t recordPieceByteCount = 65'536;
    // How long a caller of `configureVideo` waits for the client's acknowledgment before it returns
    // with the configuration still announced (frames stay dropped until the acknowledgment).
    static constexpr std::chrono::seconds defaultConfigurationCallerWait{2};

    struct Handlers {
        std::function<asio::awaitable<void>(olvista::control_message::StreamConfig)> onVideoConfiguration;
        std::function<asio::awaitable<void>(olvista::QUICAudioConfiguration)> onAudioConfiguration;
        std::function<asio::awaitable<void>(olvista::VideoFramePayload)> onVideo;
        std::function<asio::awaitable<void>(olvista::AudioFramePayload)> onAudio;
        std::function<asio::awaitable<void>()> onAudioPlaybackReset;
        std::function<asio::awaitable<void>()> onVideoReady;
        std::function<asio::awaitable<void>(QUICVideoDatagramFeedbackEvent)> onVideoFeedback;
        std::function<asio::awaitable<void>()> onInboundDatagram;
    };

    struct SendingStream {
        QUICTransferStream stream;
        olvista::QUICReliableRecordEncoder encoder;
    };

    struct Configuration {
        std::uint64_t generation = 0;
        olvista::QUICStreamOpener localRole = olvista::QUICStreamOpener::host;
        std::function<bool()> isCurrent;
        std::function<asio::awaitable<void>(olvista::QUICControlMessage)> sendControl;
        std::function<asio::awaitable<void>(std::exception_ptr)> onFailure;
        std::function<asio::awaitable<QUICTransferStream>(olvista::QUICStreamHeader)> openStream;
        std::shared_ptr<QUICChannelIdentityRegistry> channelIdentities;
        std::optional<QUICMediaDatagramTransport> datagramTransport;
        olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
        bool usesVideoDatagrams = false;
        bool usesAudioDatagrams = false;
        std::vector<std::string> selectedFeatures;
        std::shared_ptr<olvista::QUICVideoSurfaceEpochRegistry> surfaceEpochRegistry;
        olvista::QUICDatagramLimits pulledWindowDatagramLimits = QUICVideoDatagramConnection::defaultLimits();
        olvista::QUICReliableChannelRegistry registry;
        olvista::QUICVideoConfigurationSender videoSender;
        olvista::QUICVideoConfigurationReceiver videoReceiver;
        std::optional<olvista::QUICAudioConfigurationSender> audioSender;
        std::chrono::nanoseconds configurationCallerWait = defaultConfigurationCallerWait;
    };

    // Throws QUICMediaConnectionError::invalidConfiguration when the registry is not fresh, the
    // identity registry belongs to another session, generation or role, datagrams are used without
    // a transport, or pulled windows are selected without video datagrams.
    static std::shared_ptr<QUICMediaConnection> make(asio::any_io_executor executor,
                                                     Configuration configuration);

    asio::awaitable<void> start(Handlers handlers);

    asio::awaitable<void> configureVideo(olvista::control_message::StreamConfig configuration,
                                         std::optional<std::uint64_t> sourceGeneration);
    asio::awaitable<bool> sendVideo(olvista::VideoFramePayload frame,
                                    std::optional<std::uint64_t> sourceGeneration);
    // True: a media body, handled here. False: not a media body.
    asio::awaitable<bool> receive(olvista::QUICControlMessage message);
    asio::awaitable<void> acceptStream(olvista::QUICStreamHeader header, QUICTransferStream stream);
    asio::awaitable<void> sendReliableRecord(olvista::QUICStreamKind kind, std::vector<std::uint8_t> payload,
                                             std::uint64_t configurationEpoch);
    asio::awaitable<void> close();

    // What the owner and tests read.
    std::uint64_t generation() const noexcept { return configuration_.generation; }
    olvista::QUICStreamOpener localRole() const noexcept { return configuration_.localRole; }
    bool usesVideoDatagrams() const noexcept { return configuration_.usesVideoDatagrams; }
    bool usesAudioDatagrams() const noexcept { return configuration_.usesAudioDatagrams; }
    bool hasDatagramTransport() const noexcept { return configuration_.datagramTransport.has_value(); }
    const std::vector<std::string>& selectedFeatures() const noexcept {
        return configuration_.selectedFeatures;
    }
    const olvista::QUICDatagramLimits& pulledWindowDatagramLimits() const noexcept {
        return configuration_.pulledWindowDatagramLimits;
    }
    const std::shared_ptr<olvista::QUICVideoSurfaceEpochRegistry>& surfaceEpochRegistry() const noexcept {
        return configuration_.surfaceEpochRegistry;
    }
    const olvista::QUICReliableChannelRegistry& registry() const noexcept { return configuration_.registry; }
    const olvista::QUICVideoConfigurationSender& videoSender() const noexcept {
        return configuration_.videoSender;
    }
    const std::optional<olvista::QUICAudioConfigurationSender>& audioSender() const noexcept {
        return configuration_.audioSender;
    }
    const std::shared_ptr<QUICVideoDatagramConnection>& videoDatagrams() const noexcept {
        return videoDatagrams_;
    }
    bool hasHandlers() const noexcept { return handlers_.has_value(); }
    bool needsVideoKeyframe() const noexcept { return needsVideoKeyframe_; }
    bool isConfiguringVideo() const noexcept { return isConfiguringVideo_; }
    bool hasFailed() const noexcept { return hasFailed_; }
    bool isClosed() const noexcept { return isClosed_; }
    bool didClose() const noexcept { return didClose_; }
    bool hasVideoConfigurationTask() const noexcept { return videoConfigurationTask_.has_value(); }
    bool isAwaitingVideoAcknowledgment() const noexcept { return videoAcknowledgment_ != nullptr; }
    std::size_t sendTaskCount() const noexcept { return sendTasks_.size(); }
    std::size_t sendingStreamCount() const noexcept { return sendingStreams_.size(); }
    // Frames dropped because the previous one was still in flight.
    std::uint64_t framesDroppedBehindSendCount() const noexcept { return framesDroppedBehindSendCount_; }

private:
    asio::awaitable<void> closeBody();
    asio::awaitable<void> sendReliableRecordBody(olvista::QUICStreamKind kind,
                                                 std::vector<std::uint8_t> payload,
                                                 std::uint64_t configurationEpoch);
    asio::awaitable<void> acceptStreamBody(olvista::QUICStreamHeader header, QUICTransferStream stream);
    asio::awaitable<bool> receiveBody(olvista::QUICControlMessage message);
    asio::awaitable<bool> sendVideoBody(olvista::VideoFramePayload frame,
                                        std::optional<std::uint64_t> sourceGeneration);
    asio::awaitable<void> configureVideoBody(olvista::control_message::StreamConfig configuration,
                                             std::optional<std::uint64_t> sourceGeneration);
    asio::awaitable<void> startBody(Handlers handlers);
    QUICMediaConnection(asio::any_io_executor executor, Configuration configuration);

    asio::awaitable<void> ensureCanSend();
    void ensureCanSendNow() const;
    void requireHandlers() const;
    asio::awaitable<void> escalate(std::exception_ptr error);
    asio::awaitable<void> reportFailure(std::exception_ptr error);
    asio::awaitable<bool> awaitSendTask(platform::Task<bool> task, olvista::QUICStreamKind kind);
    asio::awaitable<void> configurePendingVideo();
    asio::awaitable<void> waitForVideoAcknowledgment(std::uint64_t epoch);
    asio::awaitable<void> watchVideoConfiguration(platform::Task<void> task);
    asio::awaitable<bool> sendVideoFrame(olvista::VideoFramePayload frame, std::uint64_t epoch);
    void noteFrameDroppedBehindSend();
    asio::awaitable<void> completeVideoAcknowledgment(std::uint64_t epoch, std::uint32_t surfaceIdentifier);
    asio::awaitable<void> completeAudioAcknowledgment(std::uint64_t epoch);
    asio::awaitable<void> routePulledWindowBody(std::uint32_t surfaceIdentifier, std::uint64_t epoch);
    asio::awaitable<std::exception_ptr> inboundStreamRefusal(const olvista::QUICStreamHeader& header);
    asio::awaitable<void> laneWantsKeyframe();
    asio::awaitable<void> forwardFeedback(QUICVideoDatagramFeedbackEvent event);
    asio::awaitable<void> openSendingStream(olvista::QUICStreamKind kind);
    void ensurePieceMayGo() const;
    asio::awaitable<void> writeStreamBytes(QUICTransferStream stream, std::vector<std::uint8_t> bytes);

    asio::any_io_executor executor_;
    Configuration configuration_;
    std::shared_ptr<QUICVideoDatagramConnection> videoDatagrams_;
    std::optional<Handlers> handlers_;
    std::shared_ptr<platform::Waiter<void>> videoAcknowledgment_;
    bool needsVideoKeyframe_ = true;
    bool hasFailed_ = false;
    bool isConfiguringVideo_ = false;
    std::optional<std::uint64_t> currentVideoSourceGeneration_;
    std::optional<olvista::control_message::StreamConfig> pendingVideoConfiguration_;
    std::optional<platform::Task<void>> videoConfigurationTask_;
    // Follows a configuration task whose first caller stopped waiting, so its failure is still
    // reported once and closes the connection.
    std::optional<platform::Task<void>> videoConfigurationWatch_;
    std::map<std::uint8_t, SendingStream> sendingStreams_;
    std::map<std::uint8_t, platform::Task<bool>> sendTasks_;
    // Frames dropped while one is in flight ask for one keyframe, when that frame has gone.
    bool keyframeOwedAfterSend_ = false;
    std::uint64_t framesDroppedBehindSendCount_ = 0;
    bool isClosed_ = false;
    bool didClose_ = false;
    std::vector<std::shared_ptr<platform::Waiter<void>>> closeWaiters_;
};

}  // namespace kestrand
