#pragma once

#include <cstdint>

#include "olvista/quic-media/QUICAudioConfiguration.hpp"
#include "olvista/quic-media/QUICAudioPacket.hpp"

namespace olvista {

// One epoch's timeline, as its sender hands it out and its receiver checks it: packet numbers and
// sample positions run from 0, consecutive and gapless, until a rule failure or a cancel closes it.
class QUICAudioTimeline {
public:
    // Throws `invalidGeneration` for generation 0.
    QUICAudioTimeline(const QUICAudioConfiguration& configuration, std::uint64_t generation);

    // Throws `staleGeneration` for another generation; otherwise closes.
    void cancel(std::uint64_t generation);

    std::uint64_t generation() const noexcept { return generation_; }
    const QUICAudioConfiguration& configuration() const noexcept { return configuration_; }
    std::uint64_t nextSequenceNumber() const noexcept { return nextSequenceNumber_; }
    std::uint64_t nextSamplePosition() const noexcept { return nextSamplePosition_; }
    bool isClosed() const noexcept { return isClosed_; }

protected:
    // Throws `staleGeneration` for another generation and `unexpectedState` once closed.
    void checkOpen(std::uint64_t generation) const;
    // The next packet follows `span`.
    void advancePast(const QUICAudioTimelineSpan& span) noexcept;
    void close() noexcept { isClosed_ = true; }

private:
    std::uint64_t generation_;
    QUICAudioConfiguration configuration_;
    std::uint64_t nextSequenceNumber_ = 0;
    std::uint64_t nextSamplePosition_ = 0;
    bool isClosed_ = false;
};

}  // namespace olvista
