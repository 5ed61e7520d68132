#pragma once

#include <cstdint>

#include "olvista/quic-media/QUICAudioConfiguration.hpp"
#include "olvista/quic-media/QUICAudioPacket.hpp"

namespace olvista {

// Checks that packets arrive consecutive and gapless on the timeline of their epoch.
class QUICAudioTimelineReceiver {
public:
    // Throws `invalidGeneration` for generation 0.
    QUICAudioTimelineReceiver(const QUICAudioConfiguration& configuration, std::uint64_t generation);

    // Checks the next packet's place on the timeline; any failure closes the receiver.
    void receive(const QUICAudioPacket& packet, std::uint64_t configurationEpoch, std::uint64_t generation);
    // Throws `staleGeneration` for another generation; otherwise closes.
    void cancel(std::uint64_t generation);

    std::uint64_t generation() const noexcept { return generation_; }
    const QUICAudioConfiguration& configuration() const noexcept { return configuration_; }
    std::uint64_t nextSequenceNumber() const noexcept { return nextSequenceNumber_; }
    std::uint64_t nextSamplePosition() const noexcept { return nextSamplePosition_; }
    bool isClosed() const noexcept { return isClosed_; }

private:
    void checkOpen(std::uint64_t generation) const;

    std::uint64_t generation_;
    QUICAudioConfiguration configuration_;
    std::uint64_t nextSequenceNumber_ = 0;
    std::uint64_t nextSamplePosition_ = 0;
    bool isClosed_ = false;
};

}  // namespace olvista
