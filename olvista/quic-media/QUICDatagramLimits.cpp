/*
 * Builds a limits object and rejects it unless every value lies within its allowed range. Several
 * lower bounds depend on other limits, which ties the budgets together. Because the constructor
 * throws, no limits object exists with values that break these bounds.
 */
#include "olvista/quic-media/QUICDatagramLimits.hpp"

#include "olvista/quic-media/QUICDatagramError.hpp"

namespace olvista {

QUICDatagramLimits::QUICDatagramLimits(std::int64_t maximumFrameByteCount,
                                       std::int64_t maximumRetainedByteCount,
                                       std::int64_t maximumActiveFrameCount,
                                       std::int64_t maximumFragmentsPerFrame,
                                       std::int64_t maximumRetainedFragmentCount,
                                       std::int64_t sequenceWindowSize,
                                       std::uint64_t frameLifetimeNanoseconds)
    : maximumFrameByteCount_(maximumFrameByteCount),
      maximumRetainedByteCount_(maximumRetainedByteCount),
      maximumActiveFrameCount_(maximumActiveFrameCount),
      maximumFragmentsPerFrame_(maximumFragmentsPerFrame),
      maximumRetainedFragmentCount_(maximumRetainedFragmentCount),
      sequenceWindowSize_(sequenceWindowSize),
      frameLifetimeNanoseconds_(frameLifetimeNanoseconds) {
    // The range is inclusive at both ends.
    const auto within = [](std::int64_t value, std::int64_t low, std::int64_t high) {
        return value >= low && value <= high;
    };
    // The retained byte budget must hold at least one full frame, the retained fragment budget at
    // least one frame's fragments, and the sequence window at least the active frame count. For
    // example, frames of up to 1,000,000 bytes with a retained budget of 500,000 throw
    // `invalidLimits`.
    const bool valid =
        within(maximumFrameByteCount, 1, largestFrameByteCount) &&
        within(maximumRetainedByteCount, maximumFrameByteCount, largestRetainedByteCount) &&
        within(maximumActiveFrameCount, 1, largestActiveFrameCount) &&
        within(maximumFragmentsPerFrame, 1, largestFragmentsPerFrame) &&
        within(maximumRetainedFragmentCount, maximumFragmentsPerFrame, largestRetainedFragmentCount) &&
        within(sequenceWindowSize, maximumActiveFrameCount, largestSequenceWindowSize) &&
        frameLifetimeNanoseconds != 0;
    // The fields are already set, but the thrown exception means the object is never used.
    if (!valid) {
        throw QUICDatagramError(QUICDatagramError::Code::invalidLimits);
    }
}

}  // namespace olvista
