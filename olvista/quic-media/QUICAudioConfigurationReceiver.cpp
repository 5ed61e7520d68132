/*
 * Drives the receiving side of the audio configuration cycle with its own state. receive takes the
 * next consecutive epoch into applying, and completeApplication promotes it to active and returns
 * that epoch for acknowledgment. acceptsFrame then admits only frames of the active epoch while
 * ready. Every error after the generation check fails the receiver, except that a cancelled
 * receiver stays cancelled. lastConfigurationEpoch_ is never reset.
 */
#include "olvista/quic-media/QUICAudioConfigurationReceiver.hpp"

#include "olvista/quic-media/QUICAudioConfigurationBarrierError.hpp"

namespace olvista {

namespace {
using Code = QUICAudioConfigurationBarrierError::Code;
}

QUICAudioConfigurationReceiver::QUICAudioConfigurationReceiver(std::uint64_t generation,
                                                               SystemAudioCodec selectedCodec)
    : generation_(generation), selectedCodec_(selectedCodec) {
    if (generation == 0) {
        throw QUICAudioConfigurationBarrierError(Code::invalidGeneration);
    }
}

void QUICAudioConfigurationReceiver::checkGeneration(std::uint64_t generation) const {
    if (generation != generation_) {
        throw QUICAudioConfigurationBarrierError(Code::staleGeneration);
    }
}

void QUICAudioConfigurationReceiver::fail(Code code) {
    if (state_ != State::cancelled) {
        state_ = State::failed;
    }
    activeConfiguration_.reset();
    pendingConfiguration_.reset();
    throw QUICAudioConfigurationBarrierError(code);
}

void QUICAudioConfigurationReceiver::receive(const QUICAudioConfiguration& configuration,
                                             std::uint64_t generation) {
    checkGeneration(generation);
    if (state_ != State::idle && state_ != State::ready) {
        fail(Code::unexpectedMessage);
    }
    if (lastConfigurationEpoch_ >= QUICAudioConfiguration::maximumEpoch) {
        fail(Code::epochExhausted);
    }
    // Epochs are strictly consecutive, so a stale or replayed announcement can never be applied.
    if (configuration.epoch() != lastConfigurationEpoch_ + 1) {
        fail(Code::unexpectedEpoch);
    }
    // Active is cleared while applying, so frames of the previous epoch stop being accepted as
    // soon as a new one is announced.
    pendingConfiguration_ = configuration;
    activeConfiguration_.reset();
    lastConfigurationEpoch_ = configuration.epoch();
    state_ = State::applying;
}

std::uint64_t QUICAudioConfigurationReceiver::completeApplication(std::uint64_t epoch,
                                                                  std::uint64_t generation) {
    checkGeneration(generation);
    // An application completed twice, or without a prior announcement, fails the receiver.
    if (state_ != State::applying || !pendingConfiguration_) {
        fail(Code::unexpectedMessage);
    }
    if (epoch != pendingConfiguration_->epoch()) {
        fail(Code::unexpectedEpoch);
    }
    // Reset after the move, because a moved-from optional remains engaged.
    activeConfiguration_ = std::move(pendingConfiguration_);
    pendingConfiguration_.reset();
    state_ = State::ready;
    return epoch;
}

// Epoch 0 never matches, since constructed configurations reject it.
bool QUICAudioConfigurationReceiver::acceptsFrame(std::uint64_t configurationEpoch,
                                                  std::uint64_t generation) const noexcept {
    return generation == generation_ && state_ == State::ready && configurationEpoch != 0 &&
           activeConfiguration_ && activeConfiguration_->epoch() == configurationEpoch;
}

// Cancellation is unconditional for the current generation and clears both configurations.
void QUICAudioConfigurationReceiver::cancel(std::uint64_t generation) {
    checkGeneration(generation);
    state_ = State::cancelled;
    activeConfiguration_.reset();
    pendingConfiguration_.reset();
}

}  // namespace olvista
