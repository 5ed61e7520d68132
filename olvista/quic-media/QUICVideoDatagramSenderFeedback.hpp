#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "olvista/core/Error.hpp"

namespace olvista {

struct QUICVideoDatagramFeedbackError : Error {
    enum class Code { invalidLimits, wrongConfigurationEpoch, wrongSurface, invalidSequence, invalidReceipt };
    explicit QUICVideoDatagramFeedbackError(Code code) : Error("video datagram feedback error"), code(code) {}
    Code code;
    friend bool operator==(const QUICVideoDatagramFeedbackError& left,
                           const QUICVideoDatagramFeedbackError& right) noexcept {
        return left.code == right.code;
    }
};

// The video sender's view of one surface's datagram stream within one configuration epoch, built
// from the frames it sent and the receipts the receiver returned (a receipt covers every frame up
// to its number). It notices a receiver that went quiet (a stall), lets only keyframes through
// until the stream can restart, and decides when the encoder must produce a keyframe.
//
// An epoch opens with a keyframe that the receiver answers only once it has set up its decoder and
// decoded the picture, which on a busy receiver takes longer than a frame's lifetime; and until that
// receipt the sender knows nothing of how long its receiver takes. So until the first receipt, and
// at most for the opening allowance after the opening keyframe was sent (the longest interval
// between stall recoveries, or a frame's lifetime when that is longer), the receiver is not taken
// as stalled and no frame sent is given up: a slow first receipt asks for no second keyframe. A
// receiver that lost part of the opening keyframe asks for one itself; one that lost all of it,
// with nothing sent after, is recovered when the allowance ends.
class QUICVideoDatagramSenderFeedback {
public:
    static constexpr std::uint64_t defaultStallThresholdNanoseconds = 400'000'000;
    // The longest interval between two stall recoveries, and the opening allowance.
    static constexpr std::uint64_t maximumRecoveryIntervalNanoseconds = 2'000'000'000;

    struct ExpiryResult {
        bool requestsKeyframe = false;
        std::vector<std::uint64_t> expiredFrameSequenceNumbers;
        friend bool operator==(const ExpiryResult&, const ExpiryResult&) = default;
    };

    // Throws `invalidLimits` unless the epoch is 1 ... 2^64-2, the count 1 ... 65,536 and both
    // durations non-zero.
    QUICVideoDatagramSenderFeedback(std::uint32_t surfaceIdentifier, std::uint64_t configurationEpoch,
                                    std::int64_t maximumOutstandingFrameCount,
                                    std::uint64_t frameLifetimeNanoseconds,
                                    std::uint64_t stallThresholdNanoseconds);

    // False: drop the frame unsent. A non-keyframe refused while a keyframe is owed and no recovery
    // is pending also counts as a recovery request, reported by the next `expireFrames` (due at once
    // in `nextDeadlineNanoseconds`).
    bool admitsFrame(bool isKeyframe, std::uint64_t nowNanoseconds);
    // True when outstanding frames were dropped unreceipted (a recovery request).
    bool recordSent(std::uint64_t frameSequenceNumber, bool isKeyframe, std::uint64_t nowNanoseconds);
    // True when the receipt advanced.
    bool receiveReceipt(std::uint32_t surfaceIdentifier, std::uint64_t configurationEpoch,
                        std::uint64_t frameSequenceNumber, std::uint64_t nowNanoseconds);
    bool detectStall(std::uint64_t nowNanoseconds);
    ExpiryResult expireFrames(std::uint64_t nowNanoseconds);
    bool expire(std::uint64_t nowNanoseconds) { return expireFrames(nowNanoseconds).requestsKeyframe; }
    std::optional<std::uint64_t> nextDeadlineNanoseconds() const;

    std::uint32_t surfaceIdentifier() const noexcept { return surfaceIdentifier_; }
    std::uint64_t configurationEpoch() const noexcept { return configurationEpoch_; }
    std::int64_t maximumOutstandingFrameCount() const noexcept { return maximumOutstandingFrameCount_; }
    std::uint64_t frameLifetimeNanoseconds() const noexcept { return frameLifetimeNanoseconds_; }
    std::uint64_t stallThresholdNanoseconds() const noexcept { return stallThresholdNanoseconds_; }
    std::optional<std::uint64_t> lastSentFrameSequenceNumber() const noexcept {
        return lastSentFrameSequenceNumber_;
    }
    std::optional<std::uint64_t> lastReceiptedFrameSequenceNumber() const noexcept {
        return lastReceiptedFrameSequenceNumber_;
    }
    bool isStalled() const noexcept { return isStalled_; }
    bool requiresKeyframe() const noexcept { return requiresKeyframe_; }
    std::int64_t outstandingFrameCount() const noexcept {
        return static_cast<std::int64_t>(outstandingFrames_.size());
    }

private:
    struct SentKeyframe {
        std::uint64_t frameSequenceNumber = 0;
        std::uint64_t sentAtNanoseconds = 0;
    };

    void observe(std::uint64_t nowNanoseconds);
    bool stallTest(std::uint64_t nowNanoseconds) const;
    void updateStall(std::uint64_t nowNanoseconds);
    std::optional<std::uint64_t> stallRecoveryRetryDeadline() const;
    void recordStallRecovery(std::uint64_t nowNanoseconds);

    std::uint32_t surfaceIdentifier_;
    std::uint64_t configurationEpoch_;
    std::int64_t maximumOutstandingFrameCount_;
    std::uint64_t frameLifetimeNanoseconds_;
    std::uint64_t stallThresholdNanoseconds_;
    std::optional<std::uint64_t> lastSentFrameSequenceNumber_;
    std::optional<std::uint64_t> lastReceiptedFrameSequenceNumber_;
    bool isStalled_ = false;
    bool requiresKeyframe_ = false;
    // Frame number to the time its receipt is given up on.
    std::map<std::uint64_t, std::uint64_t> outstandingFrames_;
    std::optional<std::uint64_t> lastObservedNanoseconds_;
    bool recoveryRequested_ = false;
    std::optional<std::uint64_t> stallRecoveryRequestedAtNanoseconds_;
    std::int64_t stallRecoveryRequestCount_ = 0;
    std::optional<std::uint64_t> firstSentFrameSequenceNumber_;
    std::optional<std::uint64_t> awaitingReceiptSinceNanoseconds_;
    std::optional<SentKeyframe> lastKeyframe_;
    std::uint64_t keyframeReceiptLatencyNanoseconds_ = 0;
    // A recovery decided by a refused frame, not yet reported by `expireFrames`.
    std::optional<std::uint64_t> refusalRecoveryAtNanoseconds_;
    // The end of the opening allowance, while the epoch's opening keyframe awaits the first receipt.
    std::optional<std::uint64_t> openingEndsAtNanoseconds_;
};

}  // namespace olvista
