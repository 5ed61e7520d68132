/*
 * Holds the state that a sender and a receiver share: the generation, the configuration, the next
 * sequence number, the next sample position and a closed flag. Subclasses call `checkOpen` before
 * acting and `advancePast` after a span is accepted.
 */
#include "olvista/quic-media/QUICAudioTimeline.hpp"

namespace olvista {

namespace {
using Code = QUICAudioTimelineError::Code;
}

QUICAudioTimeline::QUICAudioTimeline(const QUICAudioConfiguration& configuration, std::uint64_t generation)
    : generation_(generation), configuration_(configuration) {
    if (generation == 0) {
        throw QUICAudioTimelineError(Code::invalidGeneration);
    }
}

void QUICAudioTimeline::checkOpen(std::uint64_t generation) const {
    // The generation is tested first, so a caller with the wrong generation gets `staleGeneration`
    // even on a closed timeline.
    if (generation != generation_) {
        throw QUICAudioTimelineError(Code::staleGeneration);
    }
    if (isClosed_) {
        throw QUICAudioTimelineError(Code::unexpectedState);
    }
}

void QUICAudioTimeline::advancePast(const QUICAudioTimelineSpan& span) noexcept {
    // For example, a span with sequence 4, position 960 and count 480 leaves the next values at 5
    // and 1,440.
    nextSequenceNumber_ = span.sequenceNumber + 1;
    nextSamplePosition_ = span.samplePosition + span.sampleCount;
}

void QUICAudioTimeline::cancel(std::uint64_t generation) {
    if (generation != generation_) {
        throw QUICAudioTimelineError(Code::staleGeneration);
    }
    // Closing again is allowed; only the generation is checked.
    isClosed_ = true;
}

}  // namespace olvista
