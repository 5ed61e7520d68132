#include "olvista/quic-media/QUICAudioTimelineReceiver.hpp"

namespace olvista {

namespace {
using Code = QUICAudioTimelineError::Code;
}

QUICAudioTimelineReceiver::QUICAudioTimelineReceiver(const QUICAudioConfiguration& configuration,
                                                     std::uint64_t generation)
    : generation_(generation), configuration_(configuration) {
    if (generation == 0) {
        throw QUICAudioTimelineError(Code::invalidGeneration);
    }
}

void QUICAudioTimelineReceiver::checkOpen(std::uint64_t generation) const {
    if (generation != generation_) {
        throw QUICAudioTimelineError(Code::staleGeneration);
    }
    if (isClosed_) {
        throw QUICAudioTimelineError(Code::unexpectedState);
    }
}

void QUICAudioTimelineReceiver::receive(const QUICAudioPacket& packet, std::uint64_t configurationEpoch,
                                        std::uint64_t generation) {
    checkOpen(generation);
    const auto& span = packet.span();
    try {
        span.check(configuration_, configurationEpoch);
        if (span.sequenceNumber != nextSequenceNumber_) {
            throw QUICAudioTimelineError(Code::unexpectedSequence);
        }
        if (span.samplePosition != nextSamplePosition_) {
            throw QUICAudioTimelineError(Code::unexpectedSamplePosition);
        }
    } catch (const QUICAudioTimelineError&) {
        isClosed_ = true;
        throw;
    }
    nextSequenceNumber_ = span.sequenceNumber + 1;
    nextSamplePosition_ = span.samplePosition + span.sampleCount;
}

void QUICAudioTimelineReceiver::cancel(std::uint64_t generation) {
    if (generation != generation_) {
        throw QUICAudioTimelineError(Code::staleGeneration);
    }
    isClosed_ = true;
}

}  // namespace olvista
