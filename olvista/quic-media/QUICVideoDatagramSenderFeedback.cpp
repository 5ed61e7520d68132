/*
 * Tracks, on the sending side of one video surface and configuration epoch, which sent frames the
 * receiver has not yet receipted, notices when receipts stop coming, and decides when only a
 * keyframe may go out and when a keyframe request is due. recordSent adds each frame to
 * outstandingFrames_ with an expiry deadline. receiveReceipt clears every frame up to the
 * receipted number and ends a stall. admitsFrame refuses ordinary frames while stalled or owing a
 * keyframe, and expireFrames removes frames past their deadline and says whether to request a
 * keyframe. Every call taking a time goes through observe, so times must not go backwards across
 * calls.
 */
#include "olvista/quic-media/QUICVideoDatagramSenderFeedback.hpp"

#include <algorithm>
#include <limits>

#include "olvista/quic-media/QUICDatagramError.hpp"

namespace olvista {

namespace {
using Code = QUICVideoDatagramFeedbackError::Code;
// Neither a configuration epoch nor a frame number may take the largest value.
constexpr std::uint64_t lastValue = std::numeric_limits<std::uint64_t>::max();

// Clamps to the largest value instead of wrapping, so an opening window near the top of the clock
// ends late rather than in the past.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? lastValue : sum;
}
}  // namespace

QUICVideoDatagramSenderFeedback::QUICVideoDatagramSenderFeedback(std::uint32_t surfaceIdentifier,
                                                                 std::uint64_t configurationEpoch,
                                                                 std::int64_t maximumOutstandingFrameCount,
                                                                 std::uint64_t frameLifetimeNanoseconds,
                                                                 std::uint64_t stallThresholdNanoseconds)
    : surfaceIdentifier_(surfaceIdentifier),
      configurationEpoch_(configurationEpoch),
      maximumOutstandingFrameCount_(maximumOutstandingFrameCount),
      frameLifetimeNanoseconds_(frameLifetimeNanoseconds),
      stallThresholdNanoseconds_(stallThresholdNanoseconds) {
    // The epoch must lie strictly between zero and the largest value, the outstanding limit within
    // 1 to 65,536, and both durations must be non-zero.
    if (configurationEpoch == 0 || configurationEpoch >= lastValue || maximumOutstandingFrameCount < 1 ||
        maximumOutstandingFrameCount > 65'536 || frameLifetimeNanoseconds == 0 ||
        stallThresholdNanoseconds == 0) {
        throw QUICVideoDatagramFeedbackError(Code::invalidLimits);
    }
}

// Equal times are accepted; an earlier time throws without replacing the recorded one.
void QUICVideoDatagramSenderFeedback::observe(std::uint64_t nowNanoseconds) {
    if (lastObservedNanoseconds_ && nowNanoseconds < *lastObservedNanoseconds_) {
        throw QUICDatagramError(QUICDatagramError::Code::clockMovedBackwards);
    }
    lastObservedNanoseconds_ = nowNanoseconds;
}

// A stall means waiting for a receipt at least the threshold plus the last measured keyframe
// receipt latency: threshold 1 s, latency 300 ms, waiting since 10 s gives a stall from 11.3 s.
// None is seen during the opening window, before the wait began, or when the sum overflows.
bool QUICVideoDatagramSenderFeedback::stallTest(std::uint64_t nowNanoseconds) const {
    if (!awaitingReceiptSinceNanoseconds_ || nowNanoseconds < *awaitingReceiptSinceNanoseconds_) {
        return false;
    }
    if (openingEndsAtNanoseconds_ && nowNanoseconds < *openingEndsAtNanoseconds_) {
        return false;
    }
    std::uint64_t threshold = 0;
    if (__builtin_add_overflow(stallThresholdNanoseconds_, keyframeReceiptLatencyNanoseconds_, &threshold)) {
        return false;
    }
    return nowNanoseconds - *awaitingReceiptSinceNanoseconds_ >= threshold;
}

// Latches: once set, only a new receipt clears the stall.
void QUICVideoDatagramSenderFeedback::updateStall(std::uint64_t nowNanoseconds) {
    if (!isStalled_ && awaitingReceiptSinceNanoseconds_ &&
        nowNanoseconds >= *awaitingReceiptSinceNanoseconds_) {
        isStalled_ = stallTest(nowNanoseconds);
    }
}

// Only while stalled and after a recovery request. The interval starts at the frame lifetime and
// doubles once per recorded request, capped at the maximum: one request gives twice the lifetime,
// two give four times, unless the cap is lower. An overflowing sum gives no deadline.
std::optional<std::uint64_t> QUICVideoDatagramSenderFeedback::stallRecoveryRetryDeadline() const {
    if (!isStalled_ || !stallRecoveryRequestedAtNanoseconds_) {
        return std::nullopt;
    }
    std::uint64_t interval = frameLifetimeNanoseconds_;
    if (interval < maximumRecoveryIntervalNanoseconds) {
        for (std::int64_t doubling = 0;
             doubling < stallRecoveryRequestCount_ && interval < maximumRecoveryIntervalNanoseconds;
             ++doubling) {
            interval = std::min(interval * 2, maximumRecoveryIntervalNanoseconds);
        }
    }
    std::uint64_t deadline = 0;
    if (__builtin_add_overflow(*stallRecoveryRequestedAtNanoseconds_, interval, &deadline)) {
        return std::nullopt;
    }
    return deadline;
}

// Each recorded request pushes the next retry one doubling further out.
void QUICVideoDatagramSenderFeedback::recordStallRecovery(std::uint64_t nowNanoseconds) {
    stallRecoveryRequestedAtNanoseconds_ = nowNanoseconds;
    stallRecoveryRequestCount_ += 1;
}

bool QUICVideoDatagramSenderFeedback::detectStall(std::uint64_t nowNanoseconds) {
    observe(nowNanoseconds);
    if (!isStalled_) {
        updateStall(nowNanoseconds);
    }
    return isStalled_;
}

// Keyframes are always admitted. An ordinary frame is refused while stalled or while a keyframe is
// owed, and a refusal keeps the keyframe owed until one is sent.
bool QUICVideoDatagramSenderFeedback::admitsFrame(bool isKeyframe, std::uint64_t nowNanoseconds) {
    observe(nowNanoseconds);
    updateStall(nowNanoseconds);
    if (isKeyframe) {
        return true;
    }
    if (!isStalled_ && !requiresKeyframe_) {
        return true;
    }
    requiresKeyframe_ = true;
    // Without this, a stall that ends with the receiver fully caught up leaves a keyframe owed with
    // nothing outstanding to expire: no request would ever be made and the video would freeze.
    if (!recoveryRequested_) {
        recoveryRequested_ = true;
        // The refusal time serves as an already passed deadline, so expireFrames runs and reports
        // the request once; a stalled refusal also starts the stall retry schedule.
        refusalRecoveryAtNanoseconds_ = nowNanoseconds;
        if (isStalled_) {
            recordStallRecovery(nowNanoseconds);
        }
    }
    return false;
}

// Frame numbers must run consecutively from the first sent, and after the largest-but-one no
// further frame is accepted. Returns whether any outstanding frame was dropped, by expiry or by
// the count limit, without a receipt.
bool QUICVideoDatagramSenderFeedback::recordSent(std::uint64_t frameSequenceNumber, bool isKeyframe,
                                                 std::uint64_t nowNanoseconds) {
    if (frameSequenceNumber == lastValue) {
        throw QUICVideoDatagramFeedbackError(Code::invalidSequence);
    }
    observe(nowNanoseconds);
    if (lastSentFrameSequenceNumber_ && (*lastSentFrameSequenceNumber_ == lastValue - 1 ||
                                         frameSequenceNumber != *lastSentFrameSequenceNumber_ + 1)) {
        throw QUICVideoDatagramFeedbackError(Code::invalidSequence);
    }
    std::uint64_t deadline = 0;
    if (__builtin_add_overflow(nowNanoseconds, frameLifetimeNanoseconds_, &deadline)) {
        throw QUICDatagramError(QUICDatagramError::Code::deadlineOverflow);
    }
    // Only a keyframe sent first opens the window, ending at now plus the longer of the lifetime
    // and the recovery cap, or at the first new receipt. Until then every deadline is pushed to
    // its end, so early frames cannot expire before the receiver answers.
    if (!lastSentFrameSequenceNumber_ && isKeyframe) {
        openingEndsAtNanoseconds_ = saturatingAdd(
            nowNanoseconds, std::max(frameLifetimeNanoseconds_, maximumRecoveryIntervalNanoseconds));
    }
    if (openingEndsAtNanoseconds_) {
        deadline = std::max(deadline, *openingEndsAtNanoseconds_);
    }
    bool dropped = false;
    for (auto it = outstandingFrames_.begin(); it != outstandingFrames_.end();) {
        if (it->second <= nowNanoseconds) {
            it = outstandingFrames_.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    // A keyframe makes earlier frames useless, so they are forgotten without counting as dropped;
    // the owed keyframe and a pending refusal report clear, and its send time is kept to measure
    // receipt latency.
    if (isKeyframe) {
        outstandingFrames_.clear();
        recoveryRequested_ = false;
        requiresKeyframe_ = false;
        refusalRecoveryAtNanoseconds_.reset();
        lastKeyframe_ = SentKeyframe{frameSequenceNumber, nowNanoseconds};
    }
    if (!awaitingReceiptSinceNanoseconds_) {
        awaitingReceiptSinceNanoseconds_ = nowNanoseconds;
    }
    // At the count limit the lowest outstanding number makes room.
    if (outstandingFrameCount() >= maximumOutstandingFrameCount_) {
        outstandingFrames_.erase(outstandingFrames_.begin());
        dropped = true;
    }
    outstandingFrames_[frameSequenceNumber] = deadline;
    lastSentFrameSequenceNumber_ = frameSequenceNumber;
    if (!firstSentFrameSequenceNumber_) {
        firstSentFrameSequenceNumber_ = frameSequenceNumber;
    }
    return dropped;
}

// Receipts are cumulative. Identity and range are checked before the time is observed, so a
// rejected receipt leaves the clock untouched; a receipt at or below one already seen returns
// false and changes nothing else.
bool QUICVideoDatagramSenderFeedback::receiveReceipt(std::uint32_t surfaceIdentifier,
                                                     std::uint64_t configurationEpoch,
                                                     std::uint64_t frameSequenceNumber,
                                                     std::uint64_t nowNanoseconds) {
    if (surfaceIdentifier != surfaceIdentifier_) {
        throw QUICVideoDatagramFeedbackError(Code::wrongSurface);
    }
    if (configurationEpoch != configurationEpoch_) {
        throw QUICVideoDatagramFeedbackError(Code::wrongConfigurationEpoch);
    }
    if (!lastSentFrameSequenceNumber_ || frameSequenceNumber < *firstSentFrameSequenceNumber_ ||
        frameSequenceNumber > *lastSentFrameSequenceNumber_) {
        throw QUICVideoDatagramFeedbackError(Code::invalidReceipt);
    }
    observe(nowNanoseconds);
    if (lastReceiptedFrameSequenceNumber_ && frameSequenceNumber <= *lastReceiptedFrameSequenceNumber_) {
        return false;
    }
    // The stall is judged before the opening window closes and before the latency is updated, so
    // the test sees the state the wait ran under.
    const bool stallSeen = isStalled_ || stallTest(nowNanoseconds);
    openingEndsAtNanoseconds_.reset();
    lastReceiptedFrameSequenceNumber_ = frameSequenceNumber;
    outstandingFrames_.erase(outstandingFrames_.begin(), outstandingFrames_.upper_bound(frameSequenceNumber));
    // Latency is measured once per keyframe, on the first receipt reaching it, and capped at the
    // frame lifetime; the minimum with now keeps the difference from wrapping.
    if (lastKeyframe_ && frameSequenceNumber >= lastKeyframe_->frameSequenceNumber) {
        const std::uint64_t sentAt = std::min(lastKeyframe_->sentAtNanoseconds, nowNanoseconds);
        keyframeReceiptLatencyNanoseconds_ = std::min(nowNanoseconds - sentAt, frameLifetimeNanoseconds_);
        lastKeyframe_.reset();
    }
    const bool caughtUp = frameSequenceNumber == *lastSentFrameSequenceNumber_;
    if (stallSeen && !caughtUp) {
        // The receiver caught up only partly after a stall: the stream must restart from a keyframe.
        requiresKeyframe_ = true;
    }
    // Any new receipt ends the stall and resets the retry schedule; the wait restarts now if
    // frames remain beyond the receipt and stops if the receiver has everything.
    isStalled_ = false;
    stallRecoveryRequestedAtNanoseconds_.reset();
    stallRecoveryRequestCount_ = 0;
    if (caughtUp) {
        awaitingReceiptSinceNanoseconds_.reset();
    } else {
        awaitingReceiptSinceNanoseconds_ = nowNanoseconds;
    }
    return true;
}

QUICVideoDatagramSenderFeedback::ExpiryResult QUICVideoDatagramSenderFeedback::expireFrames(
    std::uint64_t nowNanoseconds) {
    observe(nowNanoseconds);
    if (!isStalled_) {
        updateStall(nowNanoseconds);
    }
    // The stall state is captured before expiry.
    const bool stalledNow = isStalled_;
    ExpiryResult result;
    for (auto it = outstandingFrames_.begin(); it != outstandingFrames_.end();) {
        if (it->second <= nowNanoseconds) {
            result.expiredFrameSequenceNumbers.push_back(it->first);
            it = outstandingFrames_.erase(it);
        } else {
            ++it;
        }
    }
    // A recovery decided when a frame was refused is reported here, exactly once.
    const bool refusalRecovery = refusalRecoveryAtNanoseconds_.has_value();
    refusalRecoveryAtNanoseconds_.reset();

    // A due stall retry records another request and asks for a keyframe, which also covers any
    // pending refusal report.
    const auto retry = stallRecoveryRetryDeadline();
    if (retry && nowNanoseconds >= *retry) {
        recoveryRequested_ = true;
        recordStallRecovery(nowNanoseconds);
        result.requestsKeyframe = true;
        return result;
    }
    const bool lastSentExpired =
        lastSentFrameSequenceNumber_ &&
        std::ranges::find(result.expiredFrameSequenceNumbers, *lastSentFrameSequenceNumber_) !=
            result.expiredFrameSequenceNumbers.end();
    // No new request when the newest frame has not just expired, when a stall retry schedule is
    // running, or when a request is already under way; only a pending refusal is then reported.
    if (!lastSentExpired || (stalledNow && stallRecoveryRequestedAtNanoseconds_) || recoveryRequested_) {
        result.requestsKeyframe = refusalRecovery;
        return result;
    }
    // recoveryRequested_ stays set until a keyframe is sent, so the same loss does not ask again.
    recoveryRequested_ = true;
    if (stalledNow) {
        recordStallRecovery(nowNanoseconds);
    }
    result.requestsKeyframe = true;
    return result;
}

// The earliest of the outstanding frame deadlines, the stall retry deadline and a pending refusal
// report, which is already due and so asks for an immediate call.
std::optional<std::uint64_t> QUICVideoDatagramSenderFeedback::nextDeadlineNanoseconds() const {
    std::optional<std::uint64_t> earliest;
    const auto consider = [&earliest](std::optional<std::uint64_t> candidate) {
        if (candidate && (!earliest || *candidate < *earliest)) {
            earliest = candidate;
        }
    };
    for (const auto& [sequence, deadline] : outstandingFrames_) {
        consider(deadline);
    }
    consider(stallRecoveryRetryDeadline());
    consider(refusalRecoveryAtNanoseconds_);
    return earliest;
}

}  // namespace olvista
