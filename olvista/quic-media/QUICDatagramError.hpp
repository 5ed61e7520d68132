#pragma once

#include <cstdint>
#include <string>

#include "olvista/core/Error.hpp"

namespace olvista {

// The error of the media datagram layer: the codec, the packetizer, the reassembler, and the time
// and deadline faults of the audio and video deliveries and the video sender feedback.
struct QUICDatagramError : Error {
    enum class Code {
        conflictingFragment,
        invalidLimits,
        datagramTooSmall,
        datagramTooLarge,
        invalidHeader,
        unknownMediaKind,
        invalidFlags,
        invalidFrameSize,
        invalidFragmentLayout,
        tooManyFragments,
        wrongSession,
        wrongMediaKind,
        wrongSurface,
        invalidSurface,
        wrongConfigurationEpoch,
        configurationEpochDidNotAdvance,
        clockMovedBackwards,
        deadlineOverflow,
    };

    explicit QUICDatagramError(Code code) : Error(describe(code, 0)), code(code) {}
    static QUICDatagramError conflictingFragment(std::uint64_t frameSequenceNumber) {
        return QUICDatagramError(Code::conflictingFragment, frameSequenceNumber);
    }

    Code code;
    // The frame whose fragments disagreed; only meaningful for `conflictingFragment`.
    std::uint64_t frameSequenceNumber = 0;

    friend bool operator==(const QUICDatagramError& left, const QUICDatagramError& right) noexcept {
        return left.code == right.code && (left.code != Code::conflictingFragment ||
                                           left.frameSequenceNumber == right.frameSequenceNumber);
    }

private:
    QUICDatagramError(Code code, std::uint64_t frame)
        : Error(describe(code, frame)), code(code), frameSequenceNumber(frame) {}
    static std::string describe(Code code, std::uint64_t frame);
};

}  // namespace olvista
