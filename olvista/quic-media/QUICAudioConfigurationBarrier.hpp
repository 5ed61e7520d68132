#pragma once

#include <cstdint>
#include <optional>

#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-media/QUICAudioConfiguration.hpp"
#include "olvista/quic-media/QUICAudioConfigurationBarrierError.hpp"

namespace olvista {

// What the sending and the receiving half of the audio configuration barrier share: the codec, the
// consecutive epochs, and the announce/complete cycle. Each half names the pending phase its own
// way (awaiting the acknowledgment, or applying) and shows only its own side of the cycle.
// It stays apart from the video barrier, whose cycle reads alike: audio has one surface and no
// registry lease, consecutive epochs up to its own maximum, and its own error domain.
class QUICAudioConfigurationBarrier {
public:
    enum class Phase { idle, pending, ready, failed, cancelled };

    // Throws `QUICAudioConfigurationBarrierError::Code::invalidGeneration` for generation 0.
    QUICAudioConfigurationBarrier(std::uint64_t generation, SystemAudioCodec selectedCodec);

    bool acceptsFrame(std::uint64_t configurationEpoch, std::uint64_t generation) const noexcept;
    void cancel(std::uint64_t generation);

    std::uint64_t generation() const noexcept { return generation_; }
    SystemAudioCodec selectedCodec() const noexcept { return selectedCodec_; }
    const std::optional<QUICAudioConfiguration>& activeConfiguration() const noexcept {
        return activeConfiguration_;
    }
    const std::optional<QUICAudioConfiguration>& pendingConfiguration() const noexcept {
        return pendingConfiguration_;
    }

protected:
    // The sender's proposal; its epoch is the next unused one.
    QUICAudioConfiguration propose(std::uint32_t sampleRate, std::uint8_t channelCount,
                                   std::uint64_t originPresentationTimestamp, std::uint64_t generation);
    // The receiver's reception of an announced configuration.
    void receive(const QUICAudioConfiguration& configuration, std::uint64_t generation);
    // Acknowledgment (sender) or completed application (receiver) of the pending epoch.
    void complete(std::uint64_t epoch, std::uint64_t generation);
    Phase phase() const noexcept { return phase_; }

private:
    void checkGeneration(std::uint64_t generation) const;
    // The barrier fails (a cancelled one stays cancelled) and forgets its configurations.
    [[noreturn]] void fail(QUICAudioConfigurationBarrierError::Code code);
    // The pending configuration of the next epoch.
    void announce(const QUICAudioConfiguration& configuration);

    std::uint64_t generation_;
    SystemAudioCodec selectedCodec_;
    Phase phase_ = Phase::idle;
    std::optional<QUICAudioConfiguration> activeConfiguration_;
    std::optional<QUICAudioConfiguration> pendingConfiguration_;
    std::uint64_t lastConfigurationEpoch_ = 0;
};

}  // namespace olvista
