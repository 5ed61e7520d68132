#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "feradin/AdaptiveVideoFrameRateController.hpp"
#include "feradin/DeferredVideoEncodeMailbox.hpp"
#include "feradin/QualitySettings.hpp"
#include "feradin/ScreenFrameActivity.hpp"
#include "feradin/VideoColorFormat.hpp"
#include "feradin/VideoEncoderError.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "platform/async/Task.hpp"
#include "platform/encoder/EncoderSession.hpp"

namespace feradin {

// Keeps presentation timestamps strictly increasing across the frames of one session.
struct VideoEncodePresentationTimeline {
    std::optional<std::uint64_t> lastPresentationTimestamp;
};

// Turns captured frames into an H.264 or HEVC stream and hands the stream configuration and the
// frames, in admission order, to its owner. One encoder per capture: `start` once, `stop` at the
// end. Frames enter through `encode` (capture thread), pass a one-slot mailbox and an admission
// with back pressure (at most 2 encoding, 3 outstanding) and optional adaptive pacing on the
// encode executor, come back from the session on its own thread, and are delivered one at a time
// by a task on the delivery executor that awaits each hand-off.
//
// Locks: `lock_` guards the session state, `mailboxLock_` the mailbox and its timer; when both are
// held, `lock_` comes first. No callback of the owner runs under either.
class VideoEncoder : public std::enable_shared_from_this<VideoEncoder> {
public:
    using Codec = olvista::control_message::VideoCodec;
    using ColorMetadata = olvista::control_message::ColorMetadata;
    using EncoderError = VideoEncoderError;

    struct Config {
        Codec codec = Codec::h264;
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t framesPerSecond = 0;
        std::vector<std::vector<std::uint8_t>> parameterSets;
        ColorMetadata colorMetadata;
        std::optional<std::vector<std::uint8_t>> formatDescriptionData;
        bool operator==(const Config&) const = default;
    };

    struct EncodedFrame {
        std::vector<std::uint8_t> data;
        std::uint64_t presentationTimestamp = 0;
        bool isKeyframe = false;
        bool operator==(const EncodedFrame&) const = default;
    };

    struct ActiveFrame {
        std::uint64_t startedAtNanoseconds = 0;
        bool forcesKeyframe = false;
        std::uint64_t submitNanoseconds = 0;
    };

    struct PendingDelivery {
        std::uint64_t frameIdentifier = 0;
        EncodedFrame frame;
    };

    using DeliveryAction = std::variant<Config, PendingDelivery>;

    struct EncodeInput {
        platform::VideoFramePtr sampleBuffer;
        ScreenFrameActivity activity;
        std::uint64_t capturedAtNanoseconds = 0;
        bool refreshesPresentationTimestamp = false;
    };

    struct EncodeRetry {
        std::uint64_t delayNanoseconds = 0;
        std::uint64_t scheduledAtNanoseconds = 0;
        bool allowsDeferredAdmission = false;
        bool operator==(const EncodeRetry&) const = default;
    };

    using Mailbox = DeferredVideoEncodeMailbox<EncodeInput>;

    // The owner's side. `onConfig` and `onFrame` complete when the host has taken the item; they do
    // not fail. `onError` hears of every failed frame.
    struct Callbacks {
        std::function<asio::awaitable<void>(Config)> onConfig;
        std::function<asio::awaitable<void>(EncodedFrame)> onFrame;
        std::function<void(const VideoEncoderError&)> onError;
    };

    struct Settings {
        int width = 0;
        int height = 0;
        Codec codec = Codec::h264;
        QualitySettings quality;  // `framesPerSecond` is the encode rate
        bool usesAdaptiveFrameRate = false;
        kestrand::VideoPerformancePreset performancePreset = kestrand::VideoPerformancePreset::balanced;
        AdaptiveVideoFrameRateController frameRateController;
    };

    struct Environment {
        std::shared_ptr<platform::EncoderSessionFactory> sessionFactory;
        olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
        asio::any_io_executor encodeExecutor;    // serial: the mailbox loop and its timer
        asio::any_io_executor deliveryExecutor;  // the owner's context: the delivery task
        // Uptime of the last remote input event, 0 when none.
        std::function<std::uint64_t()> lastRemoteInputUptimeNanoseconds;
        // Diagnostics; none by default.
        std::function<void(const std::string&)> log;
        // How long the latency probe waits for each test frame.
        std::chrono::nanoseconds probeFrameTimeout = std::chrono::milliseconds(400);
    };

    // A copy of the state, for tests and diagnostics.
    struct Snapshot {
        bool hasSession = false;
        Codec codec = Codec::h264;
        std::uint64_t generation = 0;
        bool hasEmittedConfig = false;
        bool hasDeliveredConfig = false;
        std::optional<std::uint64_t> configClaimFrameIdentifier;
        bool hasPendingConfig = false;
        bool pendingForceKeyframe = false;
        bool requiresKeyframeForDelivery = false;
        std::optional<std::uint64_t> minimumDeliverableFrameIdentifier;
        std::uint64_t nextFrameIdentifier = 0;
        std::optional<std::uint64_t> nextDeliveryIdentifier;
        std::vector<std::uint64_t> activeFrameIdentifiers;
        std::set<std::uint64_t> failedFrameIdentifiers;
        std::vector<std::uint64_t> pendingDeliveryIdentifiers;
        std::int64_t outstandingFrameCount = 0;
        std::optional<std::uint64_t> deliveryTaskGeneration;
        std::optional<std::uint64_t> lastPresentationTimestamp;
        AdaptiveVideoFrameRateController frameRateController;
        // The mailbox.
        std::optional<std::uint64_t> mailboxGeneration;
        bool mailboxHasPendingEntry = false;
        std::optional<std::uint64_t> pendingEntryDeadline;
        bool pendingEntryAllowsDeferredAdmission = false;
        std::optional<ScreenFrameActivity> pendingEntryActivity;
        bool mailboxIsLoopScheduled = false;
        bool mailboxHasLatestInput = false;
    };

    static constexpr std::int64_t defaultMaximumEncodingFrameCount = 2;
    static constexpr std::int64_t maximumOutstandingFrameCount = 3;

    static std::shared_ptr<VideoEncoder> make(Settings settings, Callbacks callbacks,
                                              Environment environment);
    ~VideoEncoder();

    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Selects and configures a session; blocks while it probes. Throws VideoEncoderError.
    void start();
    // Ends the session; never fails.
    void stop();
    // A captured frame; returns at once. Frames while stopped are dropped.
    void encode(platform::VideoFramePtr frame, ScreenFrameActivity activity);
    // The next admitted frame becomes a keyframe, and the latest frame is encoded again for it.
    void requestKeyframe();

    Snapshot snapshot() const;

    // The (codec, low-latency) sessions tried, in order, for a requested codec.
    static std::vector<std::pair<Codec, bool>> candidates(Codec requested);
    // Median latency of four test frames in microseconds, or none when one fails or times out.
    static std::optional<double> measureEncodeLatency(platform::EncoderSession& session, int width,
                                                      int height, const olvista::ProtocolClock& clock,
                                                      std::chrono::nanoseconds frameTimeout);
    // The test picture the probe encodes.
    static platform::VideoFramePtr probePicture(int width, int height);

    static bool isKeyframe(const platform::EncodedSample& sample);
    static std::vector<std::vector<std::uint8_t>> parameterSets(
        const platform::EncoderFormatDescription& format);
    static ColorMetadata colorMetadata(const platform::EncoderFormatDescription& format,
                                       const VideoColorFormat& colorFormat);
    static std::optional<EncodedFrame> encodedFrame(const platform::EncodedSample& sample, bool isKeyframe);
    // A newer input that saw no change takes over the change the replaced one saw.
    static void carryOverActivity(ScreenFrameActivity& newer, const ScreenFrameActivity& replaced);

private:
    VideoEncoder(Settings settings, Callbacks callbacks, Environment environment);

    std::uint64_t uptime() const { return environment_.clock.nowNanoseconds(); }
    void log(const std::string& message) const;

    // Mailbox (held: mailboxLock_).
    void resetMailboxLocked(std::optional<std::uint64_t> generation);
    void disarmTimerLocked();
    void armTimerLocked(std::uint64_t deadline, std::uint64_t generation);
    void scheduleDrain(std::uint64_t generation);
    void drainMailbox(std::uint64_t generation);
    void deferredTimerFired(std::uint64_t generation);
    std::optional<EncodeRetry> admitFrame(const Mailbox::Entry& entry);

    // Output.
    void handleEncodedOutput(platform::EncoderStatus status, std::optional<platform::EncodedSample> sample,
                             std::uint64_t generation, std::uint64_t frameIdentifier);
    void failFrame(std::uint64_t generation, std::uint64_t frameIdentifier, bool requiresKeyframe,
                   const VideoEncoderError& error);
    struct RecordResult {
        bool found = false;
        bool startsDelivery = false;
        ActiveFrame activeFrame;
    };
    RecordResult recordEncodedFrame(std::uint64_t generation, std::uint64_t frameIdentifier,
                                    std::optional<Config> config, EncodedFrame frame);
    void dropFrameLocked(std::uint64_t frameIdentifier);

    // Delivery.
    void startDeliveryTask(std::uint64_t generation);
    static asio::awaitable<void> runDelivery(std::weak_ptr<VideoEncoder> weak, std::uint64_t generation);
    std::optional<DeliveryAction> nextDeliveryActionLocked(std::uint64_t generation);

    void resetSessionStateLocked();

    const Settings settings_;
    const Callbacks callbacks_;
    const Environment environment_;

    mutable std::mutex lock_;
    std::shared_ptr<platform::EncoderSession> session_;
    Codec codec_;
    VideoColorFormat activeColorFormat_ = VideoColorFormat::standard();
    QualitySettings quality_;
    bool hasEmittedConfig_ = false;
    bool hasDeliveredConfig_ = false;
    std::optional<std::uint64_t> configClaimFrameIdentifier_;
    std::optional<Config> pendingConfig_;
    bool pendingForceKeyframe_ = false;
    bool requiresKeyframeForDelivery_ = true;
    std::optional<std::uint64_t> minimumDeliverableFrameIdentifier_;
    std::uint64_t generation_ = 0;
    std::uint64_t nextFrameIdentifier_ = 0;
    std::optional<std::uint64_t> nextDeliveryIdentifier_;
    std::map<std::uint64_t, ActiveFrame> activeFrames_;
    std::set<std::uint64_t> failedFrameIdentifiers_;
    std::map<std::uint64_t, PendingDelivery> pendingDeliveries_;
    std::int64_t outstandingFrameCount_ = 0;
    std::optional<std::uint64_t> deliveryTaskGeneration_;
    std::int64_t maximumEncodingFrameCount_ = defaultMaximumEncodingFrameCount;
    AdaptiveVideoFrameRateController frameRateController_;
    VideoEncodePresentationTimeline presentationTimeline_;
    std::uint64_t lastAdmissionWarningNanoseconds_ = 0;
    std::uint64_t lastEncodeWarningNanoseconds_ = 0;
    std::uint64_t lastDeliveryWarningNanoseconds_ = 0;

    mutable std::mutex mailboxLock_;
    Mailbox mailbox_;
    platform::Task<> deferredEncodeTimer_;
};

}  // namespace feradin
