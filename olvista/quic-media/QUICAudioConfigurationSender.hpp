#pragma once

#include "olvista/quic-media/QUICAudioConfigurationBarrier.hpp"

namespace olvista {

// The audio sender's half of the configuration barrier: frames of an epoch flow only after the
// receiver acknowledged that epoch's configuration.
class QUICAudioConfigurationSender : public QUICAudioConfigurationBarrier {
public:
    enum class State { idle, awaitingAcknowledgment, ready, failed, cancelled };

    using QUICAudioConfigurationBarrier::QUICAudioConfigurationBarrier;

    // Returns the configuration to announce; its epoch is the next unused one.
    using QUICAudioConfigurationBarrier::propose;
    void receiveAcknowledgment(std::uint64_t epoch, std::uint64_t generation) { complete(epoch, generation); }

    State state() const noexcept { return static_cast<State>(phase()); }
};

}  // namespace olvista
