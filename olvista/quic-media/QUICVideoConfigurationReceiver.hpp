#pragma once

#include "olvista/quic-media/QUICVideoConfigurationBarrier.hpp"

namespace olvista {

// The video receiver's barrier for one surface: it applies each announced configuration and acknowledges its
// epoch once applied. The display (surface 0) counts its own epochs; pulled windows take theirs from the
// session's registry, which must be given for them and only for them.
class QUICVideoConfigurationReceiver : public QUICVideoConfigurationBarrier {
public:
    enum class State { idle, applying, ready, failed, cancelled };

    using QUICVideoConfigurationBarrier::QUICVideoConfigurationBarrier;

    using QUICVideoConfigurationBarrier::receive;
    // Returns the epoch to acknowledge.
    std::uint64_t completeApplication(std::uint64_t epoch, std::uint32_t surfaceIdentifier,
                                      std::uint64_t generation) {
        complete(epoch, surfaceIdentifier, generation);
        return epoch;
    }

    State state() const noexcept { return static_cast<State>(phase()); }
};

}  // namespace olvista
