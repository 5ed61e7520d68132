/*
 * Declares the receive-side audio playout component for QUIC media datagrams and the value types
 * it hands back. Callers feed it with accept and expire, each taking the caller's monotonic
 * nanoseconds. Each call returns a result whose outputs carry audio frames tagged as samples,
 * declared silence or concealment, with a flag that asks the owner to restart playback first.
 * nextDeadlineNanoseconds gives an optional deadline in the same clock. takeArrivalSlack gives an
 * optional mean slack stamped with a timeline revision. The reasons for re-anchoring are an enum
 * that rawValue turns into text.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/messages/MediaPayloads.hpp"
#include "olvista/quic-media/QUICAudioConfiguration.hpp"
#include "olvista/quic-media/QUICAudioPacket.hpp"
#include "olvista/quic-media/QUICDatagramLimits.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"
#include "olvista/quic-media/QUICMediaReassembler.hpp"

namespace olvista {

struct QUICAudioDatagramOutput {
    enum class Kind { samples, declaredSilence, concealment };

    AudioFramePayload frame;
    Kind kind = Kind::samples;
    // The owner restarts its playback before this frame.
    bool resetsPlayback = false;

    // Memberwise equality over frame, kind and the reset flag, which lets whole results be
    // compared with the defaulted operator below.
    friend bool operator==(const QUICAudioDatagramOutput&, const QUICAudioDatagramOutput&) = default;
};

struct QUICAudioDatagramDeliveryResult {
    std::vector<QUICAudioDatagramOutput> outputs;  // in play order
    friend bool operator==(const QUICAudioDatagramDeliveryResult&,
                           const QUICAudioDatagramDeliveryResult&) = default;
};

// Pairs an averaged arrival slack with the timeline revision it belongs to, so a reader can match
// it against timelineRevision().
struct QUICAudioArrivalSlack {
    std::uint64_t nanoseconds = 0;  // mean slack
    std::uint64_t timelineRevision = 0;
    friend bool operator==(const QUICAudioArrivalSlack&, const QUICAudioArrivalSlack&) = default;
};

// The four causes recorded in lastReanchorReason: a gap longer than concealment may cover, packets
// arriving too early, packets arriving too late, and the concealment budget running out.
enum class QUICAudioDatagramReanchorReason {
    gapExceedsConcealment,
    packetsEarly,
    packetsLate,
    concealmentBudget
};
// Gives the textual name of a reason. It is noexcept, so it can be called while logging without
// risk of an exception.
std::string_view rawValue(QUICAudioDatagramReanchorReason reason) noexcept;

// The jitter buffer of one session's audio datagrams within one configuration epoch.
//
// It rebuilds packets from datagrams, holds them on the sample timeline and releases audio only
// when it is due: runs of received PCM, declared silence, and zero PCM in place of audio that never
// came. An adaptive playout delay grows when audio arrives late and shrinks back during silence
// once arrival has been comfortably early for a while; overdue audio is skipped, a backlog that grows
// too deep is trimmed, and the timeline is re-anchored (with `resetsPlayback`) when the stream leaves
// its tolerance. Time enters only as monotonic nanoseconds from the caller.
class QUICAudioDatagramDelivery {
public:
    // 40 ms, the default baseline playout delay.
    static constexpr std::uint64_t defaultPlayoutDelayNanoseconds = 40'000'000;
    // 120 ms ceiling. Under the constructor's rules the concealment run must last at least this
    // long, for example 5,760 samples at 48 kHz.
    static constexpr std::uint64_t defaultMaximumPlayoutDelayNanoseconds = 120'000'000;
    // Growth happens in 10 ms steps, so going from the 40 ms default to the 120 ms default ceiling
    // spans eight steps.
    static constexpr std::uint64_t playoutDelayGrowthStepNanoseconds = 10'000'000;
    // 10 s of comfortably early arrival before the delay may shrink back.
    static constexpr std::uint64_t playoutDelayRecoveryNanoseconds = 10'000'000'000;
    // 20 ms of extra delay tied to a re-anchor caused by late packets.
    static constexpr std::uint64_t lateReanchorPlayoutDelayGrowthNanoseconds = 20'000'000;
    // 2 s cooldown measured from the last late re-anchor.
    static constexpr std::uint64_t lateReanchorCooldownNanoseconds = 2'000'000'000;

    // Throws `QUICDatagramError::Code::invalidLimits` unless 1 <= playout <= maximum, 1 <= concealment
    // <= sample rate, frames of at least 28 bytes, a frame lifetime of at least the playout delay, and
    // the concealment run lasting at least the maximum delay.
    QUICAudioDatagramDelivery(const UUID& sessionIdentifier, const QUICAudioConfiguration& configuration,
                              const QUICDatagramLimits& limits, std::uint64_t playoutDelayNanoseconds,
                              std::uint64_t maximumPlayoutDelayNanoseconds,
                              std::optional<std::uint64_t> initialPlayoutDelayNanoseconds,
                              std::uint32_t maximumConcealmentSampleCount);

    // Feeds one datagram arriving at nowNanoseconds and returns whatever audio has become due,
    // possibly none.
    QUICAudioDatagramDeliveryResult accept(const QUICMediaDatagram& datagram, std::uint64_t nowNanoseconds);
    // Releases audio that is due at nowNanoseconds without new input. This covers concealment for
    // audio that never arrived.
    QUICAudioDatagramDeliveryResult expire(std::uint64_t nowNanoseconds);
    // Empty when no deadline is pending. Otherwise it is a time in the same monotonic clock the
    // caller passes in.
    std::optional<std::uint64_t> nextDeadlineNanoseconds() const;
    std::optional<QUICAudioArrivalSlack> takeArrivalSlack();

    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    const QUICAudioConfiguration& configuration() const noexcept { return configuration_; }
    const QUICDatagramLimits& limits() const noexcept { return limits_; }
    std::uint64_t playoutDelayNanoseconds() const noexcept { return playoutDelayNanoseconds_; }
    std::uint64_t maximumPlayoutDelayNanoseconds() const noexcept { return maximumPlayoutDelayNanoseconds_; }
    std::uint64_t adaptivePlayoutDelayNanoseconds() const noexcept {
        return adaptivePlayoutDelayNanoseconds_;
    }
    std::uint32_t maximumConcealmentSampleCount() const noexcept { return maximumConcealmentSampleCount_; }
    // Signed like the other retained counts. It totals the byteCount of the held packets.
    std::int64_t retainedByteCount() const noexcept { return retainedByteCount_; }
    std::uint64_t nextOutputSequenceNumber() const noexcept { return nextOutputSequenceNumber_; }
    std::uint64_t lateSkippedSampleCount() const noexcept { return lateSkippedSampleCount_; }
    std::uint64_t reanchorCount() const noexcept { return reanchorCount_; }
    std::optional<QUICAudioDatagramReanchorReason> lastReanchorReason() const noexcept {
        return lastReanchorReason_;
    }
    std::uint64_t anchorCount() const noexcept { return anchorCount_; }
    std::uint64_t timelineRevision() const noexcept { return timelineRevision_; }
    std::uint64_t anchorRetainedSampleCount() const noexcept { return anchorRetainedSampleCount_; }
    std::uint64_t startupSkipCount() const noexcept { return startupSkipCount_; }
    std::uint64_t startupSkippedSampleCount() const noexcept { return startupSkippedSampleCount_; }
    std::uint64_t sampleHorizonTrimCount() const noexcept { return sampleHorizonTrimCount_; }
    std::uint64_t sampleHorizonTrimmedSampleCount() const noexcept {
        return sampleHorizonTrimmedSampleCount_;
    }
    // One entry per completed packet still held in retainedPackets_.
    std::int64_t retainedFrameCount() const noexcept {
        return static_cast<std::int64_t>(retainedPackets_.size());
    }
    // Fragments the reassembler still holds for packets that are not yet complete.
    std::int64_t retainedFragmentCount() const noexcept { return reassembler_.retainedFragmentCount(); }

private:
    // A held packet together with the byte count it is charged against retainedByteCount_.
    struct RetainedPacket {
        std::int64_t byteCount = 0;
        std::optional<QUICAudioPacket> packet;
    };

    // Both halves of the anchor must be set; with only one of them the timeline is treated as
    // unanchored.
    bool anchored() const noexcept {
        return anchorSamplePosition_.has_value() && anchorNanoseconds_.has_value();
    }
    // These helpers convert between sample positions and nanoseconds on the current anchor, and
    // find the oldest and newest held packets by key.
    std::uint64_t timeOf(std::uint64_t samplePosition) const;
    std::uint64_t positionAt(std::uint64_t nanoseconds) const;
    std::uint64_t afterDelay(std::uint64_t nowNanoseconds, std::uint64_t delay) const;
    std::uint64_t delaySampleCount() const;
    const QUICAudioPacket* oldestPacket() const;
    const QUICAudioPacket* newestPacket() const;

    // The mutators below share the anchor, the retained map and the counters. releasePass is the
    // step that builds the outputs for accept and expire.
    void drop(std::uint64_t sequenceNumber);
    void dropBelow(std::uint64_t sequenceNumber);
    void consume(QUICAudioTimelineSpan span);
    void checkPlausible(const QUICAudioTimelineSpan& span) const;
    void storeCompleted(std::uint64_t sequenceNumber, const QUICMediaFrame& frame,
                        std::uint64_t nowNanoseconds);
    void runGapCheck(std::uint64_t nowNanoseconds);
    void recordSlack(const QUICAudioTimelineSpan& span, std::uint64_t nowNanoseconds);
    void reanchor(QUICAudioDatagramReanchorReason reason, std::uint64_t nowNanoseconds);
    void growDelay(std::uint64_t latenessNanoseconds, std::uint64_t nowNanoseconds);
    void recover(const QUICAudioTimelineSpan& span, std::uint64_t nowNanoseconds);
    void emit(std::vector<QUICAudioDatagramOutput>& outputs, QUICAudioDatagramOutput::Kind kind,
              std::uint64_t position, std::uint64_t count, std::vector<std::uint8_t> bytes);
    QUICAudioDatagramDeliveryResult releasePass(std::uint64_t nowNanoseconds);

    UUID sessionIdentifier_;
    QUICAudioConfiguration configuration_;
    QUICDatagramLimits limits_;
    // The fixed baseline and ceiling given at construction. The adaptive delay beside them starts
    // at zero until construction sets it.
    std::uint64_t playoutDelayNanoseconds_;
    std::uint64_t maximumPlayoutDelayNanoseconds_;
    std::uint64_t adaptivePlayoutDelayNanoseconds_ = 0;
    // Upper bound on how many samples may be synthesized in place of missing audio.
    std::uint32_t maximumConcealmentSampleCount_;
    std::int64_t retainedByteCount_ = 0;
    std::uint64_t nextOutputSequenceNumber_ = 0;
    std::uint64_t lateSkippedSampleCount_ = 0;
    std::uint64_t reanchorCount_ = 0;
    std::optional<QUICAudioDatagramReanchorReason> lastReanchorReason_;
    std::uint64_t anchorCount_ = 0;
    std::uint64_t timelineRevision_ = 0;
    std::uint64_t anchorRetainedSampleCount_ = 0;
    std::uint64_t startupSkipCount_ = 0;
    std::uint64_t startupSkippedSampleCount_ = 0;
    std::uint64_t sampleHorizonTrimCount_ = 0;
    std::uint64_t sampleHorizonTrimmedSampleCount_ = 0;
    QUICMediaReassembler reassembler_;
    // std::map keeps sequence numbers ascending, so the first entry is the oldest packet and the
    // last is the newest.
    std::map<std::uint64_t, RetainedPacket> retainedPackets_;
    std::optional<std::uint64_t> startupDeadlineNanoseconds_;
    std::optional<std::uint64_t> releaseDeadlineNanoseconds_;
    // The anchor pair maps a sample position to a monotonic time. nextSamplePosition_ is where the
    // next output is expected to start.
    std::optional<std::uint64_t> anchorSamplePosition_;
    std::optional<std::uint64_t> anchorNanoseconds_;
    std::optional<std::uint64_t> nextSamplePosition_;
    std::optional<QUICAudioTimelineSpan> lastWireSpan_;
    // Sequence numbers below this floor are no longer accepted into the buffer.
    std::uint64_t minimumSequenceNumber_ = 0;
    bool resetsPlayback_ = false;
    std::uint64_t maximumDeviationNanoseconds_ = 0;
    // The running total and count from which the mean in QUICAudioArrivalSlack is formed.
    std::uint64_t arrivalSlackTotalNanoseconds_ = 0;
    std::uint64_t arrivalSlackCount_ = 0;
    std::optional<std::uint64_t> lastLatenessNanoseconds_;
    // The start of the current slack window and the smallest slack seen in it, used to judge
    // whether arrival stayed early.
    std::uint64_t slackWindowStartNanoseconds_ = 0;
    std::optional<std::uint64_t> slackWindowMinimumNanoseconds_;
    std::optional<std::uint64_t> lateReanchorNanoseconds_;
};

}  // namespace olvista
