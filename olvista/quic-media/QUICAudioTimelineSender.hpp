#pragma once

#include "olvista/quic-media/QUICAudioTimeline.hpp"

namespace olvista {

// Hands out packet numbers and sample positions: consecutive, gapless, from 0 in each epoch.
class QUICAudioTimelineSender : public QUICAudioTimeline {
public:
    using QUICAudioTimeline::QUICAudioTimeline;

    // The next span of `sampleCount` frames; a rule failure closes the sender.
    QUICAudioTimelineSpan makeSpan(std::uint32_t sampleCount, bool isSilence, std::uint64_t generation);
};

}  // namespace olvista
