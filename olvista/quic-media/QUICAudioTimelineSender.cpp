/*
 * Builds each span at the timeline's current sequence number and sample position, then moves past
 * it. A span that breaks the rules closes the sender.
 */
#include "olvista/quic-media/QUICAudioTimelineSender.hpp"

namespace olvista {

QUICAudioTimelineSpan QUICAudioTimelineSender::makeSpan(std::uint32_t sampleCount, bool isSilence,
                                                        std::uint64_t generation) {
    // Kept outside the try, so a stale call leaves the sender open.
    checkOpen(generation);
    QUICAudioTimelineSpan span;
    try {
        span = QUICAudioTimelineSpan::make(configuration(), nextSequenceNumber(), nextSamplePosition(),
                                           sampleCount, isSilence);
    } catch (const QUICAudioTimelineError&) {
        close();
        throw;
    }
    // For example, a 480-frame span at position 0 makes the next span start at 480.
    advancePast(span);
    return span;
}

}  // namespace olvista
