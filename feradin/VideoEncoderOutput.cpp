// What comes back from the session: the keyframe gate, the stream configuration built from the
// first keyframe, the failure path of a frame and the slow-encode warning.
#include "feradin/VideoEncoder.hpp"

namespace feradin {

namespace {

// An encode taking 20 ms or more from admission to output is reported as slow.
constexpr std::uint64_t slowEncodeNanoseconds = 20'000'000;
constexpr std::uint64_t warningInterval = 1'000'000'000;

std::uint64_t elapsedSince(std::uint64_t now, std::uint64_t then) {
    return now >= then ? now - then : 0;
}

}  // namespace

// Outputs of an older generation, a closed session, or a frame no longer active are ignored. A
// failing status fails the frame alone, while a missing sample also requires a new keyframe before
// delivery resumes.
void VideoEncoder::handleEncodedOutput(platform::EncoderStatus status,
                                       std::optional<platform::EncodedSample> sample,
                                       std::uint64_t generation, std::uint64_t frameIdentifier) {
    {
        std::lock_guard guard(lock_);
        if (generation != generation_ || !session_ || !activeFrames_.contains(frameIdentifier)) {
            return;
        }
    }
    if (status != 0) {
        failFrame(generation, frameIdentifier, false,
                  VideoEncoderError::withStatus(VideoEncoderError::Code::encodeFailed, status));
        return;
    }
    if (!sample) {
        failFrame(generation, frameIdentifier, true,
                  VideoEncoderError(VideoEncoderError::Code::missingEncodedData));
        return;
    }
    const bool keyframe = isKeyframe(*sample);

    bool claimed = false;
    Codec codec = Codec::h264;
    VideoColorFormat colorFormat;
    {
        std::lock_guard guard(lock_);
        // The first keyframe output after the session starts claims the right to build the
        // configuration. Recording the claimed identifier keeps a second keyframe from building
        // one at the same time; the claim is released on record or failure.
        if (generation == generation_ && activeFrames_.contains(frameIdentifier) && !hasEmittedConfig_ &&
            !configClaimFrameIdentifier_ && keyframe) {
            configClaimFrameIdentifier_ = frameIdentifier;
            claimed = true;
        }
        codec = codec_;
        colorFormat = activeColorFormat_;
    }

    std::optional<Config> config;
    if (claimed) {
        // A claiming keyframe without usable parameter sets fails, and a new keyframe is required.
        if (!sample->formatDescription) {
            failFrame(generation, frameIdentifier, true,
                      VideoEncoderError(VideoEncoderError::Code::missingFormatDescription));
            return;
        }
        auto sets = parameterSets(*sample->formatDescription);
        if (sets.empty()) {
            failFrame(generation, frameIdentifier, true,
                      VideoEncoderError(VideoEncoderError::Code::missingFormatDescription));
            return;
        }
        config = Config{codec,
                        settings_.width,
                        settings_.height,
                        settings_.quality.framesPerSecond,
                        std::move(sets),
                        colorMetadata(*sample->formatDescription, colorFormat),
                        std::nullopt};
    }

    // A sample that yields no frame data fails the same way.
    auto frame = encodedFrame(*sample, keyframe);
    if (!frame) {
        failFrame(generation, frameIdentifier, true,
                  VideoEncoderError(VideoEncoderError::Code::missingEncodedData));
        return;
    }
    const auto byteCount = frame->data.size();
    const auto recorded =
        recordEncodedFrame(generation, frameIdentifier, std::move(config), std::move(*frame));
    // Not found means the frame was failed or the generation changed while this output was being
    // converted.
    if (!recorded.found) {
        return;
    }

    const std::uint64_t now = uptime();
    // work spans admission to output; the encoder share is work minus submit time. Example: work
    // 25 ms and submit 3 ms report 22 ms for the encoder.
    const std::uint64_t work = elapsedSince(now, recorded.activeFrame.startedAtNanoseconds);
    if (work >= slowEncodeNanoseconds) {
        bool warn = false;
        {
            std::lock_guard guard(lock_);
            if (elapsedSince(now, lastEncodeWarningNanoseconds_) >= warningInterval) {
                lastEncodeWarningNanoseconds_ = now;
                warn = true;
            }
        }
        if (warn) {
            const std::uint64_t submit = recorded.activeFrame.submitNanoseconds;
            log("BRIVONENCODE/HOST Slow video encode: frame " + std::to_string(frameIdentifier) + ", " +
                std::to_string(work / 1000) + " us (submit " + std::to_string(submit / 1000) +
                " us, encoder " + std::to_string(elapsedSince(work, submit) / 1000) + " us), " +
                std::to_string(byteCount) + " bytes");
        }
    }
    // Started after lock_ is released, from the marker recordEncodedFrame set.
    if (recorded.startsDelivery) {
        startDeliveryTask(generation);
    }
}

// Expects lock_ to be held. Delivery skips failed identifiers, and the outstanding count, which
// covers admitted frames not yet handed off, never drops below 0.
void VideoEncoder::dropFrameLocked(std::uint64_t frameIdentifier) {
    failedFrameIdentifiers_.insert(frameIdentifier);
    outstandingFrameCount_ = std::max<std::int64_t>(outstandingFrameCount_ - 1, 0);
}

// Under one hold of lock_, moves the frame out of the active set, stores any configuration,
// applies the keyframe gate, and either queues the frame for delivery or drops it.
VideoEncoder::RecordResult VideoEncoder::recordEncodedFrame(std::uint64_t generation,
                                                            std::uint64_t frameIdentifier,
                                                            std::optional<Config> config,
                                                            EncodedFrame frame) {
    std::lock_guard guard(lock_);
    const auto active = activeFrames_.find(frameIdentifier);
    if (generation != generation_ || active == activeFrames_.end()) {
        // A stale output still releases its configuration claim, so a later keyframe can claim it.
        if (configClaimFrameIdentifier_ == frameIdentifier) {
            configClaimFrameIdentifier_.reset();
        }
        return {};
    }
    RecordResult result;
    result.found = true;
    result.activeFrame = active->second;
    activeFrames_.erase(active);

    if (config) {
        pendingConfig_ = std::move(config);
        hasEmittedConfig_ = true;
        configClaimFrameIdentifier_.reset();
    } else if (configClaimFrameIdentifier_ == frameIdentifier) {
        configClaimFrameIdentifier_.reset();
    }

    // A forced frame that came back as a delta closes the gate and forces the next frame.
    if (result.activeFrame.forcesKeyframe && !frame.isKeyframe) {
        pendingForceKeyframe_ = true;
        requiresKeyframeForDelivery_ = true;
        minimumDeliverableFrameIdentifier_.reset();
    }

    const bool deliverable =
        !minimumDeliverableFrameIdentifier_ || *minimumDeliverableFrameIdentifier_ <= frameIdentifier;
    bool stores = false;
    // While the gate is closed, only a keyframe arriving after the configuration opens it, and it
    // becomes the lowest deliverable identifier; frames with smaller identifiers finishing later
    // are dropped. Other frames are dropped, and a keyframe is forced unless a forced frame is
    // already encoding.
    if (requiresKeyframeForDelivery_) {
        if (frame.isKeyframe && hasEmittedConfig_) {
            requiresKeyframeForDelivery_ = false;
            minimumDeliverableFrameIdentifier_ = frameIdentifier;
            stores = true;
        } else {
            const bool forcedInFlight =
                std::any_of(activeFrames_.begin(), activeFrames_.end(),
                            [](const auto& entry) { return entry.second.forcesKeyframe; });
            if (!forcedInFlight) {
                pendingForceKeyframe_ = true;
            }
        }
    } else {
        stores = deliverable;
    }

    if (stores) {
        pendingDeliveries_[frameIdentifier] = PendingDelivery{frameIdentifier, std::move(frame)};
    } else {
        dropFrameLocked(frameIdentifier);
    }
    // A dropped frame also starts delivery if none runs, because skipping its identifier may
    // unblock later frames.
    if (!deliveryTaskGeneration_) {
        deliveryTaskGeneration_ = generation;
        result.startsDelivery = true;
    }
    return result;
}

// Releases the configuration claim even when the frame is no longer active. A failed forced frame
// forces again; requiresKeyframe also closes the delivery gate. Logging and the error callback run
// after lock_ is released.
void VideoEncoder::failFrame(std::uint64_t generation, std::uint64_t frameIdentifier, bool requiresKeyframe,
                             const VideoEncoderError& error) {
    bool startsDelivery = false;
    {
        std::lock_guard guard(lock_);
        if (generation != generation_) {
            return;
        }
        if (configClaimFrameIdentifier_ == frameIdentifier) {
            configClaimFrameIdentifier_.reset();
        }
        const auto active = activeFrames_.find(frameIdentifier);
        if (active == activeFrames_.end()) {
            return;
        }
        const bool forced = active->second.forcesKeyframe;
        activeFrames_.erase(active);
        if (forced || requiresKeyframe) {
            pendingForceKeyframe_ = true;
        }
        if (requiresKeyframe) {
            requiresKeyframeForDelivery_ = true;
            minimumDeliverableFrameIdentifier_.reset();
        }
        dropFrameLocked(frameIdentifier);
        if (!deliveryTaskGeneration_) {
            deliveryTaskGeneration_ = generation;
            startsDelivery = true;
        }
    }
    log("BRIVONENCODE/HOST Video encode failed for frame " + std::to_string(frameIdentifier) + ": " +
        error.what());
    if (callbacks_.onError) {
        callbacks_.onError(error);
    }
    if (startsDelivery) {
        startDeliveryTask(generation);
    }
}

}  // namespace feradin
