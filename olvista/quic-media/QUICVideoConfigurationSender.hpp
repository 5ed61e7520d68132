#pragma once

#include "olvista/quic-media/QUICVideoConfigurationBarrier.hpp"

namespace olvista {

// The video sender's barrier for one surface: frames of an epoch flow only once the receiver acknowledged
// that epoch's configuration. The display (surface 0) counts its own epochs; pulled windows take theirs from
// the session's registry, which must be given for them and only for them.
class QUICVideoConfigurationSender : public QUICVideoConfigurationBarrier {
public:
    enum class State { idle, awaitingAcknowledgment, ready, failed, cancelled };

    using QUICVideoConfigurationBarrier::QUICVideoConfigurationBarrier;

    // The configuration to announce, under the next epoch of the surface.
    using QUICVideoConfigurationBarrier::propose;
    void receiveAcknowledgment(std::uint64_t epoch, std::uint32_t surfaceIdentifier,
                               std::uint64_t generation) {
        complete(epoch, surfaceIdentifier, generation);
    }

    State state() const noexcept { return static_cast<State>(phase()); }
};

}  // namespace olvista
