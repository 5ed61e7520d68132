/*
 * Holds the size, count, window and lifetime budgets for reassembly and codec checks. It also
 * fixes the absolute ceilings that the constructor allows for each budget. Values are only read
 * through getters after construction.
 */
#pragma once

#include <cstdint>

namespace olvista {

// The budgets both ends apply to every media frame and fragment of one stream. Every value is
// checked when the limits are made, so a reassembler can rely on them.
class QUICDatagramLimits {
public:
    static constexpr std::int64_t largestFrameByteCount = 67'108'864;
    static constexpr std::int64_t largestRetainedByteCount = 268'435'456;
    static constexpr std::int64_t largestActiveFrameCount = 256;
    // Matches the 16-bit fragment index and count fields of the datagram header.
    static constexpr std::int64_t largestFragmentsPerFrame = 65'535;
    // A hard ceiling; the retained fragment budget must also be at least
    // `maximumFragmentsPerFrame`.
    static constexpr std::int64_t largestRetainedFragmentCount = 262'144;
    // A hard ceiling; the window must also be at least `maximumActiveFrameCount`.
    static constexpr std::int64_t largestSequenceWindowSize = 65'536;

    // Throws `QUICDatagramError::Code::invalidLimits` unless every bound holds.
    QUICDatagramLimits(std::int64_t maximumFrameByteCount, std::int64_t maximumRetainedByteCount,
                       std::int64_t maximumActiveFrameCount, std::int64_t maximumFragmentsPerFrame,
                       std::int64_t maximumRetainedFragmentCount, std::int64_t sequenceWindowSize,
                       std::uint64_t frameLifetimeNanoseconds);

    std::int64_t maximumFrameByteCount() const noexcept { return maximumFrameByteCount_; }
    std::int64_t maximumRetainedByteCount() const noexcept { return maximumRetainedByteCount_; }
    std::int64_t maximumActiveFrameCount() const noexcept { return maximumActiveFrameCount_; }
    std::int64_t maximumFragmentsPerFrame() const noexcept { return maximumFragmentsPerFrame_; }
    std::int64_t maximumRetainedFragmentCount() const noexcept { return maximumRetainedFragmentCount_; }
    std::int64_t sequenceWindowSize() const noexcept { return sequenceWindowSize_; }
    std::uint64_t frameLifetimeNanoseconds() const noexcept { return frameLifetimeNanoseconds_; }

    // Limits compare equal only when all seven values match.
    friend bool operator==(const QUICDatagramLimits&, const QUICDatagramLimits&) = default;

private:
    // Between 1 and `largestFrameByteCount`; the codec compares each datagram's total byte count
    // against it.
    std::int64_t maximumFrameByteCount_;
    std::int64_t maximumRetainedByteCount_;
    std::int64_t maximumActiveFrameCount_;
    std::int64_t maximumFragmentsPerFrame_;
    std::int64_t maximumRetainedFragmentCount_;
    std::int64_t sequenceWindowSize_;
    // Never zero; the constructor rejects a zero lifetime.
    std::uint64_t frameLifetimeNanoseconds_;
};

}  // namespace olvista
