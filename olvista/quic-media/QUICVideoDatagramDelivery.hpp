#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "olvista/quic-media/QUICDatagramLimits.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"
#include "olvista/quic-media/QUICMediaReassembler.hpp"

namespace olvista {

struct QUICVideoDatagramDeliveryResult {
    std::vector<QUICMediaFrame> frames;
    bool requestsKeyframe = false;
    std::optional<std::uint64_t> lastCompletedFrameSequenceNumber;
    std::optional<std::uint64_t> lastDeliveredFrameSequenceNumber;
    std::optional<QUICMediaReassemblyResult::Disposition> disposition;
    bool fragmentWasReordered = false;
    bool frameWasReordered = false;
    std::int64_t lostFrameCount = 0;
    std::optional<std::uint64_t> reassemblyResidenceNanoseconds;
    std::vector<QUICMediaAssemblyProgress> expiredFrames;

    friend bool operator==(const QUICVideoDatagramDeliveryResult&,
                           const QUICVideoDatagramDeliveryResult&) = default;
};

// The receiving end of one video surface's datagram stream within one configuration epoch.
//
// Frames leave strictly in sequence order. After any loss (an expired, evicted or discarded frame,
// a gap that outlived its deadline) nothing but a keyframe leaves, and the delivery asks the sender
// for one, repeating the request with a doubling interval up to 2 s. A complete keyframe lets it
// skip everything before it at once.
class QUICVideoDatagramDelivery {
public:
    static constexpr std::uint64_t defaultKeyframeRequestRetryNanoseconds = 500'000'000;
    static constexpr std::uint64_t maximumKeyframeRequestRetryNanoseconds = 2'000'000'000;

    QUICVideoDatagramDelivery(const UUID& sessionIdentifier, std::uint32_t surfaceIdentifier,
                              std::uint64_t configurationEpoch, std::uint64_t minimumFrameSequenceNumber,
                              const QUICDatagramLimits& limits,
                              std::uint64_t keyframeRequestRetryNanoseconds);

    QUICVideoDatagramDeliveryResult accept(const QUICMediaDatagram& datagram, std::uint64_t nowNanoseconds);
    QUICVideoDatagramDeliveryResult expire(std::uint64_t nowNanoseconds);
    std::optional<std::uint64_t> nextDeadlineNanoseconds() const;

    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    std::uint32_t surfaceIdentifier() const noexcept { return surfaceIdentifier_; }
    std::uint64_t configurationEpoch() const noexcept { return configurationEpoch_; }
    const QUICDatagramLimits& limits() const noexcept { return limits_; }
    std::uint64_t keyframeRequestRetryNanoseconds() const noexcept {
        return keyframeRequestRetryNanoseconds_;
    }
    bool awaitingKeyframe() const noexcept { return awaitingKeyframe_; }
    std::int64_t retainedByteCount() const noexcept { return retainedByteCount_; }
    std::optional<std::uint64_t> lastCompletedFrameSequenceNumber() const noexcept {
        return lastCompletedFrameSequenceNumber_;
    }
    std::optional<std::uint64_t> lastDeliveredFrameSequenceNumber() const noexcept {
        return lastDeliveredFrameSequenceNumber_;
    }
    std::int64_t keyframeRequestCount() const noexcept { return keyframeRequestCount_; }
    std::int64_t retainedFrameCount() const noexcept {
        return static_cast<std::int64_t>(retainedFrames_.size());
    }
    std::int64_t retainedFragmentCount() const noexcept { return reassembler_.retainedFragmentCount(); }

private:
    struct RetainedFrame {
        std::int64_t byteCount = 0;
        std::uint64_t deadlineNanoseconds = 0;
        std::optional<QUICMediaFrame> frame;
    };

    std::optional<std::uint64_t> keyframeRetryDeadline() const;
    void requestKeyframeIfDue(std::uint64_t nowNanoseconds);
    void enterRecovery(std::uint64_t nowNanoseconds);
    void giveUp(const std::vector<std::uint64_t>& frameSequenceNumbers);
    std::int64_t countRetained(const std::vector<std::uint64_t>& frameSequenceNumbers) const;
    void runExpiry(std::uint64_t nowNanoseconds);
    std::vector<QUICMediaFrame> deliver();
    void updateGapDeadline();
    QUICVideoDatagramDeliveryResult finish(QUICVideoDatagramDeliveryResult result);

    UUID sessionIdentifier_;
    std::uint32_t surfaceIdentifier_;
    std::uint64_t configurationEpoch_;
    QUICDatagramLimits limits_;
    std::uint64_t keyframeRequestRetryNanoseconds_;
    bool awaitingKeyframe_ = true;
    std::int64_t retainedByteCount_ = 0;
    std::optional<std::uint64_t> lastCompletedFrameSequenceNumber_;
    std::optional<std::uint64_t> lastDeliveredFrameSequenceNumber_;
    std::int64_t keyframeRequestCount_ = 0;
    std::uint64_t minimumFrameSequenceNumber_;
    QUICMediaReassembler reassembler_;
    std::map<std::uint64_t, RetainedFrame> retainedFrames_;
    std::optional<std::uint64_t> keyframeRequestedAtNanoseconds_;
    std::optional<std::uint64_t> gapDeadlineNanoseconds_;
    std::optional<std::uint64_t> highestObservedFrameSequenceNumber_;
    std::int64_t discardedFrameCount_ = 0;
    std::vector<QUICMediaAssemblyProgress> expiredAssemblies_;
    // A keyframe request that was decided but not yet handed to the caller in a result: a call that
    // fails after deciding one must not swallow it, or recovery waits a whole retry interval.
    bool keyframeRequestOwed_ = false;
};

}  // namespace olvista
