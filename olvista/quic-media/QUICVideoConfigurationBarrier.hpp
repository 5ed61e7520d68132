#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-media/QUICVideoConfigurationBarrierError.hpp"
#include "olvista/quic-media/QUICVideoSurfaceEpochRegistry.hpp"
#include "olvista/quic-session/QUICVideoConfiguration.hpp"

namespace olvista {

// What the sending and the receiving barrier of one video surface share: the surface, its codec,
// its claim in the session's registry (pulled windows only), and the announce/complete cycle. Each
// half names the pending phase its own way (awaiting the acknowledgment, or applying) and shows only
// its own side of the cycle.
class QUICVideoConfigurationBarrier {
public:
    using Codec = control_message::StreamConfig::Codec;
    using Code = QUICVideoConfigurationBarrierError::Code;
    enum class Phase { idle, pending, ready, failed, cancelled };

    QUICVideoConfigurationBarrier(std::uint64_t generation, std::uint32_t surfaceIdentifier,
                                  std::shared_ptr<QUICVideoSurfaceEpochRegistry> registry,
                                  Codec selectedCodec);

    bool acceptsFrame(std::uint64_t configurationEpoch, std::uint32_t surfaceIdentifier,
                      std::uint64_t generation) const;
    void cancel(std::uint64_t generation);

    std::uint64_t generation() const noexcept { return generation_; }
    std::uint32_t surfaceIdentifier() const noexcept { return surfaceIdentifier_; }
    Codec selectedCodec() const noexcept { return selectedCodec_; }
    const std::optional<QUICVideoConfiguration>& activeConfiguration() const noexcept {
        return activeConfiguration_;
    }
    const std::optional<QUICVideoConfiguration>& pendingConfiguration() const noexcept {
        return pendingConfiguration_;
    }
    const std::optional<QUICVideoSurfaceLease>& surfaceLease() const noexcept { return surfaceLease_; }

protected:
    // The sender's proposal, under the next epoch of the surface.
    QUICVideoConfiguration propose(const control_message::StreamConfig& configuration,
                                   std::uint64_t generation);
    // The receiver's reception of an announced configuration.
    void receive(const QUICVideoConfiguration& configuration, std::uint64_t generation);
    // Acknowledgment (sender) or completed application (receiver) of the pending epoch.
    void complete(std::uint64_t epoch, std::uint32_t surfaceIdentifier, std::uint64_t generation);
    Phase phase() const noexcept { return phase_; }

private:
    void checkStale(std::uint64_t generation) const;
    // Failing: the state becomes failed (a cancelled barrier stays cancelled) and the surface is
    // released in the registry; the caller then throws.
    void markFailed();
    [[noreturn]] void fail(Code code);

    std::uint64_t generation_;
    std::uint32_t surfaceIdentifier_;
    Codec selectedCodec_;
    Phase phase_ = Phase::idle;
    std::optional<QUICVideoConfiguration> activeConfiguration_;
    std::optional<QUICVideoConfiguration> pendingConfiguration_;
    std::optional<QUICVideoSurfaceLease> surfaceLease_;
    std::uint64_t lastConfigurationEpoch_ = 0;
};

}  // namespace olvista
