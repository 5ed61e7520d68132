#include "olvista/quic-media/QUICAudioTimelineSender.hpp"

namespace olvista {

namespace {
using Code = QUICAudioTimelineError::Code;
}

QUICAudioTimelineSender::QUICAudioTimelineSender(const QUICAudioConfiguration& configuration,
                                                 std::uint64_t generation)
    : generation_(generation), configuration_(configuration) {
    if (generation == 0) {
        throw QUICAudioTimelineError(Code::invalidGeneration);
    }
}

void QUICAudioTimelineSender::checkOpen(std::uint64_t generation) const {
    if (generation != generation_) {
        throw QUICAudioTimelineError(Code::staleGeneration);
    }
    if (isClosed_) {
        throw QUICAudioTimelineError(Code::unexpectedState);
    }
}

QUICAudioTimelineSpan QUICAudioTimelineSender::makeSpan(std::uint32_t sampleCount, bool isSilence,
                                                        std::uint64_t generation) {
    checkOpen(generation);
    QUICAudioTimelineSpan span;
    try {
        span = QUICAudioTimelineSpan::make(configuration_, nextSequenceNumber_, nextSamplePosition_,
                                           sampleCount, isSilence);
    } catch (const QUICAudioTimelineError&) {
        isClosed_ = true;
        throw;
    }
    nextSequenceNumber_ += 1;
    nextSamplePosition_ += sampleCount;
    return span;
}

void QUICAudioTimelineSender::cancel(std::uint64_t generation) {
    if (generation != generation_) {
        throw QUICAudioTimelineError(Code::staleGeneration);
    }
    isClosed_ = true;
}

}  // namespace olvista
