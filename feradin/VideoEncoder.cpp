/*
 * Selects, configures, starts and stops the encoder session, and provides static helpers that turn
 * platform samples into stream items. `start` walks the candidate (codec, low-latency) pairs and
 * opens sessions through the factory. It judges hardware by the session's report or by a
 * four-frame latency probe, and keeps the first hardware session or else one software fallback. It
 * then sets the session's properties and installs it under `lock_` with a fresh generation and
 * mailbox. `stop` and the destructor take the session out under the lock and invalidate it outside
 * it.
 */
#include "feradin/VideoEncoder.hpp"

#include <algorithm>
#include <semaphore>

#include "olvista/messages/RawValueNames.hpp"

namespace feradin {

namespace {

// Indexes the shared name table by the enum's underlying value, so the table's order has to follow
// the enum's.
std::string codecName(VideoEncoder::Codec codec) {
    return std::string(olvista::RawValueNames<VideoEncoder::Codec>::names[static_cast<std::size_t>(codec)]);
}

platform::EncoderCodec platformCodec(VideoEncoder::Codec codec) {
    // Any codec other than HEVC maps to the platform's H.264.
    return codec == VideoEncoder::Codec::hevc ? platform::EncoderCodec::hevc : platform::EncoderCodec::h264;
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// The result box of one probe frame.
struct ProbeFrameResult {
    // Shared by the probing thread and the session's output callback. The semaphore tells the
    // prober that the callback has written `succeeded`.
    std::mutex lock;
    bool succeeded = false;
    std::binary_semaphore semaphore{0};
};

}  // namespace

std::shared_ptr<VideoEncoder> VideoEncoder::make(Settings settings, Callbacks callbacks,
                                                 Environment environment) {
    return std::shared_ptr<VideoEncoder>(
        new VideoEncoder(std::move(settings), std::move(callbacks), std::move(environment)));
}

VideoEncoder::VideoEncoder(Settings settings, Callbacks callbacks, Environment environment)
    : settings_(std::move(settings)),
      callbacks_(std::move(callbacks)),
      environment_(std::move(environment)),
      codec_(settings_.codec),
      quality_(settings_.quality),
      frameRateController_(settings_.frameRateController) {}

VideoEncoder::~VideoEncoder() {
    // The session is moved out under `lock_` and invalidated only after both locks are released.
    std::shared_ptr<platform::EncoderSession> session;
    {
        std::lock_guard guard(lock_);
        session = std::move(session_);
    }
    {
        std::lock_guard guard(mailboxLock_);
        disarmTimerLocked();
    }
    if (session) {
        session->invalidate();
    }
}

void VideoEncoder::log(const std::string& message) const {
    if (environment_.log) {
        environment_.log(message);
    }
}

std::vector<std::pair<VideoEncoder::Codec, bool>> VideoEncoder::candidates(Codec requested) {
    if (requested == Codec::hevc) {
        // The requested codec comes first, and low-latency sessions of both codecs come before
        // either one without low latency. For H.264 the order is (h264, LL), (hevc, LL), (h264),
        // (hevc).
        return {{Codec::hevc, true}, {Codec::h264, true}, {Codec::hevc, false}, {Codec::h264, false}};
    }
    return {{Codec::h264, true}, {Codec::hevc, true}, {Codec::h264, false}, {Codec::hevc, false}};
}

platform::VideoFramePtr VideoEncoder::probePicture(int width, int height) {
    return platform::makeOwnedVideoFrame(
        width, height,
        [width, height](std::uint8_t* luma, int lumaStride, std::uint8_t* chroma, int chromaStride) {
            // Luma comes in bands of 8 rows whose level rises by one per band from 16 and wraps
            // after 200 bands (16..215), so the picture is not flat.
            for (int y = 0; y < height; ++y) {
                std::fill_n(luma + static_cast<std::ptrdiff_t>(y) * lumaStride, width,
                            static_cast<std::uint8_t>(16 + ((y / 8) % 200)));
            }
            // Paints a 235-level block over rows 100 to 399 and from column 64 for at most 400
            // columns; for 1920x1080 that is columns 64 to 463. The block is skipped when the
            // picture is 100 rows or fewer, or 64 columns or fewer.
            if (height > 100 && width > 64) {
                const int lastRow = std::min(height, 400);
                const int columns = std::min(width - 64, 400);
                for (int y = 100; y < lastRow; ++y) {
                    std::fill_n(luma + static_cast<std::ptrdiff_t>(y) * lumaStride + 64, columns,
                                std::uint8_t{235});
                }
            }
            // Every chroma byte is 128, the neutral value. The plane has half the rows, rounded
            // up.
            for (int y = 0; y < (height + 1) / 2; ++y) {
                std::fill_n(chroma + static_cast<std::ptrdiff_t>(y) * chromaStride, width, std::uint8_t{128});
            }
        });
}

std::optional<double> VideoEncoder::measureEncodeLatency(platform::EncoderSession& session, int width,
                                                         int height, const olvista::ProtocolClock& clock,
                                                         std::chrono::nanoseconds frameTimeout) {
    const auto picture = probePicture(width, height);
    // Four frames 1/60 s apart, as 10 units of a 600 timescale each.
    constexpr std::int64_t frameDuration = 16'666'667;
    std::vector<double> latencies;
    for (std::int64_t index = 0; index < 4; ++index) {
        // Each frame gets a fresh box that the callback also holds, so a callback arriving after a
        // timeout still writes into live memory.
        auto result = std::make_shared<ProbeFrameResult>();
        const std::uint64_t start = clock.nowNanoseconds();
        // Presentation times are index * 10/600 s in nanoseconds: 0, 16,666,666, 33,333,333 and
        // 50,000,000.
        const auto status = session.encode(
            picture, index * 10 * 1'000'000'000 / 600, frameDuration, false,
            [result](platform::EncoderStatus outputStatus, std::optional<platform::EncodedSample>) {
                {
                    std::lock_guard guard(result->lock);
                    result->succeeded = outputStatus == 0;
                }
                result->semaphore.release();
            });
        // A refused submit, a callback later than `frameTimeout` or a failed output abandons the
        // whole probe.
        if (status != 0 || !result->semaphore.try_acquire_for(frameTimeout)) {
            return std::nullopt;
        }
        {
            std::lock_guard guard(result->lock);
            if (!result->succeeded) {
                return std::nullopt;
            }
        }
        const std::uint64_t end = clock.nowNanoseconds();
        // Converts nanoseconds to microseconds. A clock that went backwards counts as 0.
        latencies.push_back(static_cast<double>(end >= start ? end - start : 0) / 1000.0);
    }
    std::sort(latencies.begin(), latencies.end());
    // With four samples this picks the third smallest, the upper of the two middle values.
    return latencies[latencies.size() / 2];
}

void VideoEncoder::start() {
    const Codec requested = settings_.codec;
    // Any codec other than HEVC or H.264 is rejected before a session is opened.
    if (requested != Codec::hevc && requested != Codec::h264) {
        throw VideoEncoderError::unsupportedCodec(requested);
    }

    struct Selected {
        std::shared_ptr<platform::EncoderSession> session;
        Codec codec = Codec::h264;
        bool lowLatency = false;
        bool hardware = false;
    };
    std::optional<Selected> selected;
    std::optional<Selected> fallback;
    for (const auto& [codec, lowLatency] : candidates(requested)) {
        // A candidate the platform already declares software is only ever the fallback: past the
        // first one nothing is opened for it, and the fallback is opened once, with its properties.
        const auto declared = environment_.sessionFactory->isHardware(platformCodec(codec), lowLatency);
        // An unknown answer is not treated as software: such a session is opened and tested like
        // hardware.
        const bool declaredSoftware = declared.has_value() && !*declared;
        if (declaredSoftware && fallback) {
            continue;
        }
        platform::EncoderStatus status = 0;
        std::shared_ptr<platform::EncoderSession> session = environment_.sessionFactory->create(
            platformCodec(codec), settings_.width, settings_.height, lowLatency, status);
        if (status != 0 || !session) {
            continue;
        }
        if (declaredSoftware) {
            fallback = Selected{session, codec, lowLatency, false};
            continue;
        }
        (void)session->prepare();
        bool hardware = false;
        // The session's own report decides. The latency probe runs only when the session gives no
        // report.
        if (const auto reported = session->isHardware()) {
            hardware = *reported;
        } else {
            const auto median = measureEncodeLatency(*session, settings_.width, settings_.height,
                                                     environment_.clock, environment_.probeFrameTimeout);
            // A probe median under 30,000 µs (30 ms) counts as hardware. A failed probe counts as
            // software.
            hardware = median && *median < 30'000;
            log("Video encoder probe (" + codecName(codec) + ", low latency " + boolText(lowLatency) +
                "): median " + std::to_string(median ? static_cast<long>(*median) : -1) + " us -> " +
                (hardware ? "hardware" : "software"));
        }
        if (hardware) {
            selected = Selected{session, codec, lowLatency, true};
            break;
        }
        // The first software session found becomes the fallback. Later software sessions are
        // invalidated at once.
        if (!fallback) {
            fallback = Selected{session, codec, lowLatency, false};
        } else {
            session->invalidate();
        }
    }
    // A hardware pick releases the fallback, and without one the fallback is used. With neither,
    // `start` throws before any state is changed.
    if (selected) {
        if (fallback) {
            fallback->session->invalidate();
        }
    } else if (fallback) {
        selected = std::move(fallback);
    } else {
        throw VideoEncoderError::withStatus(VideoEncoderError::Code::sessionCreateFailed, -1);
    }

    auto& session = *selected->session;
    if (selected->codec != requested) {
        log("Video encoder codec changed from " + codecName(requested) + " to " + codecName(selected->codec) +
            " for hardware acceleration");
    }
    const VideoColorFormat colorFormat = VideoColorFormat::standard();
    // A refused required property ends `start`: the session is invalidated and the error thrown
    // before anything is installed in the encoder.
    const auto required = [&](platform::EncoderProperty key, platform::EncoderPropertyValue value) {
        const auto status = session.setProperty(key, value);
        if (status != 0) {
            session.invalidate();
            throw VideoEncoderError::withStatus(VideoEncoderError::Code::propertyFailed, status);
        }
    };
    // Returns the status for the caller to read; where it is not read, a refusal is ignored.
    const auto tolerated = [&](platform::EncoderProperty key, platform::EncoderPropertyValue value) {
        return session.setProperty(key, value);
    };
    using platform::EncoderProperty;
    const auto& quality = settings_.quality;
    required(EncoderProperty::realTime, true);
    tolerated(EncoderProperty::profileLevel,
              selected->codec == Codec::hevc ? quality.hevcProfile : quality.h264Profile);
    required(EncoderProperty::colorPrimaries, colorFormat.encoderPrimaries());
    required(EncoderProperty::transferFunction, colorFormat.encoderTransferFunction());
    required(EncoderProperty::yCbCrMatrix, colorFormat.encoderYCbCrMatrix());
    required(EncoderProperty::averageBitRate, std::int64_t{quality.bitrate});
    // The pair is {bitrate / 8, 1}. For 8,000,000 that gives {1,000,000, 1}, and a bitrate below 8
    // gives {1, 1} rather than {0, 1}.
    tolerated(EncoderProperty::dataRateLimits,
              std::vector<std::int64_t>{quality.bitrate < 8 ? 1 : quality.bitrate / 8, 1});
    required(EncoderProperty::expectedFrameRate, std::int64_t{quality.framesPerSecond});
    tolerated(EncoderProperty::maxKeyFrameIntervalDuration, std::int64_t{30});
    tolerated(EncoderProperty::maxFrameDelayCount, std::int64_t{0});
    // Power efficiency is enabled only for the efficient preset, and speed over quality only for
    // the responsive one. Balanced enables neither.
    tolerated(EncoderProperty::maximizePowerEfficiency,
              settings_.performancePreset == kestrand::VideoPerformancePreset::efficient);
    if (settings_.performancePreset == kestrand::VideoPerformancePreset::responsive) {
        const auto status = tolerated(EncoderProperty::prioritizeEncodingSpeedOverQuality, true);
        if (status != 0) {
            log("Encoder speed preference unavailable: " + std::to_string(status) +
                "; motion prioritization remains active");
        }
    }
    required(EncoderProperty::allowFrameReordering, quality.allowFrameReordering);
    (void)session.prepare();

    {
        // The locks are taken in the declared order, `lock_` then `mailboxLock_`. The generation
        // bump, with the mailbox reset to it, sets the new session apart from anything tagged
        // earlier.
        std::lock_guard guard(lock_);
        ++generation_;
        {
            std::lock_guard mailboxGuard(mailboxLock_);
            resetMailboxLocked(generation_);
        }
        session_ = selected->session;
        codec_ = selected->codec;
        activeColorFormat_ = colorFormat;
        resetSessionStateLocked();
        // The first frame admitted after start is forced to be a keyframe.
        pendingForceKeyframe_ = true;
        maximumEncodingFrameCount_ = defaultMaximumEncodingFrameCount;
    }

    log("Video encoder started: " + codecName(selected->codec) + " " + std::to_string(settings_.width) + "x" +
        std::to_string(settings_.height) + " at " + std::to_string(quality.framesPerSecond) +
        " fps, bitrate " + std::to_string(quality.bitrate) + ", hardware " + boolText(selected->hardware) +
        ", low latency " + boolText(selected->lowLatency) + ", adaptive " +
        boolText(settings_.usesAdaptiveFrameRate) + ", reduced minor updates " +
        boolText(settings_.frameRateController.reducesMinorUpdates) + ", transfer sRGB");
    if (!selected->hardware) {
        log("BRIVONENCODE/HOST Video encoder is not hardware accelerated; expect elevated encode latency");
    }
}

void VideoEncoder::resetSessionStateLocked() {
    // Callers hold `lock_`. Clears what belongs to one session's output and delivery, but leaves
    // `generation_`, `nextFrameIdentifier_`, `pendingForceKeyframe_` and
    // `maximumEncodingFrameCount_` to the caller.
    hasEmittedConfig_ = false;
    hasDeliveredConfig_ = false;
    configClaimFrameIdentifier_.reset();
    pendingConfig_.reset();
    requiresKeyframeForDelivery_ = true;
    minimumDeliverableFrameIdentifier_.reset();
    nextDeliveryIdentifier_.reset();
    activeFrames_.clear();
    failedFrameIdentifiers_.clear();
    pendingDeliveries_.clear();
    outstandingFrameCount_ = 0;
    deliveryTaskGeneration_.reset();
    frameRateController_.resetDynamicState();
    presentationTimeline_ = {};
}

void VideoEncoder::stop() {
    std::shared_ptr<platform::EncoderSession> session;
    std::size_t inFlight = 0;
    {
        std::lock_guard guard(lock_);
        session = std::move(session_);
        session_.reset();
        // Counted before the reset clears `activeFrames_`, for the log line below.
        inFlight = activeFrames_.size();
        // The bump leaves the old generation unequal to `generation_`, and the mailbox is reset
        // with no generation while stopped.
        ++generation_;
        {
            std::lock_guard mailboxGuard(mailboxLock_);
            resetMailboxLocked(std::nullopt);
        }
        resetSessionStateLocked();
        // No keyframe is pending while stopped. The next `start` sets it again.
        pendingForceKeyframe_ = false;
    }
    if (session) {
        session->invalidate();
    }
    log("Video encoder stopped with " + std::to_string(inFlight) + " in-flight frames");
}

VideoEncoder::Snapshot VideoEncoder::snapshot() const {
    Snapshot snapshot;
    std::lock_guard guard(lock_);
    snapshot.hasSession = session_ != nullptr;
    snapshot.codec = codec_;
    snapshot.generation = generation_;
    snapshot.hasEmittedConfig = hasEmittedConfig_;
    snapshot.hasDeliveredConfig = hasDeliveredConfig_;
    snapshot.configClaimFrameIdentifier = configClaimFrameIdentifier_;
    snapshot.hasPendingConfig = pendingConfig_.has_value();
    snapshot.pendingForceKeyframe = pendingForceKeyframe_;
    snapshot.requiresKeyframeForDelivery = requiresKeyframeForDelivery_;
    snapshot.minimumDeliverableFrameIdentifier = minimumDeliverableFrameIdentifier_;
    snapshot.nextFrameIdentifier = nextFrameIdentifier_;
    snapshot.nextDeliveryIdentifier = nextDeliveryIdentifier_;
    for (const auto& [identifier, frame] : activeFrames_) {
        snapshot.activeFrameIdentifiers.push_back(identifier);
    }
    snapshot.failedFrameIdentifiers = failedFrameIdentifiers_;
    for (const auto& [identifier, delivery] : pendingDeliveries_) {
        snapshot.pendingDeliveryIdentifiers.push_back(identifier);
    }
    snapshot.outstandingFrameCount = outstandingFrameCount_;
    snapshot.deliveryTaskGeneration = deliveryTaskGeneration_;
    snapshot.lastPresentationTimestamp = presentationTimeline_.lastPresentationTimestamp;
    snapshot.frameRateController = frameRateController_;
    // Taken while `lock_` is still held, keeping the lock order. Both are held until the function
    // returns.
    std::lock_guard mailboxGuard(mailboxLock_);
    snapshot.mailboxGeneration = mailbox_.generation;
    snapshot.mailboxHasPendingEntry = mailbox_.pendingEntry.has_value();
    if (mailbox_.pendingEntry) {
        snapshot.pendingEntryDeadline = mailbox_.pendingEntry->deadlineNanoseconds;
        snapshot.pendingEntryAllowsDeferredAdmission = mailbox_.pendingEntry->allowsDeferredAdmission;
        snapshot.pendingEntryActivity = mailbox_.pendingEntry->input.activity;
    }
    snapshot.mailboxIsLoopScheduled = mailbox_.isLoopScheduled;
    snapshot.mailboxHasLatestInput = mailbox_.latestInput.has_value();
    return snapshot;
}

bool VideoEncoder::isKeyframe(const platform::EncodedSample& sample) {
    // A sample without the not-sync flag counts as a keyframe.
    return !sample.notSync.has_value() || !*sample.notSync;
}

std::vector<std::vector<std::uint8_t>> VideoEncoder::parameterSets(
    const platform::EncoderFormatDescription& format) {
    std::vector<std::vector<std::uint8_t>> sets;
    for (const auto& set : format.parameterSets) {
        // Empty parameter sets are dropped, and the rest keep their order.
        if (!set.empty()) {
            sets.push_back(set);
        }
    }
    return sets;
}

VideoEncoder::ColorMetadata VideoEncoder::colorMetadata(const platform::EncoderFormatDescription& format,
                                                        const VideoColorFormat& colorFormat) {
    ColorMetadata metadata;
    metadata.primaries = colorFormat.primaries;
    metadata.transferFunction = colorFormat.transferFunction;
    metadata.yCbCrMatrix = colorFormat.yCbCrMatrix;
    // Full range applies only when the format says so. An absent flag means video range.
    metadata.videoRange = format.fullRangeVideo.value_or(false) ? ColorMetadata::VideoRange::full
                                                                : ColorMetadata::VideoRange::video;
    return metadata;
}

std::optional<VideoEncoder::EncodedFrame> VideoEncoder::encodedFrame(const platform::EncodedSample& sample,
                                                                     bool isKeyframe) {
    // Empty data, a missing timestamp or a negative timestamp yields no frame, so the cast below
    // never sees a negative value.
    if (sample.data.empty() || !sample.presentationTimestampNanoseconds ||
        *sample.presentationTimestampNanoseconds < 0) {
        return std::nullopt;
    }
    return EncodedFrame{sample.data, static_cast<std::uint64_t>(*sample.presentationTimestampNanoseconds),
                        isKeyframe};
}

}  // namespace feradin
