#pragma once

#include "olvista/quic-media/QUICAudioTimeline.hpp"

namespace olvista {

// Checks that packets arrive consecutive and gapless on the timeline of their epoch.
class QUICAudioTimelineReceiver : public QUICAudioTimeline {
public:
    using QUICAudioTimeline::QUICAudioTimeline;

    // Checks the next packet's place on the timeline; any failure closes the receiver.
    void receive(const QUICAudioPacket& packet, std::uint64_t configurationEpoch, std::uint64_t generation);
};

}  // namespace olvista
