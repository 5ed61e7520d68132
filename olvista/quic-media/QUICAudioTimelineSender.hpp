#pragma once

#include <cstdint>

#include "olvista/quic-media/QUICAudioConfiguration.hpp"
#include "olvista/quic-media/QUICAudioPacket.hpp"

namespace olvista {

// Hands out packet numbers and sample positions: consecutive, gapless, from 0 in each epoch.
class QUICAudioTimelineSender {
public:
    // Throws `invalidGeneration` for generation 0.
    QUICAudioTimelineSender(const QUICAudioConfiguration& configuration, std::uint64_t generation);

    // The next span of `sampleCount` frames; a rule failure closes the sender.
    QUICAudioTimelineSpan makeSpan(std::uint32_t sampleCount, bool isSilence, std::uint64_t generation);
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
