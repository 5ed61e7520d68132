#pragma once

#include <cstdint>
#include <optional>

#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-media/QUICAudioConfiguration.hpp"
#include "olvista/quic-media/QUICAudioConfigurationBarrierError.hpp"

namespace olvista {

// The audio receiver's half of the configuration barrier: it takes each announced configuration,
// applies it, and acknowledges the epoch only once the application completed.
class QUICAudioConfigurationReceiver {
public:
    enum class State { idle, applying, ready, failed, cancelled };

    // Throws `QUICAudioConfigurationBarrierError::Code::invalidGeneration` for generation 0.
    QUICAudioConfigurationReceiver(std::uint64_t generation, SystemAudioCodec selectedCodec);

    void receive(const QUICAudioConfiguration& configuration, std::uint64_t generation);
    // Returns the epoch to acknowledge.
    std::uint64_t completeApplication(std::uint64_t epoch, std::uint64_t generation);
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
