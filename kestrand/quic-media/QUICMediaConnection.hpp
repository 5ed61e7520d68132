#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kestrand/quic-media/PulledWindowMediaSurface.hpp"
#include "kestrand/quic-media/QUICAudioDatagramConnection.hpp"
#include "kestrand/quic-media/QUICMediaConnectionError.hpp"
#include "kestrand/quic-media/QUICVideoDatagramConnection.hpp"
#include "kestrand/quic-media/QUICVideoDatagramFeedbackEvent.hpp"
#include "kestrand/quic-session/QUICMediaDatagramTransport.hpp"
#include "kestrand/quic-transport/QUICChannelIdentityRegistry.hpp"
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/messages/MediaPayloads.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-media/QUICAudioConfigurationReceiver.hpp"
#include "olvista/quic-media/QUICAudioConfigurationSender.hpp"
#include "olvista/quic-media/QUICAudioTimelineReceiver.hpp"
#include "olvista/quic-media/QUICAudioTimelineSender.hpp"
#include "olvista/quic-media/QUICDatagramLimits.hpp"
#include "olvista/quic-media/QUICVideoConfigurationReceiver.hpp"
#include "olvista/quic-media/QUICVideoConfigurationSender.hpp"
#include "olvista/quic-media/QUICVideoSurfaceEpochRegistry.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICReliableRecord.hpp"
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

    // Whether an audio frame at a timestamp continues the timeline, needs declared silence first,
    // or starts a new epoch.
    struct AudioContinuity {
        enum class Kind { continuous, gap, discontinuity };
        Kind kind = Kind::continuous;
        std::uint32_t silenceSampleCount = 0;
        friend bool operator==(const AudioContinuity&, const AudioContinuity&) = default;
    };
    // Timestamps within this tolerance of the expected one continue the timeline.
    static constexpr std::uint64_t audioTimestampToleranceNanoseconds = 1'000'000;
    // The longest gap filled with silence, in samples.
    static constexpr std::uint64_t maximumAudioSilenceFillSampleCount = 4'800;
    static AudioContinuity audioContinuity(std::uint64_t expectedTimestamp, std::uint64_t frameTimestamp,
                                           std::uint32_t sampleRate);
    // The expected timestamp after a frame, none when it does not fit.
    static std::optional<std::uint64_t> audioTimestampAfter(std::uint64_t frameTimestamp,
                                                            std::uint32_t frameCount,
                                                            std::uint32_t sampleRate);

    // Whether a received record of `recordEpoch` is kept, given the epoch the receiving barrier
    // expects: older or retired epochs are skipped; a newer one, or the expected one before its
    // configuration was applied, throws QUICReliableStreamError::invalidConfigurationEpoch.
    static bool retainsRecord(std::optional<std::uint64_t> expectedEpoch, bool receiverIsReady,
                              std::uint64_t retiredEpoch, std::uint64_t recordEpoch);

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

    // Audio: on or off (the host tells the client), one frame at a time, the client's state.
    asio::awaitable<void> setAudioStreaming(bool enabled, std::optional<std::uint64_t> sourceGeneration);
    asio::awaitable<bool> sendAudio(olvista::AudioFramePayload frame, bool isSilence,
                                    std::optional<std::uint64_t> sourceGeneration);
    asio::awaitable<void> receiveSystemAudioState(bool enabled,
                                                  std::optional<std::uint64_t> sourceGeneration);

    // Pulled windows: surfaces exist only once their handlers are installed (this host never does).
    void installPulledWindowHandlers(PulledWindowMediaHandlers handlers);
    // The surface for an identifier, made on first use; at most 64 surfaces in either role.
    std::shared_ptr<PulledWindowMediaSurface> pulledWindowSurface(std::uint32_t surfaceIdentifier);
    std::size_t pulledWindowSurfaceCount() const noexcept { return pulledWindowSurfaces_.size(); }

    // Receiving side: one media datagram from the host, handed to the video lane of its surface.
    // The host role drops what it is given; audio datagrams are not taken in yet.
    asio::awaitable<void> receiveDatagram(std::vector<std::uint8_t> bytes);

    // Receiving side: a frame the datagram lanes reassembled, with its configuration epoch. Video
    // answers whether the epoch is still accepted after the handler ran.
    asio::awaitable<bool> deliverDatagramVideo(olvista::VideoFramePayload frame,
                                               std::uint64_t configurationEpoch);
    asio::awaitable<void> deliverDatagramAudio(olvista::QUICAudioDatagramOutput output,
                                               std::uint64_t configurationEpoch);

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
    bool receiverNeedsVideoKeyframe() const noexcept { return receiverNeedsVideoKeyframe_; }
    std::size_t applicationTaskCount() const noexcept { return applicationTasks_.size(); }
    std::size_t deliveryTaskCount() const noexcept { return deliveryTasks_.size(); }
    const olvista::QUICVideoConfigurationReceiver& videoReceiver() const noexcept {
        return configuration_.videoReceiver;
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
    const std::shared_ptr<QUICAudioDatagramConnection>& audioDatagrams() const noexcept {
        return audioDatagrams_;
    }
    const std::optional<olvista::QUICAudioConfigurationReceiver>& audioReceiver() const noexcept {
        return audioReceiver_;
    }
    const std::optional<olvista::QUICAudioTimelineSender>& audioTimelineSender() const noexcept {
        return audioTimelineSender_;
    }
    std::uint64_t audioStreamingRevision() const noexcept { return audioStreamingRevision_; }
    bool audioStreamingIsEnabled() const noexcept { return audioStreamingIsEnabled_; }
    bool requiresAudioConfiguration() const noexcept { return requiresAudioConfiguration_; }
    bool hasAudioStateTask() const noexcept { return audioStateTaskRuns(); }
    bool isAwaitingAudioAcknowledgment() const noexcept { return audioAcknowledgment_ != nullptr; }
    std::uint64_t retiredAudioEpoch() const noexcept { return retiredAudioEpoch_; }
    std::optional<std::uint64_t> expectedAudioSourceTimestamp() const noexcept {
        return expectedAudioSourceTimestamp_;
    }
    std::optional<std::uint64_t> currentAudioSourceGeneration() const noexcept {
        return currentAudioSourceGeneration_;
    }
    // Frames dropped because the previous one was still in flight.
    std::uint64_t framesDroppedBehindSendCount() const noexcept { return framesDroppedBehindSendCount_; }

private:
    // Each public operation runs its body with the caller's cancellation showing only in the
    // explicit checks and the waits it interrupts, so reports and closes still finish; the caller's
    // own setting is restored after.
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

    using Code = QUICMediaConnectionError::Code;
    [[noreturn]] static void fail(Code code);
    [[noreturn]] static void failStale();
    static std::uint8_t keyOf(olvista::QUICStreamKind kind) noexcept {
        return static_cast<std::uint8_t>(kind);
    }
    static bool selectsPulledWindows(const std::vector<std::string>& features);

    asio::awaitable<void> ensureCanSend();
    void ensureCanSendNow() const;
    void requireHandlers() const;
    // Open, current and started: what every operation after `start` checks first.
    asio::awaitable<void> ensureStarted();
    // Started, and in the sending role: configuring and sending media are the host's alone.
    asio::awaitable<void> ensureHostMaySend();
    asio::awaitable<void> escalate(std::exception_ptr error);
    asio::awaitable<void> reportFailure(std::exception_ptr error);
    asio::awaitable<bool> awaitSendTask(platform::Task<bool> task, olvista::QUICStreamKind kind);
    asio::awaitable<void> configurePendingVideo();
    asio::awaitable<void> waitForVideoAcknowledgment(std::uint64_t epoch);
    using AcknowledgmentSlot = std::shared_ptr<platform::Waiter<void>> QUICMediaConnection::*;
    asio::awaitable<void> awaitAcknowledgment(AcknowledgmentSlot slot);
    asio::awaitable<void> watchVideoConfiguration(platform::Task<void> task);
    asio::awaitable<bool> sendVideoFrame(olvista::VideoFramePayload frame, std::uint64_t epoch);
    void noteFrameDroppedBehindSend();
    asio::awaitable<void> completeVideoAcknowledgment(std::uint64_t epoch, std::uint32_t surfaceIdentifier);
    asio::awaitable<void> completeAudioAcknowledgment(std::uint64_t epoch);
    asio::awaitable<std::shared_ptr<PulledWindowMediaSurface>> pulledWindowForBody(
        std::uint32_t surfaceIdentifier, std::uint64_t epoch);
    // Inbound media control, one step a body; true when the body was media.
    asio::awaitable<bool> receiveMediaControl(const olvista::QUICVideoConfiguration& video);
    asio::awaitable<bool> receiveMediaControl(
        const olvista::QUICControlMessage::VideoConfigurationAcknowledgment& acknowledgment);
    asio::awaitable<bool> receiveMediaControl(const olvista::QUICAudioConfiguration& audio);
    asio::awaitable<bool> receiveMediaControl(
        const olvista::QUICControlMessage::AudioConfigurationAcknowledgment& acknowledgment);
    asio::awaitable<bool> receiveMediaControl(const olvista::QUICVideoFrameReceipt& receipt);
    asio::awaitable<bool> receiveMediaControl(const olvista::QUICVideoKeyframeRequest& request);
    template <class Other>
    asio::awaitable<bool> receiveMediaControl(const Other&) {
        co_return false;
    }
    template <class Body>
    asio::awaitable<bool> receiveVideoFeedback(const Body& body);
    void requirePulledWindows() const;
    asio::awaitable<std::exception_ptr> inboundStreamRefusal(const olvista::QUICStreamHeader& header);
    asio::awaitable<void> laneWantsKeyframe();
    asio::awaitable<void> forwardFeedback(QUICVideoDatagramFeedbackEvent event);
    asio::awaitable<void> openSendingStream(olvista::QUICStreamKind kind);
    asio::awaitable<void> setAudioStreamingBody(bool enabled, std::optional<std::uint64_t> sourceGeneration);
    asio::awaitable<bool> sendAudioBody(olvista::AudioFramePayload frame, bool isSilence,
                                        std::optional<std::uint64_t> sourceGeneration);
    asio::awaitable<void> receiveSystemAudioStateBody(bool enabled,
                                                      std::optional<std::uint64_t> sourceGeneration);
    void updateAudioStreamingState(bool enabled, std::optional<std::uint64_t> sourceGeneration);
    void advanceAudioRevision();
    void retireReceivedAudioEpochs();
    asio::awaitable<void> applyPendingAudioState();
    asio::awaitable<bool> sendAudioFrame(olvista::AudioFramePayload frame, bool isSilence,
                                         std::uint64_t revision);
    asio::awaitable<void> waitForAudioAcknowledgment(std::uint64_t epoch);
    asio::awaitable<bool> sendAudioPacket(olvista::QUICAudioPacket packet, bool isFramePacket,
                                          olvista::QUICAudioTimelineSender timeline,
                                          std::optional<std::uint64_t> nextExpected, std::uint64_t revision);
    // Cleared by the state task itself in the step where it finds nothing left to tell.
    bool audioStateTaskRuns() const noexcept { return audioStateTaskIsActive_; }
    bool audioMayContinue(std::uint64_t revision) const noexcept {
        return audioStreamingIsEnabled_ && audioStreamingRevision_ == revision;
    }
    asio::awaitable<void> completeAudioConfiguration(olvista::QUICAudioConfiguration configuration);
    asio::awaitable<void> awaitDeliveryTask(olvista::QUICStreamKind kind);
    asio::awaitable<void> receiveReliableStream(olvista::QUICStreamHeader header, QUICTransferStream stream);
    asio::awaitable<void> deliverReliableRecord(olvista::QUICReliableRecord record,
                                                olvista::QUICStreamKind kind);
    bool receiverAcceptsAudio(std::uint64_t epoch) const noexcept;
    asio::awaitable<void> deliverVideoFrame(olvista::VideoFramePayload frame);
    asio::awaitable<void> deliverAudioRecord(std::span<const std::uint8_t> payload, std::uint64_t epoch);
    enum class DeliveryWait { untilEnd, forwardingCancellation };
    asio::awaitable<void> runDelivery(olvista::QUICStreamKind kind, platform::Task<void> task,
                                      DeliveryWait wait);
    using ReceivedConfiguration =
        std::variant<olvista::QUICVideoConfiguration, olvista::QUICAudioConfiguration>;
    void startApplicationTask(olvista::QUICStreamKind kind, ReceivedConfiguration configuration);
    asio::awaitable<void> applyConfiguration(ReceivedConfiguration configuration,
                                             std::optional<platform::Task<void>> previous,
                                             std::uint64_t identifier);
    asio::awaitable<void> completeVideoConfiguration(olvista::QUICVideoConfiguration configuration);
    void removeDeliveryTask(std::uint8_t kind);
    asio::awaitable<void> receiveDatagramBody(std::vector<std::uint8_t> bytes);
    asio::awaitable<bool> deliverDatagramVideoBody(olvista::VideoFramePayload frame, std::uint64_t epoch);
    asio::awaitable<void> deliverDatagramAudioBody(olvista::QUICAudioDatagramOutput output,
                                                   std::uint64_t epoch);
    asio::awaitable<void> playAudioOutput(olvista::QUICAudioDatagramOutput output, Handlers handlers,
                                          std::uint64_t revision, std::uint64_t epoch);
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
    std::map<std::uint8_t, QUICTransferStream> receivingStreams_;
    std::map<std::uint8_t, platform::Task<void>> receiveTasks_;
    // Frames dropped while one is in flight ask for one keyframe, when that frame has gone.
    bool keyframeOwedAfterSend_ = false;
    std::uint64_t framesDroppedBehindSendCount_ = 0;
    // The receiving half of the audio barrier, present with the sending half (an audio codec).
    std::optional<olvista::QUICAudioConfigurationReceiver> audioReceiver_;
    std::shared_ptr<QUICAudioDatagramConnection> audioDatagrams_;
    std::optional<olvista::QUICAudioTimelineSender> audioTimelineSender_;
    std::optional<olvista::QUICAudioTimelineReceiver> audioTimelineReceiver_;
    std::optional<std::uint64_t> currentAudioSourceGeneration_;
    std::uint64_t audioStreamingRevision_ = 0;
    bool audioStreamingIsEnabled_ = true;
    bool requiresAudioConfiguration_ = true;
    std::optional<platform::Task<void>> audioStateTask_;
    bool audioStateTaskIsActive_ = false;
    std::optional<bool> pendingAudioStreaming_;
    bool pendingAudioStop_ = false;
    std::uint64_t retiredAudioEpoch_ = 0;
    std::optional<std::uint64_t> expectedAudioSourceTimestamp_;
    std::shared_ptr<platform::Waiter<void>> audioAcknowledgment_;
    std::map<std::uint8_t, platform::Task<void>> deliveryTasks_;
    std::optional<PulledWindowMediaHandlers> pulledWindowHandlers_;
    std::map<std::uint32_t, std::shared_ptr<PulledWindowMediaSurface>> pulledWindowSurfaces_;
    std::map<std::uint64_t, platform::Task<void>> applicationTasks_;
    std::map<std::uint8_t, std::uint64_t> applicationTaskIdentifiers_;
    std::uint64_t lastApplicationIdentifier_ = 0;
    bool receiverNeedsVideoKeyframe_ = true;
    bool isClosed_ = false;
    bool didClose_ = false;
    // The one close, which every caller of `close` waits for.
    platform::Task<void> closeTask_;
};

}  // namespace kestrand
