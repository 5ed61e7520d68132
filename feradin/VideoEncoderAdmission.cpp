// The path of a captured frame into the session: the one-slot mailbox, the loop on the encode
// executor with its deferred timer, the admission with back pressure and pacing, and the keyframe
// request.
#include <algorithm>
#include <asio/post.hpp>

#include "feradin/VideoEncoder.hpp"

namespace feradin {

namespace {

// Durations and timestamps in this file are uptime nanoseconds.
constexpr std::uint64_t oneSecond = 1'000'000'000;
// One sixtieth of a second, rounded up to whole nanoseconds; the retry delay for encoders running
// at 60 fps or more.
constexpr std::uint64_t sixtyHertzInterval = 16'666'667;
// 2^63: a presentation timestamp must stay below this so that it still fits the signed 64-bit
// value the session takes.
constexpr std::uint64_t timestampLimit = std::uint64_t{1} << 63;

// Clamps to UINT64_MAX instead of wrapping, so a retry deadline near the top of the range becomes
// "far away" rather than a small, already-passed time.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// Returns 0 when `then` is later than `now`, e.g. elapsedSince(5, 9) = 0, so a deadline already
// passed or a clock read out of order never gives a huge unsigned difference.
std::uint64_t elapsedSince(std::uint64_t now, std::uint64_t then) {
    return now >= then ? now - then : 0;
}

}  // namespace

// When the newer frame reports no changed area but the frame it displaces reported some change (or
// no ratio at all), the older activity is kept. Example: replaced ratio 0.3, newer ratio 0, so
// newer takes 0.3. Without this, overwriting the one-slot mailbox could hide a change from the
// frame-rate controller and let it pace the screen as idle.
void VideoEncoder::carryOverActivity(ScreenFrameActivity& newer, const ScreenFrameActivity& replaced) {
    if (newer.changedAreaRatio && *newer.changedAreaRatio == 0 &&
        (!replaced.changedAreaRatio || *replaced.changedAreaRatio != 0)) {
        newer = replaced;
    }
}

// Expects mailboxLock_ to be held; clearing the mailbox also cancels the timer so a stale deadline
// cannot drain the new generation.
void VideoEncoder::resetMailboxLocked(std::optional<std::uint64_t> generation) {
    mailbox_.reset(generation);
    disarmTimerLocked();
}

// Cancelling makes the sleeping coroutine catch a system_error and return without calling back;
// the empty task replaces the cancelled one.
void VideoEncoder::disarmTimerLocked() {
    deferredEncodeTimer_.cancel();
    deferredEncodeTimer_ = platform::Task<>();
}

// Expects mailboxLock_ to be held. Disarming first keeps at most one deferred timer. Example: a
// deadline already behind `now` gives elapsedSince 0, clamped to 1 ns.
void VideoEncoder::armTimerLocked(std::uint64_t deadline, std::uint64_t generation) {
    disarmTimerLocked();
    const std::uint64_t now = uptime();
    // At least 1 ns: a zero sleep would let the timer run at once, inside this locked section.
    const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(
        std::clamp<std::uint64_t>(elapsedSince(deadline, now), 1, static_cast<std::uint64_t>(INT64_MAX))));
    // Everything the coroutine needs is passed as parameters, not captured: the lambda is a
    // temporary, while parameters are copied into the coroutine frame and outlive it. The weak
    // pointer lets the encoder be destroyed while a timer sleeps.
    auto body = [](std::weak_ptr<VideoEncoder> weak, olvista::ProtocolClock clock,
                   std::chrono::nanoseconds delay, std::uint64_t generation) -> asio::awaitable<void> {
        try {
            co_await clock.sleep(delay);
        } catch (const std::system_error&) {
            co_return;  // disarmed
        }
        if (auto self = weak.lock()) {
            // deferredTimerFired checks the generation and the deadline again, because the mailbox
            // may have changed while the timer slept.
            self->deferredTimerFired(generation);
        }
    };
    deferredEncodeTimer_ = platform::Task<>::start(
        environment_.encodeExecutor, body(weak_from_this(), environment_.clock, delay, generation));
}

// The drain runs on the encode executor rather than on the capturing thread; if the encoder is
// gone when the post runs, nothing happens.
void VideoEncoder::scheduleDrain(std::uint64_t generation) {
    asio::post(environment_.encodeExecutor, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) {
            self->drainMailbox(generation);
        }
    });
}

// Frames arriving with no session are dropped. The generation is read under lock_, which is
// released before mailboxLock_ is taken, so the two locks are not held together on this path.
void VideoEncoder::encode(platform::VideoFramePtr frame, ScreenFrameActivity activity) {
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (!session_) {
            return;
        }
        generation = generation_;
    }
    std::optional<Mailbox::Submission> submission;
    {
        std::lock_guard guard(mailboxLock_);
        // The frame about to be overwritten is never encoded, so its activity is folded into the
        // incoming one first.
        if (mailbox_.pendingEntry) {
            carryOverActivity(activity, mailbox_.pendingEntry->input.activity);
        }
        // The capture time recorded here is what admitFrame later uses to move a refreshed frame's
        // timestamp forward.
        EncodeInput input{std::move(frame), std::move(activity), uptime(), false};
        submission = mailbox_.submit(std::move(input), generation);
        // A new submission cancels any deferred timer; if the entry still has to wait, the drain
        // loop arms a fresh timer for it.
        if (submission) {
            disarmTimerLocked();
        }
    }
    // A drain is posted only when the submission asks for one; otherwise the scheduled loop picks
    // up the new entry.
    if (submission && submission->schedulesLoop) {
        scheduleDrain(generation);
    }
}

// Takes the pending entry under mailboxLock_ and admits it outside that lock, repeating until the
// slot is empty, the generation changes, or the entry's deadline lies ahead. Clearing
// isLoopScheduled on the way out lets the next submission, or the timer, schedule the loop again.
void VideoEncoder::drainMailbox(std::uint64_t generation) {
    for (;;) {
        std::optional<Mailbox::Entry> entry;
        {
            std::lock_guard guard(mailboxLock_);
            const std::uint64_t now = uptime();
            if (mailbox_.generation != generation) {
                return;
            }
            if (!mailbox_.pendingEntry) {
                mailbox_.isLoopScheduled = false;
                return;
            }
            const auto deadline = mailbox_.pendingEntry->deadlineNanoseconds;
            if (deadline && *deadline > now) {
                mailbox_.isLoopScheduled = false;
                // The pending entry stays in place with its deadline, and the armed timer resumes
                // the loop when that deadline arrives.
                return;  // the timer calls back
            }
            entry = std::move(mailbox_.pendingEntry);
            mailbox_.pendingEntry.reset();
        }

        // No retry means the frame was admitted or failed, so the loop goes on to whatever was
        // submitted meanwhile.
        const auto retry = admitFrame(*entry);
        if (!retry) {
            continue;
        }

        std::lock_guard guard(mailboxLock_);
        // The entry goes back into the slot only if nothing newer replaced it during admission:
        // same generation, still the latest identifier, slot empty. Example: scheduled at 1,000
        // with a delay of 16,666,667 gives a deadline of 16,667,667; a zero delay is raised to 1
        // ns.
        if (mailbox_.generation == entry->generation && mailbox_.nextInputIdentifier == entry->identifier &&
            !mailbox_.pendingEntry) {
            const std::uint64_t deadline = saturatingAdd(retry->scheduledAtNanoseconds,
                                                         std::max<std::uint64_t>(retry->delayNanoseconds, 1));
            entry->deadlineNanoseconds = deadline;
            // Once set, deferred admission stays set, so the retried entry skips the pacing check
            // in admitFrame and commits its deferral instead of being paced again.
            entry->allowsDeferredAdmission = entry->allowsDeferredAdmission || retry->allowsDeferredAdmission;
            mailbox_.pendingEntry = std::move(entry);
            mailbox_.isLoopScheduled = false;
            armTimerLocked(deadline, generation);
            return;
        }
        // A newer frame took the slot, so the retried one is dropped; its activity moves into the
        // newer entry, which the next pass admits.
        if (mailbox_.generation == generation && mailbox_.pendingEntry) {
            carryOverActivity(mailbox_.pendingEntry->input.activity, entry->input.activity);
        }
    }
}

// Ignores a stale or early firing: another generation, a loop already scheduled, no pending entry,
// no deadline, or a deadline still ahead. The loop flag is set before draining because
// drainMailbox clears it when it stops.
void VideoEncoder::deferredTimerFired(std::uint64_t generation) {
    {
        std::lock_guard guard(mailboxLock_);
        const std::uint64_t now = uptime();
        const auto& entry = mailbox_.pendingEntry;
        if (mailbox_.generation != generation || mailbox_.isLoopScheduled || !entry ||
            !entry->deadlineNanoseconds || now < *entry->deadlineNanoseconds) {
            return;
        }
        mailbox_.isLoopScheduled = true;
    }
    drainMailbox(generation);
}

// Returns a retry when back pressure or pacing holds the frame, and nothing when it was admitted
// or failed. A missing or negative sample timestamp leaves pts empty, and the frame then fails
// after receiving an identifier.
std::optional<VideoEncoder::EncodeRetry> VideoEncoder::admitFrame(const Mailbox::Entry& entry) {
    const auto& input = entry.input;
    std::optional<std::uint64_t> pts;
    if (input.sampleBuffer && input.sampleBuffer->presentationTimestampNanoseconds &&
        *input.sampleBuffer->presentationTimestampNanoseconds >= 0) {
        pts = static_cast<std::uint64_t>(*input.sampleBuffer->presentationTimestampNanoseconds);
    }

    std::unique_lock guard(lock_);
    if (!session_ || generation_ != entry.generation) {
        return std::nullopt;
    }
    const std::uint64_t now = uptime();

    const auto active = static_cast<std::int64_t>(activeFrames_.size());
    // Back pressure: too many frames inside the session, or too many encoded but not yet handed
    // off. The retry waits one frame interval: 30 fps gives 1e9 / 30 = 33,333,333 ns, 0 fps is
    // treated as 1 fps, and 60 fps or more gives the 60 Hz interval.
    if (active >= maximumEncodingFrameCount_ || outstandingFrameCount_ >= maximumOutstandingFrameCount) {
        // The warning is logged at most about once per second; the log call runs after lock_ is
        // released.
        const bool warn = elapsedSince(now, lastAdmissionWarningNanoseconds_) > 999'999'999;
        if (warn) {
            lastAdmissionWarningNanoseconds_ = now;
        }
        const std::int64_t fps = quality_.framesPerSecond;
        const std::uint64_t delay =
            fps < 60 ? oneSecond / static_cast<std::uint64_t>(std::max<std::int64_t>(fps, 1))
                     : sixtyHertzInterval;
        const auto outstanding = outstandingFrameCount_;
        guard.unlock();
        if (warn) {
            log("BRIVONENCODE/HOST Video encoder admission blocked: " + std::to_string(active) + " active, " +
                std::to_string(outstanding) + " outstanding");
        }
        return EncodeRetry{delay, now, entry.allowsDeferredAdmission};
    }

    const bool forced = pendingForceKeyframe_ || input.refreshesPresentationTimestamp;
    // Pacing applies only with adaptive frame rate, a known timestamp, and an entry not already
    // deferred. Remote input counts as recent when it came within the last second; a source that
    // reports 0 or no source means none.
    if (settings_.usesAdaptiveFrameRate && !entry.allowsDeferredAdmission && pts) {
        const std::uint64_t lastInput = environment_.lastRemoteInputUptimeNanoseconds
                                            ? environment_.lastRemoteInputUptimeNanoseconds()
                                            : 0;
        const bool recent = lastInput != 0 && uptime() >= lastInput && uptime() - lastInput <= oneSecond;
        if (!frameRateController_.shouldAdmit(now, input.activity, forced, recent)) {
            const std::uint64_t delay =
                frameRateController_.deferredFrameDelayNanoseconds.value_or(sixtyHertzInterval);
            return EncodeRetry{delay, now, true};
        }
    }

    const std::uint64_t identifier = ++nextFrameIdentifier_;
    // The first frame admitted while no delivery position is set becomes the delivery starting
    // point.
    if (!nextDeliveryIdentifier_) {
        nextDeliveryIdentifier_ = identifier;
    }
    if (forced) {
        pendingForceKeyframe_ = false;
    }
    // From here the frame counts toward both back-pressure limits until it is delivered or
    // dropped.
    activeFrames_[identifier] = ActiveFrame{now, forced, 0};
    ++outstandingFrameCount_;
    if (settings_.usesAdaptiveFrameRate && entry.allowsDeferredAdmission && pts) {
        frameRateController_.commitDeferredAdmission(now);
    }

    // A refreshed frame re-encodes an earlier capture, so its timestamp is moved forward by the
    // time since capture. Example: pts 5,000,000, captured at 100, now 2,000,100 gives 7,000,000.
    // Overflow or reaching 2^63 clears pts, and the frame fails.
    if (pts && input.refreshesPresentationTimestamp && now > input.capturedAtNanoseconds) {
        std::uint64_t moved = 0;
        if (__builtin_add_overflow(*pts, now - input.capturedAtNanoseconds, &moved) ||
            moved >= timestampLimit) {
            pts.reset();
        } else {
            pts = moved;
        }
    }
    // Timestamps strictly increase across admitted frames: last 900 and pts 800 give 901. If last
    // + 1 would cross the limit, pts is cleared.
    if (pts && presentationTimeline_.lastPresentationTimestamp) {
        const std::uint64_t last = *presentationTimeline_.lastPresentationTimestamp;
        if (last > timestampLimit - 2) {
            pts.reset();
        } else {
            pts = std::max(*pts, last + 1);
        }
    }
    if (pts) {
        presentationTimeline_.lastPresentationTimestamp = pts;
    }
    // The session is copied so the encode call runs without lock_, which the output callback
    // takes.
    const auto session = session_;
    const std::uint64_t generation = generation_;
    guard.unlock();

    // Because an identifier is already allocated, these failures go through failFrame, which marks
    // it failed so delivery skips over it.
    if (!pts) {
        failFrame(generation, identifier, false,
                  VideoEncoderError(VideoEncoderError::Code::invalidPresentationTimestamp));
        return std::nullopt;
    }
    if (!input.sampleBuffer) {
        failFrame(generation, identifier, false,
                  VideoEncoderError(VideoEncoderError::Code::missingEncodedData));
        return std::nullopt;
    }

    const std::uint64_t submittedAt = uptime();
    const auto status = session->encode(
        input.sampleBuffer, static_cast<std::int64_t>(*pts), input.sampleBuffer->durationNanoseconds, forced,
        [weak = weak_from_this(), generation, identifier](platform::EncoderStatus outputStatus,
                                                          std::optional<platform::EncodedSample> sample) {
            if (auto self = weak.lock()) {
                self->handleEncodedOutput(outputStatus, std::move(sample), generation, identifier);
            }
        });
    // The submit time is stored only if the frame is still active; its output may already have
    // been handled and removed.
    const std::uint64_t submit = elapsedSince(uptime(), submittedAt);
    {
        std::lock_guard relock(lock_);
        if (auto frame = activeFrames_.find(identifier); frame != activeFrames_.end()) {
            frame->second.submitNanoseconds = submit;
        }
    }
    if (status != 0) {
        failFrame(generation, identifier, false,
                  VideoEncoderError::withStatus(VideoEncoderError::Code::encodeFailed, status));
    }
    return std::nullopt;
}

// If no keyframe is already on its way, forces one, closes the delivery gate until it arrives, and
// drops every pending delta frame. It then resubmits the latest captured input so the keyframe
// does not wait for the next capture.
void VideoEncoder::requestKeyframe() {
    std::uint64_t generation = 0;
    bool startsDelivery = false;
    {
        std::lock_guard guard(lock_);
        if (!session_) {
            return;
        }
        const bool forcedInFlight =
            std::any_of(activeFrames_.begin(), activeFrames_.end(),
                        [](const auto& entry) { return entry.second.forcesKeyframe; });
        // A keyframe not yet handed over (a forced frame still encoding, or one waiting for its
        // hand-off) reaches the owner after this request came, so it answers the request as well as
        // a new one would. At a session's start the host asks as soon as its client acknowledged the
        // configuration, while the first keyframe still waits behind that configuration: encoding
        // another would send the client two keyframes a few milliseconds apart. A forced frame that
        // comes back as a delta frame closes the gate and forces the next, as always.
        const bool keyframeOnItsWay =
            forcedInFlight || std::any_of(pendingDeliveries_.begin(), pendingDeliveries_.end(),
                                          [](const auto& entry) { return entry.second.frame.isKeyframe; });
        if (keyframeOnItsWay) {
            return;
        }
        pendingForceKeyframe_ = true;
        requiresKeyframeForDelivery_ = true;
        minimumDeliverableFrameIdentifier_.reset();
        for (auto it = pendingDeliveries_.begin(); it != pendingDeliveries_.end();) {
            if (it->second.frame.isKeyframe) {
                ++it;
                continue;
            }
            // Dropped deltas are marked failed so delivery skips their identifiers, and they stop
            // counting against the outstanding limit.
            failedFrameIdentifiers_.insert(it->first);
            outstandingFrameCount_ = std::max<std::int64_t>(outstandingFrameCount_ - 1, 0);
            it = pendingDeliveries_.erase(it);
        }
        // A delivery task is started if none runs, so it can skip past the identifiers just
        // dropped.
        if (!deliveryTaskGeneration_) {
            deliveryTaskGeneration_ = generation_;
            startsDelivery = true;
        }
        generation = generation_;
    }
    bool schedulesLoop = false;
    {
        std::lock_guard guard(mailboxLock_);
        // The resubmitted copy carries refreshesPresentationTimestamp, which makes admitFrame
        // force a keyframe for it and give it a fresh timestamp.
        if (mailbox_.generation == generation && mailbox_.latestInput) {
            EncodeInput input = *mailbox_.latestInput;
            input.refreshesPresentationTimestamp = true;
            if (const auto submission = mailbox_.submit(std::move(input), generation)) {
                disarmTimerLocked();
                schedulesLoop = submission->schedulesLoop;
            }
        }
    }
    if (schedulesLoop) {
        scheduleDrain(generation);
    }
    if (startsDelivery) {
        startDeliveryTask(generation);
    }
}

}  // namespace feradin
