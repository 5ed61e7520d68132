/*
 * Turns the audio datagrams of one configuration epoch into an ordered stream of PCM outputs.
 * accept checks a datagram's identity, reserves bytes for its frame in retainedPackets_ and hands
 * the datagram to the reassembler. Once a frame completes, accept decodes the packet and checks it
 * for plausibility before storing it; every accept and expire then ends in releasePass.
 * releasePass anchors a sample position to a time after a start-up delay, then emits samples,
 * declared silence or concealment silence in position order; it skips audio that is past due and
 * reanchors when the timeline drifts too far. The adaptive playout delay grows on lateness and
 * shrinks during long declared silences, and nextDeadlineNanoseconds tells the caller when expire
 * has work to do.
 */
#include "olvista/quic-media/QUICAudioDatagramDelivery.hpp"

#include <algorithm>
#include <limits>

#include "olvista/quic-media/QUICAudioPacketCodec.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"

namespace olvista {

namespace {

using DatagramCode = QUICDatagramError::Code;
using TimelineCode = QUICAudioTimelineError::Code;
using Kind = QUICAudioDatagramOutput::Kind;
using Reason = QUICAudioDatagramReanchorReason;

constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000;
// Two channels of 16-bit samples, the only format a configuration admits.
constexpr std::uint64_t bytesPerSampleFrame = 4;
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

// Used for sample positions as well as times, but an overflow is always reported as
// deadlineOverflow.
std::uint64_t addOrThrow(std::uint64_t left, std::uint64_t right) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(left, right, &sum)) {
        throw QUICDatagramError(DatagramCode::deadlineOverflow);
    }
    return sum;
}

// Rounds up; for example, ceilingDivide(8193, 8192) is 2. The divisor must be nonzero.
std::uint64_t ceilingDivide(std::uint64_t value, std::uint64_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// Exclusive end: the first position after the span.
std::uint64_t spanEnd(const QUICAudioTimelineSpan& span) {
    return span.samplePosition + span.sampleCount;
}

}  // namespace

std::string_view rawValue(QUICAudioDatagramReanchorReason reason) noexcept {
    switch (reason) {
        case Reason::gapExceedsConcealment:
            return "gapExceedsConcealment";
        case Reason::packetsEarly:
            return "packetsEarly";
        case Reason::packetsLate:
            return "packetsLate";
        case Reason::concealmentBudget:
            return "concealmentBudget";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

QUICAudioDatagramDelivery::QUICAudioDatagramDelivery(
    const UUID& sessionIdentifier, const QUICAudioConfiguration& configuration,
    const QUICDatagramLimits& limits, std::uint64_t playoutDelayNanoseconds,
    std::uint64_t maximumPlayoutDelayNanoseconds, std::optional<std::uint64_t> initialPlayoutDelayNanoseconds,
    std::uint32_t maximumConcealmentSampleCount)
    : sessionIdentifier_(sessionIdentifier),
      configuration_(configuration),
      limits_(limits),
      playoutDelayNanoseconds_(playoutDelayNanoseconds),
      maximumPlayoutDelayNanoseconds_(maximumPlayoutDelayNanoseconds),
      maximumConcealmentSampleCount_(maximumConcealmentSampleCount),
      reassembler_(sessionIdentifier, QUICMediaSurface::display, QUICMediaKind::audio, configuration.epoch(),
                   0, limits) {
    const std::uint64_t rate = configuration.sampleRate();
    // Computed first because the validation uses it. Example: 4,800 concealable samples at 48,000
    // per second give 100,000,000 ns, which maximumPlayoutDelayNanoseconds may not exceed.
    maximumDeviationNanoseconds_ = std::uint64_t{maximumConcealmentSampleCount} * nanosecondsPerSecond / rate;
    const bool valid =
        playoutDelayNanoseconds >= 1 && playoutDelayNanoseconds <= maximumPlayoutDelayNanoseconds &&
        maximumConcealmentSampleCount >= 1 && maximumConcealmentSampleCount <= rate &&
        limits.maximumFrameByteCount() >= static_cast<std::int64_t>(QUICAudioPacketCodec::headerByteCount) &&
        limits.frameLifetimeNanoseconds() >= playoutDelayNanoseconds &&
        maximumDeviationNanoseconds_ >= maximumPlayoutDelayNanoseconds;
    if (!valid) {
        throw QUICDatagramError(DatagramCode::invalidLimits);
    }
    // A start delay outside the range is clamped: with bounds of 20 ms and 200 ms, an initial 10
    // ms starts at 20 ms and an initial 300 ms starts at 200 ms.
    adaptivePlayoutDelayNanoseconds_ =
        std::clamp(initialPlayoutDelayNanoseconds.value_or(playoutDelayNanoseconds), playoutDelayNanoseconds,
                   maximumPlayoutDelayNanoseconds);
}

// Time at which `samplePosition` plays: Ta + floor((p - A) * 10^9 / R), as whole seconds plus remainder.
std::uint64_t QUICAudioDatagramDelivery::timeOf(std::uint64_t samplePosition) const {
    // Positions before the anchor have no time, so they throw rather than wrap around.
    if (!anchored() || samplePosition < *anchorSamplePosition_) {
        throw QUICAudioTimelineError(TimelineCode::unexpectedSamplePosition);
    }
    const std::uint64_t rate = configuration_.sampleRate();
    const std::uint64_t offset = samplePosition - *anchorSamplePosition_;
    std::uint64_t seconds = 0;
    // Splitting off whole seconds keeps the remainder product below 48,000 × 10^9. Example: an
    // anchor time of 5 s and an offset of 72,000 give 5 s + 1 s + 24,000 × 10^9 / 48,000 ns = 6.5
    // s.
    if (__builtin_mul_overflow(offset / rate, nanosecondsPerSecond, &seconds)) {
        throw QUICDatagramError(DatagramCode::deadlineOverflow);
    }
    return addOrThrow(addOrThrow(*anchorNanoseconds_, seconds), offset % rate * nanosecondsPerSecond / rate);
}

// The sample position due at `nanoseconds`.
std::uint64_t QUICAudioDatagramDelivery::positionAt(std::uint64_t nanoseconds) const {
    if (!anchored()) {
        throw QUICAudioTimelineError(TimelineCode::unexpectedState);
    }
    // Times at or before the anchor map to the anchor position; later ones round down. Example:
    // 1.25 s after the anchor is 48,000 + 12,000 = 60,000 samples past it.
    if (nanoseconds <= *anchorNanoseconds_) {
        return *anchorSamplePosition_;
    }
    const std::uint64_t rate = configuration_.sampleRate();
    const std::uint64_t elapsed = nanoseconds - *anchorNanoseconds_;
    std::uint64_t whole = 0;
    if (__builtin_mul_overflow(elapsed / nanosecondsPerSecond, rate, &whole)) {
        throw QUICAudioTimelineError(TimelineCode::samplePositionOverflow);
    }
    return addOrThrow(addOrThrow(*anchorSamplePosition_, whole),
                      elapsed % nanosecondsPerSecond * rate / nanosecondsPerSecond);
}

std::uint64_t QUICAudioDatagramDelivery::afterDelay(std::uint64_t nowNanoseconds, std::uint64_t delay) const {
    return addOrThrow(nowNanoseconds, delay);
}

// Example: an adaptive delay of 20 ms is 960 samples.
std::uint64_t QUICAudioDatagramDelivery::delaySampleCount() const {
    // adaptive < 2^37 and R = 48,000, so the product fits.
    return adaptivePlayoutDelayNanoseconds_ * configuration_.sampleRate() / nanosecondsPerSecond;
}

// Entries without a packet are reservations still being reassembled and are skipped; the map order
// makes the first hit the lowest sequence number.
const QUICAudioPacket* QUICAudioDatagramDelivery::oldestPacket() const {
    for (const auto& [sequence, retained] : retainedPackets_) {
        if (retained.packet) {
            return &*retained.packet;
        }
    }
    return nullptr;
}

const QUICAudioPacket* QUICAudioDatagramDelivery::newestPacket() const {
    for (auto it = retainedPackets_.rbegin(); it != retainedPackets_.rend(); ++it) {
        if (it->second.packet) {
            return &*it->second.packet;
        }
    }
    return nullptr;
}

// The reassembler is told to discard the sequence even when nothing is retained for it; the byte
// charge is released with the entry.
void QUICAudioDatagramDelivery::drop(std::uint64_t sequenceNumber) {
    reassembler_.discard({sequenceNumber});
    const auto found = retainedPackets_.find(sequenceNumber);
    if (found != retainedPackets_.end()) {
        retainedByteCount_ -= found->second.byteCount;
        retainedPackets_.erase(found);
    }
}

void QUICAudioDatagramDelivery::dropBelow(std::uint64_t sequenceNumber) {
    while (!retainedPackets_.empty() && retainedPackets_.begin()->first < sequenceNumber) {
        drop(retainedPackets_.begin()->first);
    }
}

// By value: the span usually lives in the retained packet that `drop` erases.
void QUICAudioDatagramDelivery::consume(QUICAudioTimelineSpan span) {
    // Remembered so accept rejects this sequence and older ones, and so checkPlausible can still
    // compare against the span after its packet is gone.
    lastWireSpan_ = span;
    drop(span.sequenceNumber);
    minimumSequenceNumber_ = span.sequenceNumber + 1;
    dropBelow(minimumSequenceNumber_);
}

// Packets carry 1 ... 8,192 frames each, so numbers and positions must be consistent with every
// packet already known; a sender that lies about either is refused before it can shift the timeline.
void QUICAudioDatagramDelivery::checkPlausible(const QUICAudioTimelineSpan& span) const {
    // Checked on its own first: the position must lie between the sequence number and 8,192 times
    // it. Example: position 20,000 needs sequence 3 or more, so sequence 2 is refused.
    const std::uint64_t most = QUICAudioTimelineSpan::maximumSampleCount;
    if (span.samplePosition < span.sequenceNumber ||
        span.sequenceNumber < ceilingDivide(span.samplePosition, most)) {
        throw QUICAudioTimelineError(TimelineCode::unexpectedSamplePosition);
    }
    const auto compare = [&](const QUICAudioTimelineSpan& other) {
        if (other.sequenceNumber == span.sequenceNumber) {
            return;
        }
        const auto& earlier = other.sequenceNumber < span.sequenceNumber ? other : span;
        const auto& later = other.sequenceNumber < span.sequenceNumber ? span : other;
        const std::uint64_t end = spanEnd(earlier);
        const std::uint64_t begin = later.samplePosition;
        // Counts the packets strictly between the two. The gap from the earlier packet's end to
        // the later packet's start must hold 1 to 8,192 frames for each of them, and directly
        // adjacent packets must touch. Example: an earlier packet 4 ending at 10,000 and a later
        // packet 6 starting at 10,000 leave no frame for packet 5, so this throws.
        const std::uint64_t between = later.sequenceNumber - earlier.sequenceNumber - 1;
        if (begin < end || begin - end < between || between < ceilingDivide(begin - end, most) ||
            (between == 0 && begin != end)) {
            throw QUICAudioTimelineError(TimelineCode::unexpectedSamplePosition);
        }
    };
    for (const auto& [sequence, retained] : retainedPackets_) {
        if (retained.packet) {
            compare(retained.packet->span());
        }
    }
    if (lastWireSpan_) {
        compare(*lastWireSpan_);
    }
}

void QUICAudioDatagramDelivery::storeCompleted(std::uint64_t sequenceNumber, const QUICMediaFrame& frame,
                                               std::uint64_t nowNanoseconds) {
    auto packet = QUICAudioPacketCodec::decode(frame.encodedData.span(), configuration_,
                                               frame.metadata.configurationEpoch);
    const auto span = packet.span();
    // The decoded packet must agree with the reassembled frame's header on sequence number and
    // timestamp.
    if (span.sequenceNumber != sequenceNumber ||
        span.presentationTimestamp != frame.metadata.presentationTimestamp) {
        throw QUICAudioTimelineError(TimelineCode::invalidPacket);
    }
    checkPlausible(span);
    // Silent packets are charged as if they carried their samples: they may become concealment.
    const auto charge = static_cast<std::int64_t>(QUICAudioPacketCodec::headerByteCount +
                                                  bytesPerSampleFrame * span.sampleCount);
    // A packet over the per-frame limit is dropped without an error.
    if (charge > limits_.maximumFrameByteCount()) {
        drop(sequenceNumber);
        return;
    }
    // Evicts the lowest sequences first until the new charge fits the retained budget; if eviction
    // reaches this sequence itself, the loop stops and the packet is not stored.
    while (retainedPackets_.contains(sequenceNumber) &&
           retainedByteCount_ - retainedPackets_.at(sequenceNumber).byteCount + charge >
               limits_.maximumRetainedByteCount()) {
        drop(retainedPackets_.begin()->first);
    }
    const auto found = retainedPackets_.find(sequenceNumber);
    if (found != retainedPackets_.end()) {
        retainedByteCount_ += charge - found->second.byteCount;
        found->second.byteCount = charge;
        found->second.packet = std::move(packet);
    }
    // The gap check and slack use the stored packet. The first packet stored while unanchored
    // starts the start-up timer, and later ones do not restart it.
    runGapCheck(nowNanoseconds);
    recordSlack(span, nowNanoseconds);
    if (!anchored() && !startupDeadlineNanoseconds_) {
        startupDeadlineNanoseconds_ = afterDelay(nowNanoseconds, adaptivePlayoutDelayNanoseconds_);
    }
}

void QUICAudioDatagramDelivery::runGapCheck(std::uint64_t nowNanoseconds) {
    const auto* newest = newestPacket();
    if (newest == nullptr) {
        return;
    }
    const std::uint64_t newestStart = newest->span().samplePosition;
    // Before anchoring, the jump is measured from the oldest retained packet; afterwards, from the
    // next position to play. Example: next 10,000, a concealment limit of 4,800 and a newest start
    // of 20,000 give a jump of 10,000, so the check proceeds.
    const std::uint64_t reference =
        anchored() && nextSamplePosition_ ? *nextSamplePosition_ : oldestPacket()->span().samplePosition;
    if (newestStart <= reference || newestStart - reference <= maximumConcealmentSampleCount_) {
        return;
    }
    const std::uint64_t newestSequence = newest->span().sequenceNumber;
    if (!anchored()) {
        // Start-up restart: what came before the jump is too old to anchor on.
        for (const auto& [sequence, retained] : retainedPackets_) {
            if (sequence < newestSequence && retained.packet) {
                startupSkippedSampleCount_ += retained.packet->span().sampleCount;
            }
        }
        dropBelow(newestSequence);
        startupSkipCount_ += 1;
        // Reassembly restarts from the newest packet, and the start-up delay is counted again from
        // now.
        minimumSequenceNumber_ = newestSequence;
        startupDeadlineNanoseconds_ = afterDelay(nowNanoseconds, adaptivePlayoutDelayNanoseconds_);
        return;
    }
    if (!nextSamplePosition_) {
        throw QUICAudioTimelineError(TimelineCode::unexpectedState);
    }
    // Horizon trim: keep only the playout delay's worth of backlog in front of the newest packet.
    const std::uint64_t next = *nextSamplePosition_;
    const std::uint64_t depth = delaySampleCount();
    if (next + depth >= newestStart) {
        return;
    }
    // Example: next 10,000, depth 960 and newest start 20,000 give a trim of 9,040. The anchor
    // position moves by the same amount while its time stays, so position 19,040 now plays when
    // 10,000 would have.
    const std::uint64_t trim = newestStart - next - depth;
    *anchorSamplePosition_ += trim;
    nextSamplePosition_ = next + trim;
    // Packets that end at or before the new next position are consumed without being played.
    while (const auto* oldest = oldestPacket()) {
        if (spanEnd(oldest->span()) > *nextSamplePosition_) {
            break;
        }
        consume(oldest->span());
    }
    sampleHorizonTrimCount_ += 1;
    sampleHorizonTrimmedSampleCount_ += trim;
    timelineRevision_ += 1;
    // Slack collected against the old timeline is discarded.
    arrivalSlackTotalNanoseconds_ = 0;
    arrivalSlackCount_ = 0;
    slackWindowStartNanoseconds_ = nowNanoseconds;
    slackWindowMinimumNanoseconds_.reset();
}

void QUICAudioDatagramDelivery::recordSlack(const QUICAudioTimelineSpan& span, std::uint64_t nowNanoseconds) {
    // Only packets at or after the anchor have a due time; arrivals before anchoring record
    // nothing.
    if (!anchored() || span.samplePosition < *anchorSamplePosition_) {
        return;
    }
    const std::uint64_t due = timeOf(span.samplePosition);
    // Late arrivals count as zero slack; the total saturates instead of wrapping.
    const std::uint64_t slack = due > nowNanoseconds ? due - nowNanoseconds : 0;
    if (__builtin_add_overflow(arrivalSlackTotalNanoseconds_, slack, &arrivalSlackTotalNanoseconds_)) {
        arrivalSlackTotalNanoseconds_ = largest;
    }
    arrivalSlackCount_ += 1;
    slackWindowMinimumNanoseconds_ = std::min(slackWindowMinimumNanoseconds_.value_or(largest), slack);
}

void QUICAudioDatagramDelivery::reanchor(QUICAudioDatagramReanchorReason reason,
                                         std::uint64_t nowNanoseconds) {
    // Without a decoded packet there is nothing to anchor on, and nothing changes.
    const auto* newest = newestPacket();
    if (newest == nullptr) {
        return;
    }
    const std::uint64_t newestSequence = newest->span().sequenceNumber;
    reanchorCount_ += 1;
    lastReanchorReason_ = reason;
    arrivalSlackTotalNanoseconds_ = 0;
    arrivalSlackCount_ = 0;
    slackWindowStartNanoseconds_ = nowNanoseconds;
    slackWindowMinimumNanoseconds_.reset();
    // Everything older than the newest packet is dropped, the anchor is cleared and a fresh
    // start-up delay begins; the first output after this carries resetsPlayback.
    dropBelow(newestSequence);
    minimumSequenceNumber_ = newestSequence;
    lastWireSpan_.reset();
    nextSamplePosition_.reset();
    anchorSamplePosition_.reset();
    anchorNanoseconds_.reset();
    startupDeadlineNanoseconds_ = afterDelay(nowNanoseconds, adaptivePlayoutDelayNanoseconds_);
    releaseDeadlineNanoseconds_.reset();
    resetsPlayback_ = true;
}

void QUICAudioDatagramDelivery::growDelay(std::uint64_t latenessNanoseconds, std::uint64_t nowNanoseconds) {
    // Lateness restarts the recovery window even before anchoring.
    lastLatenessNanoseconds_ = nowNanoseconds;
    slackWindowStartNanoseconds_ = nowNanoseconds;
    slackWindowMinimumNanoseconds_.reset();
    if (!anchored()) {
        return;
    }
    const std::uint64_t stepUnit = playoutDelayGrowthStepNanoseconds;
    const std::uint64_t lateness = std::max<std::uint64_t>(latenessNanoseconds, 1);
    // Lateness is rounded up to whole growth steps, so 1.5 steps grow the delay by 2, and growth
    // is capped by the headroom left to the maximum delay; zero lateness still counts as one step.
    const std::uint64_t steps = ceilingDivide(lateness, stepUnit);
    const std::uint64_t step = steps > largest / stepUnit ? largest : steps * stepUnit;
    const std::uint64_t growth =
        std::min(step, maximumPlayoutDelayNanoseconds_ - adaptivePlayoutDelayNanoseconds_);
    if (growth > 0) {
        // The anchor time moves later by the growth, so every position not yet played becomes due
        // that much later.
        anchorNanoseconds_ = addOrThrow(*anchorNanoseconds_, growth);
        adaptivePlayoutDelayNanoseconds_ += growth;
        timelineRevision_ += 1;
    }
}

// Shrinks the delay by skipping part of a declared silence, once arrival has been comfortably
// early for a whole window and no lateness was seen for as long.
void QUICAudioDatagramDelivery::recover(const QUICAudioTimelineSpan& span, std::uint64_t nowNanoseconds) {
    std::optional<std::uint64_t> closedMinimum;
    bool closed = false;
    // The window closes once playoutDelayRecoveryNanoseconds have passed since it began; its
    // minimum slack is taken and a new window starts.
    if (nowNanoseconds >= addOrThrow(slackWindowStartNanoseconds_, playoutDelayRecoveryNanoseconds)) {
        closedMinimum = slackWindowMinimumNanoseconds_;
        closed = true;
        slackWindowStartNanoseconds_ = nowNanoseconds;
        slackWindowMinimumNanoseconds_.reset();
    }
    if (!closed || adaptivePlayoutDelayNanoseconds_ <= playoutDelayNanoseconds_ ||
        !lastLatenessNanoseconds_ || !closedMinimum) {
        return;
    }
    // Recovery also needs a full window since the last lateness and a window minimum of at least
    // one growth step.
    if (nowNanoseconds < addOrThrow(*lastLatenessNanoseconds_, playoutDelayRecoveryNanoseconds) ||
        *closedMinimum < playoutDelayGrowthStepNanoseconds) {
        return;
    }
    const std::uint64_t rate = configuration_.sampleRate();
    const std::uint64_t next = *nextSamplePosition_;
    const std::uint64_t excess = std::min(adaptivePlayoutDelayNanoseconds_ - playoutDelayNanoseconds_,
                                          playoutDelayGrowthStepNanoseconds);
    // Skips at most one growth step of excess delay and never goes past this silence. Example: an
    // excess of 10 ms is 480 samples; if the span ends 300 samples after next, 300 are skipped,
    // worth 6,250,000 ns.
    const std::uint64_t skip = std::min(rate * excess / nanosecondsPerSecond, spanEnd(span) - next);
    if (skip == 0) {
        return;
    }
    const std::uint64_t duration = skip * nanosecondsPerSecond / rate;
    // The anchor time moves earlier by that duration, the delay shrinks by it and the skipped
    // samples are never emitted; an anchor time smaller than the duration skips nothing.
    if (duration >= 1 && *anchorNanoseconds_ >= duration) {
        *anchorNanoseconds_ -= duration;
        adaptivePlayoutDelayNanoseconds_ -= duration;
        nextSamplePosition_ = next + skip;
    }
}

void QUICAudioDatagramDelivery::emit(std::vector<QUICAudioDatagramOutput>& outputs, Kind kind,
                                     std::uint64_t position, std::uint64_t count,
                                     std::vector<std::uint8_t> bytes) {
    // The output sequence cannot reach the largest value; counts above 8,192 and positions whose
    // end would overflow are refused.
    if (nextOutputSequenceNumber_ == largest) {
        throw QUICAudioTimelineError(TimelineCode::invalidSequence);
    }
    if (count > QUICAudioTimelineSpan::maximumSampleCount) {
        throw QUICAudioTimelineError(TimelineCode::invalidSampleCount);
    }
    std::uint64_t end = 0;
    if (__builtin_add_overflow(position, count, &end)) {
        throw QUICAudioTimelineError(TimelineCode::samplePositionOverflow);
    }
    // audioPresentationTime yielding nothing is reported as timestamp overflow.
    const auto timestamp = audioPresentationTime(configuration_, position);
    if (!timestamp) {
        throw QUICAudioTimelineError(TimelineCode::timestampOverflow);
    }
    outputs.push_back({.frame = {.presentationTimestamp = *timestamp,
                                 .sequenceNumber = nextOutputSequenceNumber_,
                                 .sampleRate = configuration_.sampleRate(),
                                 .channelCount = configuration_.channelCount(),
                                 .frameCount = static_cast<std::uint32_t>(count),
                                 .encodedData = std::move(bytes)},
                       .kind = kind,
                       .resetsPlayback = resetsPlayback_});
    // Only the first output after a reanchor carries resetsPlayback.
    resetsPlayback_ = false;
    nextOutputSequenceNumber_ += 1;
}

QUICAudioDatagramDeliveryResult QUICAudioDatagramDelivery::releasePass(std::uint64_t now) {
    // Each pass recomputes the wait, so a pass that ends without waiting leaves no release
    // deadline.
    releaseDeadlineNanoseconds_.reset();
    QUICAudioDatagramDeliveryResult result;
    std::int64_t outputBytes = 0;

    if (!anchored() && startupDeadlineNanoseconds_ && *startupDeadlineNanoseconds_ <= now) {
        // Start-up skip: anchor no further back than the playout delay before the newest audio.
        const std::uint64_t depth = delaySampleCount();
        bool skipped = false;
        while (const auto* oldest = oldestPacket()) {
            const auto& span = oldest->span();
            const std::uint64_t newestEnd = spanEnd(newestPacket()->span());
            // Drops the oldest packet while the newest audio ends more than the delay depth after
            // the oldest ends. Example: depth 960, newest end 3,000 and an oldest span of 0 to 480
            // give 3,000 − 0 > 960 + 480, so that packet goes.
            if (newestEnd - span.samplePosition <= depth + span.sampleCount) {
                break;
            }
            startupSkippedSampleCount_ += span.sampleCount;
            minimumSequenceNumber_ = span.sequenceNumber + 1;
            dropBelow(minimumSequenceNumber_);
            skipped = true;
        }
        if (skipped) {
            startupSkipCount_ += 1;
        }
    }

    while (const auto* oldest = oldestPacket()) {
        // Copied because consume erases the retained packet that oldest points into.
        const QUICAudioPacket packet = *oldest;
        const auto& span = packet.span();
        const std::uint64_t start = span.samplePosition;
        const std::uint64_t end = spanEnd(span);
        if (!anchored()) {
            if (!startupDeadlineNanoseconds_ || *startupDeadlineNanoseconds_ > now) {
                break;
            }
            // The oldest retained packet's start plays at the start-up deadline, not at now, so
            // audio that is already overdue is handled by the checks below.
            anchorSamplePosition_ = start;
            anchorNanoseconds_ = *startupDeadlineNanoseconds_;
            nextSamplePosition_ = start;
            startupDeadlineNanoseconds_.reset();
            slackWindowStartNanoseconds_ = *anchorNanoseconds_;
            slackWindowMinimumNanoseconds_.reset();
            std::uint64_t furthest = start;
            for (const auto& [sequence, retained] : retainedPackets_) {
                if (retained.packet) {
                    furthest = std::max(furthest, spanEnd(retained.packet->span()));
                }
            }
            // Records how many samples were buffered ahead of the anchor.
            anchorRetainedSampleCount_ = furthest - start;
            anchorCount_ += 1;
            timelineRevision_ += 1;
        }
        if (!nextSamplePosition_) {
            throw QUICAudioTimelineError(TimelineCode::unexpectedState);
        }
        const std::uint64_t next = *nextSamplePosition_;
        // Already played or skipped.
        if (next >= end) {
            consume(span);
            continue;
        }
        // A hole wider than the concealment limit is not filled; it restarts the timeline instead.
        if (next < start && start - next > maximumConcealmentSampleCount_) {
            reanchor(Reason::gapExceedsConcealment, now);
            break;
        }
        const std::uint64_t nextTime = timeOf(next);
        // Deviations beyond maximumDeviationNanoseconds in either direction reanchor; a next
        // sample due too far ahead means the packets are early.
        if (now < nextTime && nextTime - now > maximumDeviationNanoseconds_) {
            reanchor(Reason::packetsEarly, now);
            break;
        }
        const std::uint64_t endTime = timeOf(end);
        // Audio that ended too long ago reanchors with a fixed delay increase, but at most once
        // per cooldown; inside the cooldown, handling continues with the due-line checks below.
        if (now > endTime && now - endTime > maximumDeviationNanoseconds_) {
            const bool coolingDown =
                lateReanchorNanoseconds_ &&
                now < addOrThrow(*lateReanchorNanoseconds_, lateReanchorCooldownNanoseconds);
            if (!coolingDown) {
                lateReanchorNanoseconds_ = now;
                lastLatenessNanoseconds_ = now;
                adaptivePlayoutDelayNanoseconds_ =
                    std::min(adaptivePlayoutDelayNanoseconds_ + lateReanchorPlayoutDelayGrowthNanoseconds,
                             maximumPlayoutDelayNanoseconds_);
                reanchor(Reason::packetsLate, now);
                break;
            }
        }
        // The due line: audio this far behind is no longer worth playing.
        const std::uint64_t dueLine = now > playoutDelayNanoseconds_ ? now - playoutDelayNanoseconds_ : 0;
        // A packet wholly behind the due line is skipped entirely, and the delay grows by how late
        // its first unplayed sample was.
        if (dueLine >= endTime) {
            const std::uint64_t from = std::max(start, next);
            lateSkippedSampleCount_ += end - from;
            nextSamplePosition_ = end;
            const std::uint64_t fromTime = timeOf(from);
            consume(span);
            growDelay(dueLine - fromTime, now);
            continue;
        }
        // The sample due at the due line; positions before it are too late to play.
        const std::uint64_t duePosition = positionAt(dueLine);
        if (next < start) {
            // Concealment starts at the later of next and the due position, and only once its time
            // has come; until then the pass waits.
            if (duePosition < start) {
                const std::uint64_t from = std::max(next, duePosition);
                const std::uint64_t fromTime = timeOf(from);
                if (fromTime > now) {
                    releaseDeadlineNanoseconds_ = fromTime;
                    break;
                }
                const auto concealmentBytes = static_cast<std::int64_t>(bytesPerSampleFrame * (start - from));
                // Concealment counts against the retained byte limit together with this pass's
                // output: a 1,000-sample hole costs 4,000 bytes, and going over budget restarts
                // the timeline.
                if (outputBytes + retainedByteCount_ + concealmentBytes >
                    limits_.maximumRetainedByteCount()) {
                    reanchor(Reason::concealmentBudget, now);
                    break;
                }
                // Emitted in chunks of at most 8,192 samples, the most one output may hold.
                for (std::uint64_t position = from; position < start;) {
                    const std::uint64_t count =
                        std::min<std::uint64_t>(QUICAudioTimelineSpan::maximumSampleCount, start - position);
                    emit(result.outputs, Kind::concealment, position, count,
                         std::vector<std::uint8_t>(bytesPerSampleFrame * count, 0));
                    outputBytes += static_cast<std::int64_t>(bytesPerSampleFrame * count);
                    position += count;
                }
            }
            // After concealment, or when the whole hole is already past due, play resumes at the
            // packet start; a past-due hole produces no output.
            nextSamplePosition_ = start;
        }
        if (span.isSilence) {
            recover(span, now);
        }
        const std::uint64_t playFrom = std::max(*nextSamplePosition_, start);
        // Play resumes at the first sample not behind the due line, once its time has come.
        // Example: playFrom 1,000, releaseFrom 1,200 and end 1,480 count 200 skipped samples and
        // emit 280.
        const std::uint64_t releaseFrom = std::max(duePosition, playFrom);
        const std::uint64_t releaseTime = timeOf(releaseFrom);
        if (releaseTime > now) {
            releaseDeadlineNanoseconds_ = releaseTime;
            break;
        }
        const std::uint64_t skipped = std::min(end, releaseFrom) - std::min(end, playFrom);
        lateSkippedSampleCount_ += skipped;
        if (skipped > 0) {
            const std::uint64_t playTime = timeOf(playFrom);
            growDelay(dueLine > playTime ? dueLine - playTime : 0, now);
        }
        if (releaseFrom < end) {
            const std::uint64_t count = end - releaseFrom;
            if (span.isSilence) {
                emit(result.outputs, Kind::declaredSilence, releaseFrom, count,
                     std::vector<std::uint8_t>(bytesPerSampleFrame * count, 0));
            } else {
                // The PCM slice begins 4 bytes in for each skipped frame: 200 skipped frames start
                // it at byte 800.
                const auto& pcm = packet.encodedData();
                emit(result.outputs, Kind::samples, releaseFrom, count,
                     std::vector<std::uint8_t>(pcm.begin() + static_cast<std::ptrdiff_t>(
                                                                 bytesPerSampleFrame * (releaseFrom - start)),
                                               pcm.end()));
            }
            outputBytes += static_cast<std::int64_t>(bytesPerSampleFrame * count);
        }
        nextSamplePosition_ = end;
        consume(span);
    }
    // With nothing retained, there is nothing to wait for.
    if (oldestPacket() == nullptr) {
        startupDeadlineNanoseconds_.reset();
        releaseDeadlineNanoseconds_.reset();
    }
    return result;
}

QUICAudioDatagramDeliveryResult QUICAudioDatagramDelivery::accept(const QUICMediaDatagram& datagram,
                                                                  std::uint64_t nowNanoseconds) {
    const auto& metadata = datagram.metadata;
    if (metadata.sessionIdentifier != sessionIdentifier_) {
        throw QUICDatagramError(DatagramCode::wrongSession);
    }
    if (metadata.kind != QUICMediaKind::audio) {
        throw QUICDatagramError(DatagramCode::wrongMediaKind);
    }
    if (metadata.configurationEpoch != configuration_.epoch()) {
        throw QUICDatagramError(DatagramCode::wrongConfigurationEpoch);
    }
    // The largest sequence is refused because consuming it would push minimumSequenceNumber_ past
    // the range.
    if (metadata.frameSequenceNumber == largest) {
        throw QUICDatagramError(DatagramCode::invalidHeader);
    }
    QUICDatagramCodec::validate(datagram, limits_);

    // Frames whose reassembly expired lose their reservation before this datagram is judged.
    for (const auto sequence : reassembler_.expire(nowNanoseconds)) {
        drop(sequence);
    }
    const std::uint64_t sequence = metadata.frameSequenceNumber;
    // Datagrams for sequences already consumed or skipped are ignored, but the release pass still
    // runs.
    if (sequence < minimumSequenceNumber_ || (lastWireSpan_ && sequence <= lastWireSpan_->sequenceNumber)) {
        return releasePass(nowNanoseconds);
    }
    if (!retainedPackets_.contains(sequence)) {
        if (reassembler_.isRetired(sequence)) {
            return releasePass(nowNanoseconds);
        }
        const std::int64_t total = datagram.totalByteCount;
        // A new frame reserves its declared total size, evicting the lowest sequences until the
        // frame count and byte budget fit; if even an empty store cannot take it, invalidLimits is
        // thrown.
        while (retainedFrameCount() >= limits_.maximumActiveFrameCount() ||
               retainedByteCount_ + total > limits_.maximumRetainedByteCount()) {
            if (retainedPackets_.empty()) {
                throw QUICDatagramError(DatagramCode::invalidLimits);
            }
            drop(retainedPackets_.begin()->first);
        }
        retainedPackets_.emplace(sequence, RetainedPacket{total, std::nullopt});
        retainedByteCount_ += total;
    }

    QUICMediaReassemblyResult reassembled;
    // On any reassembly or decoding failure, the reservation is released before the error
    // propagates.
    try {
        reassembled = reassembler_.accept(datagram, nowNanoseconds);
    } catch (...) {
        drop(sequence);
        throw;
    }
    for (const auto discarded : reassembled.discardedFrameSequenceNumbers) {
        drop(discarded);
    }
    if (reassembled.frame) {
        try {
            storeCompleted(sequence, *reassembled.frame, nowNanoseconds);
        } catch (...) {
            drop(sequence);
            throw;
        }
    } else if (reassembled.disposition == QUICMediaReassemblyResult::Disposition::stale) {
        const auto found = retainedPackets_.find(sequence);
        if (found == retainedPackets_.end() || !found->second.packet) {
            drop(sequence);
        }
    }
    return releasePass(nowNanoseconds);
}

QUICAudioDatagramDeliveryResult QUICAudioDatagramDelivery::expire(std::uint64_t nowNanoseconds) {
    // Performs the same expiry and release as accept, for when no datagram arrives before a
    // deadline.
    for (const auto sequence : reassembler_.expire(nowNanoseconds)) {
        drop(sequence);
    }
    return releasePass(nowNanoseconds);
}

std::optional<std::uint64_t> QUICAudioDatagramDelivery::nextDeadlineNanoseconds() const {
    // The earliest of reassembly expiry, the start-up deadline and the release deadline, or
    // nothing if none is set.
    std::optional<std::uint64_t> earliest = reassembler_.nextExpirationNanoseconds();
    for (const auto& candidate : {startupDeadlineNanoseconds_, releaseDeadlineNanoseconds_}) {
        if (candidate && (!earliest || *candidate < *earliest)) {
            earliest = candidate;
        }
    }
    return earliest;
}

std::optional<QUICAudioArrivalSlack> QUICAudioDatagramDelivery::takeArrivalSlack() {
    std::optional<QUICAudioArrivalSlack> slack;
    if (arrivalSlackCount_ > 0) {
        // The mean slack since the last call, tagged with the timeline revision so a reader can
        // tell whether the timeline moved in between; the sums restart, but the recovery window's
        // minimum does not.
        slack = QUICAudioArrivalSlack{arrivalSlackTotalNanoseconds_ / arrivalSlackCount_, timelineRevision_};
    }
    arrivalSlackTotalNanoseconds_ = 0;
    arrivalSlackCount_ = 0;
    return slack;
}

}  // namespace olvista
