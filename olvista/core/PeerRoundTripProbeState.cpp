/*
 * Tracks at most one outstanding round-trip probe. beginProbe stamps the probe's start,
 * completeProbe turns a matching reply into an elapsed time, and abandonProbe or reset drop the
 * probe.
 */
#include "olvista/core/PeerRoundTripProbeState.hpp"

#include "olvista/core/Precondition.hpp"
#include "olvista/core/TimeArithmetic.hpp"

namespace olvista {

PeerRoundTripProbeState::PeerRoundTripProbeState(std::uint64_t minimumIntervalNanoseconds)
    : minimumIntervalNanoseconds(minimumIntervalNanoseconds) {
    requirePrecondition(minimumIntervalNanoseconds != 0, "round-trip probe interval must not be zero");
}

bool PeerRoundTripProbeState::beginProbe(std::uint64_t identifier, std::uint64_t nowNanoseconds) {
    // With no earlier probe, the first call always starts one. lastProbeNanoseconds survives
    // completion, so the interval counts from the previous probe's start.
    if (lastProbeNanoseconds &&
        !TimeArithmetic::hasElapsed(*lastProbeNanoseconds, nowNanoseconds, minimumIntervalNanoseconds)) {
        return false;
    }
    outstandingProbeIdentifier = identifier;
    lastProbeNanoseconds = nowNanoseconds;
    return true;
}

std::optional<std::uint64_t> PeerRoundTripProbeState::completeProbe(std::uint64_t identifier,
                                                                    std::uint64_t nowNanoseconds) {
    // The clock check keeps the subtraction from wrapping: a start at 5,000,000 and a reply at
    // 5,800,000 give 800,000.
    if (outstandingProbeIdentifier != identifier || !lastProbeNanoseconds ||
        nowNanoseconds < *lastProbeNanoseconds) {
        return std::nullopt;
    }
    outstandingProbeIdentifier.reset();
    return nowNanoseconds - *lastProbeNanoseconds;
}

// The start time stays, so abandoning a probe does not let a new one begin sooner.
void PeerRoundTripProbeState::abandonProbe(std::uint64_t identifier) {
    if (outstandingProbeIdentifier == identifier) {
        outstandingProbeIdentifier.reset();
    }
}

void PeerRoundTripProbeState::reset() {
    outstandingProbeIdentifier.reset();
    lastProbeNanoseconds.reset();
}

}  // namespace olvista
