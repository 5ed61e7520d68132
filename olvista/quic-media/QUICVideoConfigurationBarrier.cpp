/*
 * Drives one video surface's configuration cycle for a sender or receiver subclass. A proposal or
 * received announcement moves the barrier to pending under a new epoch, and complete() makes that
 * epoch active. acceptsFrame() passes frames only for the active epoch. The display surface counts
 * epochs locally, while other surfaces hold a lease in a shared registry that issues and checks
 * epochs. Every call carries a generation, so calls from a replaced session are refused. Failures
 * clear both configurations and release the lease.
 */
#include "olvista/quic-media/QUICVideoConfigurationBarrier.hpp"

namespace olvista {

namespace {
// Kept one below the maximum, so lastConfigurationEpoch_ + 1 can never wrap.
constexpr std::uint64_t lastUsableEpoch = 0xFFFF'FFFF'FFFF'FFFEull;
}

QUICVideoConfigurationBarrier::QUICVideoConfigurationBarrier(
    std::uint64_t generation, std::uint32_t surfaceIdentifier,
    std::shared_ptr<QUICVideoSurfaceEpochRegistry> registry, Codec selectedCodec)
    : generation_(generation), surfaceIdentifier_(surfaceIdentifier), selectedCodec_(selectedCodec) {
    // Generation 0 is refused, so a real generation is never zero.
    if (generation == 0) {
        throw QUICVideoConfigurationBarrierError(Code::invalidGeneration);
    }
    // The display never uses HEVC with alpha; a pulled window always does.
    if ((surfaceIdentifier != 0) != (selectedCodec == Codec::hevcWithAlpha)) {
        throw QUICVideoConfigurationBarrierError(Code::selectedCodecMismatch);
    }
    // Exactly the non-display surfaces need a registry. The display (0) must come without one.
    if ((registry == nullptr) != (surfaceIdentifier == 0)) {
        throw QUICVideoConfigurationBarrierError(Code::surfaceRegistryRequired);
    }
    if (registry != nullptr) {
        if (registry->generation() != generation) {
            throw QUICVideoConfigurationBarrierError(Code::staleGeneration);
        }
        // A lease is taken only after the registry's generation matches this barrier's generation.
        surfaceLease_ = registry->acquireLease(surfaceIdentifier);
    }
}

void QUICVideoConfigurationBarrier::checkStale(std::uint64_t generation) const {
    // Refuses calls from another generation, or after the registry has made this lease no longer
    // current.
    if (generation != generation_ || (surfaceLease_ && !surfaceLease_->isCurrent())) {
        throw QUICVideoConfigurationBarrierError(Code::staleGeneration);
    }
}

void QUICVideoConfigurationBarrier::markFailed() {
    // Cancellation takes precedence: a cancelled barrier never becomes failed, and its lease is
    // released permanently.
    const bool wasCancelled = phase_ == Phase::cancelled;
    if (!wasCancelled) {
        phase_ = Phase::failed;
    }
    if (surfaceLease_) {
        // A failed surface stays owned but inactive; a cancelled one is given up for good.
        surfaceLease_->registry()->releaseLease(*surfaceLease_, wasCancelled);
    }
    activeConfiguration_.reset();
    pendingConfiguration_.reset();
}

void QUICVideoConfigurationBarrier::fail(Code code) {
    markFailed();
    throw QUICVideoConfigurationBarrierError(code);
}

QUICVideoConfiguration QUICVideoConfigurationBarrier::propose(
    const control_message::StreamConfig& configuration, std::uint64_t generation) {
    checkStale(generation);
    // A second proposal while one awaits completion is refused without failing the barrier. Only
    // failed or cancelled states refuse outright.
    if (phase_ == Phase::pending) {
        throw QUICVideoConfigurationBarrierError(Code::configurationPending);
    }
    if (phase_ == Phase::failed || phase_ == Phase::cancelled) {
        throw QUICVideoConfigurationBarrierError(Code::unexpectedMessage);
    }
    if (configuration.codec != selectedCodec_) {
        throw QUICVideoConfigurationBarrierError(Code::selectedCodecMismatch);
    }
    control_message::validateStreamConfiguration(configuration, surfaceIdentifier_ != 0);
    std::uint64_t epoch = 0;
    // The display takes epochs 1, 2, 3 and so on from its own counter.
    if (!surfaceLease_) {
        if (lastConfigurationEpoch_ >= lastUsableEpoch) {
            fail(Code::epochExhausted);
        }
        epoch = lastConfigurationEpoch_ + 1;
    } else {
        // Registry refusals fail the barrier, releasing the lease, then rethrow the same error.
        try {
            epoch = surfaceLease_->registry()->reserveNextEpoch(*surfaceLease_);
        } catch (const QUICVideoConfigurationBarrierError&) {
            markFailed();
            throw;
        }
    }
    QUICVideoConfiguration announced(surfaceIdentifier_, epoch, configuration);
    // The announced configuration replaces any active one, so no frames are accepted until
    // completion.
    pendingConfiguration_ = announced;
    activeConfiguration_.reset();
    if (!surfaceLease_) {
        lastConfigurationEpoch_ = epoch;
    }
    phase_ = Phase::pending;
    return announced;
}

void QUICVideoConfigurationBarrier::receive(const QUICVideoConfiguration& configuration,
                                            std::uint64_t generation) {
    checkStale(generation);
    if (configuration.surfaceIdentifier() != surfaceIdentifier_) {
        throw QUICVideoConfigurationBarrierError(Code::wrongSurface);
    }
    // Unlike propose, an out-of-order announcement fails the barrier rather than only throwing.
    if (phase_ != Phase::idle && phase_ != Phase::ready) {
        fail(Code::unexpectedMessage);
    }
    if (configuration.configuration().codec != selectedCodec_) {
        fail(Code::selectedCodecMismatch);
    }
    try {
        control_message::validateStreamConfiguration(configuration.configuration(), surfaceIdentifier_ != 0);
    } catch (...) {
        markFailed();
        throw;
    }
    const std::uint64_t epoch = configuration.epoch();
    if (!surfaceLease_) {
        if (lastConfigurationEpoch_ >= lastUsableEpoch) {
            fail(Code::epochExhausted);
        }
        // The display must receive exactly the next epoch: after epoch 4, only 5 is taken.
        if (epoch != lastConfigurationEpoch_ + 1) {
            fail(Code::unexpectedEpoch);
        }
    } else {
        try {
            // A surface with a lease lets the registry judge and record the announced epoch.
            surfaceLease_->registry()->adoptEpoch(epoch, *surfaceLease_);
        } catch (const QUICVideoConfigurationBarrierError&) {
            markFailed();
            throw;
        }
    }
    pendingConfiguration_ = configuration;
    activeConfiguration_.reset();
    if (!surfaceLease_) {
        lastConfigurationEpoch_ = epoch;
    }
    phase_ = Phase::pending;
}

void QUICVideoConfigurationBarrier::complete(std::uint64_t epoch, std::uint32_t surfaceIdentifier,
                                             std::uint64_t generation) {
    checkStale(generation);
    if (surfaceIdentifier != surfaceIdentifier_) {
        throw QUICVideoConfigurationBarrierError(Code::wrongSurface);
    }
    // An epoch the lease rejects throws without failing the barrier, while a mismatch with the
    // pending epoch fails it.
    if (surfaceLease_ && !surfaceLease_->accepts(epoch)) {
        throw QUICVideoConfigurationBarrierError(Code::unexpectedEpoch);
    }
    if (phase_ != Phase::pending || !pendingConfiguration_) {
        fail(Code::unexpectedMessage);
    }
    if (epoch != pendingConfiguration_->epoch()) {
        fail(Code::unexpectedEpoch);
    }
    // The pending configuration becomes active, and frames for its epoch are then accepted.
    activeConfiguration_ = std::move(pendingConfiguration_);
    pendingConfiguration_.reset();
    phase_ = Phase::ready;
}

bool QUICVideoConfigurationBarrier::acceptsFrame(std::uint64_t configurationEpoch,
                                                 std::uint32_t surfaceIdentifier,
                                                 std::uint64_t generation) const {
    if (surfaceIdentifier != surfaceIdentifier_ || generation != generation_) {
        return false;
    }
    if (surfaceLease_ && !surfaceLease_->accepts(configurationEpoch)) {
        return false;
    }
    // Epoch 0 is never accepted, and frames are refused while pending, failed or cancelled.
    return phase_ == Phase::ready && configurationEpoch != 0 && activeConfiguration_ &&
           activeConfiguration_->epoch() == configurationEpoch;
}

// Allowed from any phase of the current generation. The lease is released permanently and both
// configurations are cleared.
void QUICVideoConfigurationBarrier::cancel(std::uint64_t generation) {
    checkStale(generation);
    phase_ = Phase::cancelled;
    if (surfaceLease_) {
        surfaceLease_->registry()->releaseLease(*surfaceLease_, true);
    }
    activeConfiguration_.reset();
    pendingConfiguration_.reset();
}

}  // namespace olvista
