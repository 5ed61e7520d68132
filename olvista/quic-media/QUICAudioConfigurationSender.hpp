#pragma once

#include <cstdint>
#include <optional>

#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-media/QUICAudioConfiguration.hpp"
#include "olvista/quic-media/QUICAudioConfigurationBarrierError.hpp"

namespace olvista {

// The audio sender's half of the configuration barrier: frames of an epoch flow only after the
// receiver acknowledged that epoch's configuration.
class QUICAudioConfigurationSender {
public:
    enum class State { idle, awaitingAcknowledgment, ready, failed, cancelled };

    // Throws `QUICAudioConfigurationBarrierError::Code::invalidGeneration` for generation 0.
    QUICAudioConfigurationSender(std::uint64_t generation, SystemAudioCodec selectedCodec);

    // Returns the configuration to announce; its epoch is the next unused one.
    QUICAudioConfiguration propose(std::uint32_t sampleRate, std::uint8_t channelCount,
                                   std::uint64_t originPresentationTimestamp, std::uint64_t generation);
    void receiveAcknowledgment(std::uint64_t epoch, std::uint64_t generation);
    bool acceptsFrame(std::uint64_t configurationEpoch, std::uint64_t generation) const noexcept;
    void cancel(std::uint64_t generation);

    std::uint64_t generation() const noexcept { return generation_; }
    SystemAudioCodec selectedCodec() const noexcept { return selectedCodec_; }
    State state() const noexcept { return state_; }
    const std::optional<QUICAudioConfiguration>& activeConfiguration() const noexcept {
        return activeConfiguration_;
    }
    const std::optional<QUICAudioConfiguration>& pendingConfiguration() const noexcept {
        return pendingConfiguration_;
    }

private:
    void checkGeneration(std::uint64_t generation) const;
    [[noreturn]] void fail(QUICAudioConfigurationBarrierError::Code code);

    std::uint64_t generation_;
    SystemAudioCodec selectedCodec_;
    State state_ = State::idle;
    std::optional<QUICAudioConfiguration> activeConfiguration_;
    std::optional<QUICAudioConfiguration> pendingConfiguration_;
    std::uint64_t lastConfigurationEpoch_ = 0;
};

}  // namespace olvista
