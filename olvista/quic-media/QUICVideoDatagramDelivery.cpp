/*
 * Turns one video surface's datagrams, for one session and configuration epoch, into frames
 * released strictly in sequence order. accept checks the datagram's identity and runs expiry. For
 * a new frame it reserves a slot in retainedFrames_, evicting the lowest numbers to stay within
 * the count and byte limits. It then feeds the reassembler, stores a completed frame in its slot,
 * releases what can go and recomputes the gap deadline; expire runs only the expiry step. giveUp
 * drops a retained slot and the reassembler's state for the same number together, and
 * nextDeadlineNanoseconds tells the caller when expire is next due.
 */
#include "olvista/quic-media/QUICVideoDatagramDelivery.hpp"

#include <algorithm>
#include <limits>

#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"

namespace olvista {

namespace {
using Code = QUICDatagramError::Code;
// The largest number is reserved: accept rejects it as an invalid header, so the release loop and
// the gap check can add one to the last delivered number without wrapping.
constexpr std::uint64_t lastSequenceNumber = std::numeric_limits<std::uint64_t>::max();
}  // namespace

QUICVideoDatagramDelivery::QUICVideoDatagramDelivery(const UUID& sessionIdentifier,
                                                     std::uint32_t surfaceIdentifier,
                                                     std::uint64_t configurationEpoch,
                                                     std::uint64_t minimumFrameSequenceNumber,
                                                     const QUICDatagramLimits& limits,
                                                     std::uint64_t keyframeRequestRetryNanoseconds)
    : sessionIdentifier_(sessionIdentifier),
      surfaceIdentifier_(surfaceIdentifier),
      configurationEpoch_(configurationEpoch),
      limits_(limits),
      keyframeRequestRetryNanoseconds_(keyframeRequestRetryNanoseconds),
      minimumFrameSequenceNumber_(minimumFrameSequenceNumber),
      reassembler_(sessionIdentifier, surfaceIdentifier, QUICMediaKind::video, configurationEpoch,
                   minimumFrameSequenceNumber, limits) {}

// Only while a keyframe is awaited and a request has been made. The interval starts at the
// configured retry and doubles once per request after the first, capped at the maximum: with 500
// ms and three requests it becomes 1 s, then 2 s, and a fourth request stays at 2 s. An
// overflowing sum yields no deadline.
std::optional<std::uint64_t> QUICVideoDatagramDelivery::keyframeRetryDeadline() const {
    if (!awaitingKeyframe_ || !keyframeRequestedAtNanoseconds_) {
        return std::nullopt;
    }
    std::uint64_t interval = keyframeRequestRetryNanoseconds_;
    // A configured interval already at or above the cap is used as is, not lowered; below the cap,
    // doubling stays under twice the cap and cannot overflow.
    if (interval < maximumKeyframeRequestRetryNanoseconds) {
        for (std::int64_t doubling = 1;
             doubling < keyframeRequestCount_ && interval < maximumKeyframeRequestRetryNanoseconds;
             ++doubling) {
            interval = std::min(interval * 2, maximumKeyframeRequestRetryNanoseconds);
        }
    }
    std::uint64_t deadline = 0;
    if (__builtin_add_overflow(*keyframeRequestedAtNanoseconds_, interval, &deadline)) {
        return std::nullopt;
    }
    return deadline;
}

// The first request after a keyframe is decided at once, later ones only once the retry deadline
// has passed; the request is only marked owed here and reaches the caller through finish.
void QUICVideoDatagramDelivery::requestKeyframeIfDue(std::uint64_t nowNanoseconds) {
    const auto retry = keyframeRetryDeadline();
    if (!keyframeRequestedAtNanoseconds_ || (retry && nowNanoseconds >= *retry)) {
        keyframeRequestedAtNanoseconds_ = nowNanoseconds;
        keyframeRequestCount_ += 1;
        keyframeRequestOwed_ = true;
    }
}

// While only a keyframe may leave, a gap can no longer trigger recovery, so its deadline is
// dropped.
void QUICVideoDatagramDelivery::enterRecovery(std::uint64_t nowNanoseconds) {
    awaitingKeyframe_ = true;
    gapDeadlineNanoseconds_.reset();
    requestKeyframeIfDue(nowNanoseconds);
}

// Forgets each number in the reassembler and in the retained map, returning its reserved bytes;
// numbers without a slot are only passed to the reassembler.
void QUICVideoDatagramDelivery::giveUp(const std::vector<std::uint64_t>& frameSequenceNumbers) {
    reassembler_.discard(frameSequenceNumbers);
    for (const auto sequence : frameSequenceNumbers) {
        const auto found = retainedFrames_.find(sequence);
        if (found != retainedFrames_.end()) {
            retainedByteCount_ -= found->second.byteCount;
            retainedFrames_.erase(found);
        }
    }
}

// Counts only numbers that still hold a slot, so a frame already given up is not counted as lost
// twice; callers count before calling giveUp.
std::int64_t QUICVideoDatagramDelivery::countRetained(
    const std::vector<std::uint64_t>& frameSequenceNumbers) const {
    return std::ranges::count_if(
        frameSequenceNumbers, [this](std::uint64_t sequence) { return retainedFrames_.contains(sequence); });
}

// Gathers the assemblies the reassembler expired, which the result reports, plus any retained
// frame whose own deadline passed, complete or not, without listing a number twice. Recovery
// starts on any expiry, on a passed gap deadline, or when the keyframe retry is due, which is how
// a repeated request is made even when nothing else happened.
void QUICVideoDatagramDelivery::runExpiry(std::uint64_t nowNanoseconds) {
    auto reports = reassembler_.expireAssemblies(nowNanoseconds);
    std::vector<std::uint64_t> expired;
    for (auto& report : reports) {
        expired.push_back(report.metadata.frameSequenceNumber);
        expiredAssemblies_.push_back(std::move(report));
    }
    for (const auto& [sequence, retained] : retainedFrames_) {
        if (retained.deadlineNanoseconds <= nowNanoseconds &&
            std::ranges::find(expired, sequence) == expired.end()) {
            expired.push_back(sequence);
        }
    }
    discardedFrameCount_ += countRetained(expired);
    giveUp(expired);
    const bool gapPassed = gapDeadlineNanoseconds_ && nowNanoseconds >= *gapDeadlineNanoseconds_;
    const auto retry = keyframeRetryDeadline();
    const bool retryDue = retry && nowNanoseconds >= *retry;
    if (expired.empty() && !gapPassed && !retryDue) {
        return;
    }
    enterRecovery(nowNanoseconds);
}

// Picks the highest-numbered complete keyframe, since the map is ordered and later ones overwrite.
// If one exists, every retained number up to it is dropped and counted lost except the keyframe
// itself, and recovery state resets: with slots 5, 6, 7 (a complete keyframe) and 9, it releases
// 7, counts two losses and leaves 9. This skip applies even when no keyframe was awaited.
std::vector<QUICMediaFrame> QUICVideoDatagramDelivery::deliver() {
    std::vector<QUICMediaFrame> delivered;
    std::optional<std::uint64_t> keyframe;
    for (const auto& [sequence, retained] : retainedFrames_) {
        if (retained.frame && retained.frame->metadata.isKeyframe) {
            keyframe = sequence;
        }
    }
    if (keyframe) {
        std::vector<std::uint64_t> covered;
        for (const auto& [sequence, retained] : retainedFrames_) {
            if (sequence > *keyframe) {
                break;
            }
            covered.push_back(sequence);
        }
        discardedFrameCount_ += static_cast<std::int64_t>(covered.size()) - 1;
        // Moved out before giveUp erases its slot.
        delivered.push_back(std::move(*retainedFrames_.at(*keyframe).frame));
        giveUp(covered);
        lastDeliveredFrameSequenceNumber_ = keyframe;
        awaitingKeyframe_ = false;
        keyframeRequestedAtNanoseconds_.reset();
        keyframeRequestCount_ = 0;
    }
    // Until a first keyframe has gone out there is no last delivered number, so ordinary frames
    // never leave.
    if (awaitingKeyframe_ || !lastDeliveredFrameSequenceNumber_) {
        return delivered;
    }
    // Releases complete frames one by one from the number after the last delivered, stopping at
    // the first missing or incomplete one, so in the example above 9 waits for 8.
    while (*lastDeliveredFrameSequenceNumber_ != lastSequenceNumber) {
        const std::uint64_t next = *lastDeliveredFrameSequenceNumber_ + 1;
        const auto found = retainedFrames_.find(next);
        if (found == retainedFrames_.end() || !found->second.frame) {
            break;
        }
        delivered.push_back(std::move(*found->second.frame));
        giveUp({next});
        lastDeliveredFrameSequenceNumber_ = next;
    }
    return delivered;
}

// A gap exists only when a retained number lies beyond the one right after the last delivered:
// after 10, a lone slot 11 is no gap but 12 is. The deadline is then the earliest deadline of any
// retained frame, and runExpiry enters recovery once it passes.
void QUICVideoDatagramDelivery::updateGapDeadline() {
    gapDeadlineNanoseconds_.reset();
    if (awaitingKeyframe_ || !lastDeliveredFrameSequenceNumber_ ||
        *lastDeliveredFrameSequenceNumber_ == lastSequenceNumber) {
        return;
    }
    if (retainedFrames_.empty() ||
        retainedFrames_.rbegin()->first <= *lastDeliveredFrameSequenceNumber_ + 1) {
        return;
    }
    for (const auto& [sequence, retained] : retainedFrames_) {
        if (!gapDeadlineNanoseconds_ || retained.deadlineNanoseconds < *gapDeadlineNanoseconds_) {
            gapDeadlineNanoseconds_ = retained.deadlineNanoseconds;
        }
    }
}

// A decided request is reported only if the keyframe is still awaited, so one delivered in the
// same call cancels it; the owed flag clears either way. The loss count and expired assemblies
// cover only this call.
QUICVideoDatagramDeliveryResult QUICVideoDatagramDelivery::finish(QUICVideoDatagramDeliveryResult result) {
    result.requestsKeyframe = keyframeRequestOwed_ && awaitingKeyframe_;
    keyframeRequestOwed_ = false;
    result.lastCompletedFrameSequenceNumber = lastCompletedFrameSequenceNumber_;
    result.lastDeliveredFrameSequenceNumber = lastDeliveredFrameSequenceNumber_;
    result.lostFrameCount = discardedFrameCount_;
    result.expiredFrames = expiredAssemblies_;
    return result;
}

QUICVideoDatagramDeliveryResult QUICVideoDatagramDelivery::accept(const QUICMediaDatagram& datagram,
                                                                  std::uint64_t nowNanoseconds) {
    const auto& metadata = datagram.metadata;
    // Identity checks come first and throw before any state changes.
    if (metadata.sessionIdentifier != sessionIdentifier_) {
        throw QUICDatagramError(Code::wrongSession);
    }
    if (metadata.surfaceIdentifier != surfaceIdentifier_) {
        throw QUICDatagramError(Code::wrongSurface);
    }
    if (metadata.kind != QUICMediaKind::video) {
        throw QUICDatagramError(Code::wrongMediaKind);
    }
    if (metadata.configurationEpoch != configurationEpoch_) {
        throw QUICDatagramError(Code::wrongConfigurationEpoch);
    }
    if (metadata.frameSequenceNumber == lastSequenceNumber) {
        throw QUICDatagramError(Code::invalidHeader);
    }
    QUICDatagramCodec::validate(datagram, limits_);

    // Per-call counters reset before expiry so the result reports only this call's losses.
    discardedFrameCount_ = 0;
    expiredAssemblies_.clear();
    runExpiry(nowNanoseconds);

    QUICVideoDatagramDeliveryResult result;
    const std::uint64_t sequence = metadata.frameSequenceNumber;
    // A stale result still carries whatever expiry did above.
    const auto stale = [&] {
        result.disposition = QUICMediaReassemblyResult::Disposition::stale;
        return finish(std::move(result));
    };
    // Numbers below the starting minimum, or at or below the last delivered, can no longer be
    // used.
    if (sequence < minimumFrameSequenceNumber_ ||
        (lastDeliveredFrameSequenceNumber_ && sequence <= *lastDeliveredFrameSequenceNumber_)) {
        return stale();
    }
    // Only the first datagram of a frame reserves a slot and sets its deadline; later fragments of
    // a retained frame go straight to the reassembler.
    if (!retainedFrames_.contains(sequence)) {
        if (reassembler_.isRetired(sequence)) {
            return stale();
        }
        // Reordering is judged against the highest frame number seen so far, and only on a frame's
        // first datagram.
        result.frameWasReordered =
            highestObservedFrameSequenceNumber_ && sequence < *highestObservedFrameSequenceNumber_;
        highestObservedFrameSequenceNumber_ =
            std::max(highestObservedFrameSequenceNumber_.value_or(0), sequence);
        std::uint64_t deadline = 0;
        if (__builtin_add_overflow(nowNanoseconds, limits_.frameLifetimeNanoseconds(), &deadline)) {
            throw QUICDatagramError(Code::deadlineOverflow);
        }
        const std::int64_t total = datagram.totalByteCount;
        // Evicts the lowest retained numbers until the count limit leaves room for one more and
        // the frame's full byte count fits. Each eviction is a loss and starts the keyframe wait,
        // but no request is made when the arriving frame is itself a keyframe. An empty map that
        // still cannot fit the frame means the limits admit not even one frame.
        while (retainedFrameCount() >= limits_.maximumActiveFrameCount() ||
               retainedByteCount_ + total > limits_.maximumRetainedByteCount()) {
            if (retainedFrames_.empty()) {
                throw QUICDatagramError(Code::invalidLimits);
            }
            giveUp({retainedFrames_.begin()->first});
            discardedFrameCount_ += 1;
            awaitingKeyframe_ = true;
            gapDeadlineNanoseconds_.reset();
            if (!metadata.isKeyframe) {
                requestKeyframeIfDue(nowNanoseconds);
            }
        }
        // The frame stays empty until reassembly completes it.
        retainedFrames_.emplace(sequence, RetainedFrame{total, deadline, std::nullopt});
        retainedByteCount_ += total;
    }

    QUICMediaReassemblyResult reassembled;
    // If the reassembler throws, this frame's slot and reserved bytes are released before the
    // error propagates.
    try {
        reassembled = reassembler_.accept(datagram, nowNanoseconds);
    } catch (...) {
        giveUp({sequence});
        throw;
    }
    // Frames the reassembler dropped count as lost only if still retained, then are forgotten, and
    // recovery starts.
    if (!reassembled.discardedFrameSequenceNumbers.empty()) {
        discardedFrameCount_ += countRetained(reassembled.discardedFrameSequenceNumbers);
        giveUp(reassembled.discardedFrameSequenceNumbers);
        enterRecovery(nowNanoseconds);
    }
    if (reassembled.frame) {
        // The slot can be gone if it was among the discards just given up; the finished frame is
        // then not kept.
        const auto found = retainedFrames_.find(sequence);
        if (found != retainedFrames_.end()) {
            found->second.frame = std::move(reassembled.frame);
        }
        lastCompletedFrameSequenceNumber_ = std::max(lastCompletedFrameSequenceNumber_.value_or(0), sequence);
        const auto started = reassembled.frameStartedAtNanoseconds;
        // Residence is reported only when the start time is not after now, so the difference
        // cannot wrap.
        if (started && *started <= nowNanoseconds) {
            result.reassemblyResidenceNanoseconds = nowNanoseconds - *started;
        }
    } else if (reassembled.disposition == QUICMediaReassemblyResult::Disposition::stale) {
        const auto found = retainedFrames_.find(sequence);
        if (found == retainedFrames_.end() || !found->second.frame) {
            giveUp({sequence});
            discardedFrameCount_ += 1;
        }
    }
    result.disposition = reassembled.disposition;
    result.fragmentWasReordered = reassembled.fragmentWasReordered;
    // Release runs before the gap deadline is recomputed, so the gap is judged on what remains.
    result.frames = deliver();
    updateGapDeadline();
    return finish(std::move(result));
}

// Runs only the expiry step; nothing is released, and the result carries no frames and no
// disposition.
QUICVideoDatagramDeliveryResult QUICVideoDatagramDelivery::expire(std::uint64_t nowNanoseconds) {
    discardedFrameCount_ = 0;
    expiredAssemblies_.clear();
    runExpiry(nowNanoseconds);
    return finish({});
}

// The earliest of every retained frame's deadline, the gap deadline and the keyframe retry
// deadline; none means nothing is pending.
std::optional<std::uint64_t> QUICVideoDatagramDelivery::nextDeadlineNanoseconds() const {
    std::optional<std::uint64_t> earliest;
    const auto consider = [&earliest](std::optional<std::uint64_t> candidate) {
        if (candidate && (!earliest || *candidate < *earliest)) {
            earliest = candidate;
        }
    };
    for (const auto& [sequence, retained] : retainedFrames_) {
        consider(retained.deadlineNanoseconds);
    }
    consider(gapDeadlineNanoseconds_);
    consider(keyframeRetryDeadline());
    // An owed request is reported by the next call; ask to be called at once.
    if (keyframeRequestOwed_ && awaitingKeyframe_) {
        consider(keyframeRequestedAtNanoseconds_);
    }
    return earliest;
}

}  // namespace olvista
