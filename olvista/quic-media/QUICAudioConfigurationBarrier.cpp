/*
 * Runs the shared audio configuration cycle. An announcement (propose on the sending side, receive
 * on the receiving side) moves the barrier to pending and clears the active configuration.
 * complete then promotes the pending configuration to active, and acceptsFrame admits only frames
 * of the active epoch while ready. Every mutating call checks the generation first and throws
 * staleGeneration without touching state. lastConfigurationEpoch_ grows by one per announcement
 * and is never reset, not even by fail or cancel.
 */
#include "olvista/quic-media/QUICAudioConfigurationBarrier.hpp"

#include "olvista/quic-session/QUICControlError.hpp"

namespace olvista {

namespace {
using Code = QUICAudioConfigurationBarrierError::Code;
}

QUICAudioConfigurationBarrier::QUICAudioConfigurationBarrier(std::uint64_t generation,
                                                             SystemAudioCodec selectedCodec)
    : generation_(generation), selectedCodec_(selectedCodec) {
    if (generation == 0) {
        throw QUICAudioConfigurationBarrierError(Code::invalidGeneration);
    }
}

void QUICAudioConfigurationBarrier::checkGeneration(std::uint64_t generation) const {
    if (generation != generation_) {
        throw QUICAudioConfigurationBarrierError(Code::staleGeneration);
    }
}

// Failure is sticky: from failed, propose and receive refuse with unexpectedMessage, and only
// cancel changes the phase again.
void QUICAudioConfigurationBarrier::fail(Code code) {
    if (phase_ != Phase::cancelled) {
        phase_ = Phase::failed;
    }
    activeConfiguration_.reset();
    pendingConfiguration_.reset();
    throw QUICAudioConfigurationBarrierError(code);
}

// Clearing the active configuration makes acceptsFrame reject every epoch until complete confirms
// this one.
void QUICAudioConfigurationBarrier::announce(const QUICAudioConfiguration& configuration) {
    pendingConfiguration_ = configuration;
    activeConfiguration_.reset();
    lastConfigurationEpoch_ = configuration.epoch();
    phase_ = Phase::pending;
}

QUICAudioConfiguration QUICAudioConfigurationBarrier::propose(std::uint32_t sampleRate,
                                                              std::uint8_t channelCount,
                                                              std::uint64_t originPresentationTimestamp,
                                                              std::uint64_t generation) {
    checkGeneration(generation);
    // These refusals leave the barrier as it was; a new proposal is allowed from idle or ready.
    if (phase_ == Phase::pending) {
        throw QUICAudioConfigurationBarrierError(Code::configurationPending);
    }
    if (phase_ == Phase::failed || phase_ == Phase::cancelled) {
        throw QUICAudioConfigurationBarrierError(Code::unexpectedMessage);
    }
    // Unlike the other proposal errors, running out of epochs fails the barrier.
    if (lastConfigurationEpoch_ >= QUICAudioConfiguration::maximumEpoch) {
        fail(Code::epochExhausted);
    }
    if (sampleRate != QUICAudioConfiguration::supportedSampleRate ||
        channelCount != QUICAudioConfiguration::supportedChannelCount) {
        throw QUICControlError(QUICControlError::Code::invalidAudioConfiguration);
    }
    // Example: with epoch 3 last announced, this proposal carries epoch 4.
    const QUICAudioConfiguration configuration(lastConfigurationEpoch_ + 1, SystemAudioCodec::linearPCMInt16,
                                               sampleRate, channelCount, originPresentationTimestamp);
    announce(configuration);
    return configuration;
}

void QUICAudioConfigurationBarrier::receive(const QUICAudioConfiguration& configuration,
                                            std::uint64_t generation) {
    checkGeneration(generation);
    // A second announcement while one is pending, or any after failure or cancellation, fails the
    // barrier.
    if (phase_ != Phase::idle && phase_ != Phase::ready) {
        fail(Code::unexpectedMessage);
    }
    if (lastConfigurationEpoch_ >= QUICAudioConfiguration::maximumEpoch) {
        fail(Code::epochExhausted);
    }
    // Epochs are strictly consecutive, so a stale or replayed announcement can never be applied.
    if (configuration.epoch() != lastConfigurationEpoch_ + 1) {
        // Example: with epoch 3 last announced, an announcement of 3 or 5 fails here; only 4 is
        // taken.
        fail(Code::unexpectedEpoch);
    }
    announce(configuration);
}

void QUICAudioConfigurationBarrier::complete(std::uint64_t epoch, std::uint64_t generation) {
    checkGeneration(generation);
    if (phase_ != Phase::pending || !pendingConfiguration_) {
        fail(Code::unexpectedMessage);
    }
    if (epoch != pendingConfiguration_->epoch()) {
        fail(Code::unexpectedEpoch);
    }
    // A moved-from optional stays engaged, so the reset is what leaves pendingConfiguration empty.
    activeConfiguration_ = std::move(pendingConfiguration_);
    pendingConfiguration_.reset();
    phase_ = Phase::ready;
}

bool QUICAudioConfigurationBarrier::acceptsFrame(std::uint64_t configurationEpoch,
                                                 std::uint64_t generation) const noexcept {
    return generation == generation_ && phase_ == Phase::ready && configurationEpoch != 0 &&
           activeConfiguration_ && activeConfiguration_->epoch() == configurationEpoch;
}

// Allowed from every phase, including failed; only a stale generation is refused.
void QUICAudioConfigurationBarrier::cancel(std::uint64_t generation) {
    checkGeneration(generation);
    phase_ = Phase::cancelled;
    activeConfiguration_.reset();
    pendingConfiguration_.reset();
}

}  // namespace olvista
