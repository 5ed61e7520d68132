#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "kestrand/quic-media/QUICVideoDatagramFeedbackEvent.hpp"

namespace kestrand {

// When frames left and when their receipts came back: a round-trip estimate, and a hold during
// which a receiver's keyframe request is already being served by a keyframe in flight.
struct QUICVideoKeyframeFlight {
    static constexpr std::size_t maximumTrackedFrameCount = 64;

    std::uint64_t receiverFrameLifetimeNanoseconds = 0;
    std::optional<std::uint64_t> configurationEpoch;
    std::optional<std::uint64_t> lastReceiptedFrameSequenceNumber;
    std::map<std::uint64_t, std::uint64_t> sendStartedAtNanoseconds;
    std::optional<std::uint64_t> keyframeSequenceNumber;
    std::optional<std::uint64_t> holdsUntilNanoseconds;
    std::uint64_t roundTripNanoseconds = 0;
    std::uint64_t roundTripSampleFloorNanoseconds = 0;

    explicit QUICVideoKeyframeFlight(std::uint64_t receiverFrameLifetime = 0)
        : receiverFrameLifetimeNanoseconds(receiverFrameLifetime) {}

    void observe(const QUICVideoDatagramFeedbackEvent& event, bool stallDetected);
    // True: a hold is in force and the request is absorbed. False: honour it (a new hold is set).
    bool holdForReceiverRequest(std::uint64_t nowNanoseconds);
};

}  // namespace kestrand
