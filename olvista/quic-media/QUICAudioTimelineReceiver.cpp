/*
 * Accepts a packet only if it passes the epoch and span checks and has exactly the next sequence
 * number and sample position. Any failure closes the timeline.
 */
#include "olvista/quic-media/QUICAudioTimelineReceiver.hpp"

namespace olvista {

namespace {
using Code = QUICAudioTimelineError::Code;
}

void QUICAudioTimelineReceiver::receive(const QUICAudioPacket& packet, std::uint64_t configurationEpoch,
                                        std::uint64_t generation) {
    // Kept outside the try, so a stale or already closed call throws without closing.
    checkOpen(generation);
    const auto& span = packet.span();
    try {
        span.check(configuration(), configurationEpoch);
        if (span.sequenceNumber != nextSequenceNumber()) {
            throw QUICAudioTimelineError(Code::unexpectedSequence);
        }
        if (span.samplePosition != nextSamplePosition()) {
            throw QUICAudioTimelineError(Code::unexpectedSamplePosition);
        }
    } catch (const QUICAudioTimelineError&) {
        // Only timeline errors close the receiver before being rethrown.
        close();
        throw;
    }
    // The expected values move on only after every check has passed.
    advancePast(span);
}

}  // namespace olvista
