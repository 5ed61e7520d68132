/*
 * Drives the sending side of the audio configuration cycle with its own state. propose picks the
 * next unused epoch and waits for its acknowledgment, and receiveAcknowledgment promotes that
 * configuration to active. acceptsFrame then admits frames tagged with the active epoch. Epochs
 * run 1, 2, 3 and so on across proposals, because lastConfigurationEpoch_ is never reset. Only
 * exhausting the epochs, or an unexpected or mismatched acknowledgment, fails the sender.
 */
#include "olvista/quic-media/QUICAudioConfigurationSender.hpp"

#include "olvista/quic-media/QUICAudioConfigurationBarrierError.hpp"
#include "olvista/quic-session/QUICControlError.hpp"

namespace olvista {

namespace {
using Code = QUICAudioConfigurationBarrierError::Code;
}

QUICAudioConfigurationSender::QUICAudioConfigurationSender(std::uint64_t generation,
                                                           SystemAudioCodec selectedCodec)
    : generation_(generation), selectedCodec_(selectedCodec) {
    if (generation == 0) {
        throw QUICAudioConfigurationBarrierError(Code::invalidGeneration);
    }
}

void QUICAudioConfigurationSender::checkGeneration(std::uint64_t generation) const {
    if (generation != generation_) {
        throw QUICAudioConfigurationBarrierError(Code::staleGeneration);
    }
}

void QUICAudioConfigurationSender::fail(Code code) {
    if (state_ != State::cancelled) {
        state_ = State::failed;
    }
    activeConfiguration_.reset();
    pendingConfiguration_.reset();
    throw QUICAudioConfigurationBarrierError(code);
}

QUICAudioConfiguration QUICAudioConfigurationSender::propose(std::uint32_t sampleRate,
                                                             std::uint8_t channelCount,
                                                             std::uint64_t originPresentationTimestamp,
                                                             std::uint64_t generation) {
    checkGeneration(generation);
    // Refused without any state change: a new proposal must wait for the pending acknowledgment,
    // and a failed or cancelled sender proposes nothing.
    if (state_ == State::awaitingAcknowledgment) {
        throw QUICAudioConfigurationBarrierError(Code::configurationPending);
    }
    if (state_ == State::failed || state_ == State::cancelled) {
        throw QUICAudioConfigurationBarrierError(Code::unexpectedMessage);
    }
    // Fatal, since no further epoch remains; maximumEpoch is one below the largest value, so the
    // increment below cannot overflow.
    if (lastConfigurationEpoch_ >= QUICAudioConfiguration::maximumEpoch) {
        fail(Code::epochExhausted);
    }
    // A wrong format is reported as a control error, not a barrier error, and changes no state.
    if (sampleRate != QUICAudioConfiguration::supportedSampleRate ||
        channelCount != QUICAudioConfiguration::supportedChannelCount) {
        throw QUICControlError(QUICControlError::Code::invalidAudioConfiguration);
    }
    const std::uint64_t epoch = lastConfigurationEpoch_ + 1;
    QUICAudioConfiguration configuration(epoch, SystemAudioCodec::linearPCMInt16, sampleRate, channelCount,
                                         originPresentationTimestamp);
    // The epoch counts as used from here on, and active is cleared so no frame passes until the
    // acknowledgment arrives.
    pendingConfiguration_ = configuration;
    activeConfiguration_.reset();
    lastConfigurationEpoch_ = epoch;
    state_ = State::awaitingAcknowledgment;
    return configuration;
}

void QUICAudioConfigurationSender::receiveAcknowledgment(std::uint64_t epoch, std::uint64_t generation) {
    checkGeneration(generation);
    // An acknowledgment with nothing pending, or for another epoch, fails the sender; for example,
    // an acknowledgment of epoch 1 while epoch 2 is pending gives unexpectedEpoch.
    if (state_ != State::awaitingAcknowledgment || !pendingConfiguration_) {
        fail(Code::unexpectedMessage);
    }
    if (epoch != pendingConfiguration_->epoch()) {
        fail(Code::unexpectedEpoch);
    }
    activeConfiguration_ = std::move(pendingConfiguration_);
    pendingConfiguration_.reset();
    state_ = State::ready;
}

bool QUICAudioConfigurationSender::acceptsFrame(std::uint64_t configurationEpoch,
                                                std::uint64_t generation) const noexcept {
    return generation == generation_ && state_ == State::ready && configurationEpoch != 0 &&
           activeConfiguration_ && activeConfiguration_->epoch() == configurationEpoch;
}

// Cancellation works from any state, including failed.
void QUICAudioConfigurationSender::cancel(std::uint64_t generation) {
    checkGeneration(generation);
    state_ = State::cancelled;
    activeConfiguration_.reset();
    pendingConfiguration_.reset();
}

}  // namespace olvista
