/*
 * Tracks, for the current configuration epoch, when each unreceipted frame began sending, and
 * turns fresh receipts into a round-trip estimate. A keyframe in flight sets a hold that
 * holdForReceiverRequest uses to absorb repeated receiver requests, so observe must see each Sent
 * and Receipted event in order.
 */
#include "kestrand/quic-media/QUICVideoKeyframeFlight.hpp"

#include <algorithm>
#include <limits>

namespace kestrand {
namespace {

// Clamps at the largest value instead of wrapping, so a hold can never end up already in the past.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

void QUICVideoKeyframeFlight::observe(const QUICVideoDatagramFeedbackEvent& event, bool stallDetected) {
    if (const auto* sent = std::get_if<QUICVideoDatagramFeedbackEvent::Sent>(&event.value)) {
        const auto& frame = sent->frame;
        // A new epoch restarts sequence numbers, so the old epoch's tracking is dropped; the
        // round-trip estimate and its floor carry over.
        if (configurationEpoch != frame.configurationEpoch) {
            configurationEpoch = frame.configurationEpoch;
            lastReceiptedFrameSequenceNumber.reset();
            sendStartedAtNanoseconds.clear();
            keyframeSequenceNumber.reset();
        }
        if (lastReceiptedFrameSequenceNumber &&
            *lastReceiptedFrameSequenceNumber >= frame.frameSequenceNumber) {
            return;
        }
        sendStartedAtNanoseconds[frame.frameSequenceNumber] = frame.sendStartedAtNanoseconds;
        // The map is ordered by sequence, so once more than 64 frames wait, the lowest go first.
        while (sendStartedAtNanoseconds.size() > maximumTrackedFrameCount) {
            sendStartedAtNanoseconds.erase(sendStartedAtNanoseconds.begin());
        }
        if (frame.isKeyframe) {
            keyframeSequenceNumber = frame.frameSequenceNumber;
            // The hold lasts until the keyframe's receipt is expected, one round trip after it
            // began sending.
            holdsUntilNanoseconds = saturatingAdd(frame.sendStartedAtNanoseconds, roundTripNanoseconds);
        }
        return;
    }
    const auto* receipt = std::get_if<QUICVideoDatagramFeedbackEvent::Receipted>(&event.value);
    if (!receipt) {
        return;
    }
    if (configurationEpoch != receipt->configurationEpoch) {
        return;
    }
    const auto sequence = receipt->frameSequenceNumber;
    if (lastReceiptedFrameSequenceNumber && *lastReceiptedFrameSequenceNumber >= sequence) {
        return;
    }
    lastReceiptedFrameSequenceNumber = sequence;
    const auto now = receipt->nowNanoseconds;
    if (stallDetected) {
        // Frames that waited through a stall would inflate the estimate.
        roundTripSampleFloorNanoseconds = now;
    }
    if (auto found = sendStartedAtNanoseconds.find(sequence); found != sendStartedAtNanoseconds.end()) {
        const auto sentAt = found->second;
        // Frames sent before the floor give no sample; e.g. sent at 10 ms and receipted at 50 ms
        // gives 40 ms, capped at the receiver's frame lifetime.
        if (sentAt >= roundTripSampleFloorNanoseconds && now >= sentAt) {
            roundTripNanoseconds = std::min(receiverFrameLifetimeNanoseconds, now - sentAt);
        }
    }
    // A receipt covers every earlier frame too, so all entries up to and including it go.
    sendStartedAtNanoseconds.erase(sendStartedAtNanoseconds.begin(),
                                   sendStartedAtNanoseconds.upper_bound(sequence));
    if (keyframeSequenceNumber && *keyframeSequenceNumber <= sequence) {
        keyframeSequenceNumber.reset();
        holdsUntilNanoseconds.reset();
    }
}

bool QUICVideoKeyframeFlight::holdForReceiverRequest(std::uint64_t nowNanoseconds) {
    if (holdsUntilNanoseconds && nowNanoseconds < *holdsUntilNanoseconds) {
        return true;
    }
    keyframeSequenceNumber.reset();
    // E.g. at 1 s, with a 40 ms round trip and a 100 ms lifetime, the hold lasts until 1.14 s,
    // unless a keyframe sent meanwhile resets it to its own send start plus a round trip.
    holdsUntilNanoseconds =
        saturatingAdd(saturatingAdd(nowNanoseconds, roundTripNanoseconds), receiverFrameLifetimeNanoseconds);
    return false;
}

}  // namespace kestrand
