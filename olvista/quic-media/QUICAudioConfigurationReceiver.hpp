#pragma once

#include "olvista/quic-media/QUICAudioConfigurationBarrier.hpp"

namespace olvista {

// The audio receiver's half of the configuration barrier: it takes each announced configuration,
// applies it, and acknowledges the epoch only once the application completed.
class QUICAudioConfigurationReceiver : public QUICAudioConfigurationBarrier {
public:
    enum class State { idle, applying, ready, failed, cancelled };

    using QUICAudioConfigurationBarrier::QUICAudioConfigurationBarrier;

    using QUICAudioConfigurationBarrier::receive;
    // Returns the epoch to acknowledge.
    std::uint64_t completeApplication(std::uint64_t epoch, std::uint64_t generation) {
        complete(epoch, generation);
        return epoch;
    }

    State state() const noexcept { return static_cast<State>(phase()); }
};

}  // namespace olvista
