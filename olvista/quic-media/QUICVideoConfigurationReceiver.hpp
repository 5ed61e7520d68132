#pragma once

#include "olvista/quic-media/QUICVideoConfigurationBarrier.hpp"

namespace olvista {

// The video receiver's barrier for one surface: it applies each announced configuration and acknowledges its
// epoch once applied. The display (surface 0) counts its own epochs; pulled windows take theirs from the
// session's registry, which must be given for them and only for them.
class QUICVideoConfigurationReceiver {
public:
    enum class State { idle, applying, ready, failed, cancelled };

    QUICVideoConfigurationReceiver(std::uint64_t generation, std::uint32_t surfaceIdentifier,
                                   std::shared_ptr<QUICVideoSurfaceEpochRegistry> surfaceEpochRegistry,
                                   control_message::StreamConfig::Codec selectedCodec)
        : barrier_(generation, surfaceIdentifier, std::move(surfaceEpochRegistry), selectedCodec) {}

    void receive(const QUICVideoConfiguration& configuration, std::uint64_t generation) {
        barrier_.receive(configuration, generation);
    }
    // Returns the epoch to acknowledge.
    std::uint64_t completeApplication(std::uint64_t epoch, std::uint32_t surfaceIdentifier,
                                      std::uint64_t generation) {
        barrier_.complete(epoch, surfaceIdentifier, generation);
        return epoch;
    }
    bool acceptsFrame(std::uint64_t configurationEpoch, std::uint32_t surfaceIdentifier,
                      std::uint64_t generation) const {
        return barrier_.acceptsFrame(configurationEpoch, surfaceIdentifier, generation);
    }
    void cancel(std::uint64_t generation) { barrier_.cancel(generation); }

    std::uint64_t generation() const noexcept { return barrier_.generation(); }
    std::uint32_t surfaceIdentifier() const noexcept { return barrier_.surfaceIdentifier(); }
    control_message::StreamConfig::Codec selectedCodec() const noexcept { return barrier_.selectedCodec(); }
    State state() const noexcept { return static_cast<State>(barrier_.phase()); }
    const std::optional<QUICVideoConfiguration>& activeConfiguration() const noexcept {
        return barrier_.activeConfiguration();
    }
    const std::optional<QUICVideoConfiguration>& pendingConfiguration() const noexcept {
        return barrier_.pendingConfiguration();
    }
    const std::optional<QUICVideoSurfaceLease>& surfaceLease() const noexcept {
        return barrier_.surfaceLease();
    }

private:
    QUICVideoConfigurationBarrier barrier_;
};

}  // namespace olvista
