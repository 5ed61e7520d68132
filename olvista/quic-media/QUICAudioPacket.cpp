/*
 * Maps audio sample positions to presentation timestamps and validates timeline spans and audio
 * packets against a configuration. audioPresentationTime does the conversion with overflow-checked
 * arithmetic. checkRules applies the shared span limits; make builds a span after passing them,
 * and check re-validates an existing span for an epoch. The packet constructor and audioFrame rely
 * on these checks before producing a payload. Each failure throws QUICAudioTimelineError with a
 * code naming the broken rule.
 */
#include "olvista/quic-media/QUICAudioPacket.hpp"

#include <limits>

namespace olvista {

namespace {
using Code = QUICAudioTimelineError::Code;
constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000;
// PCM bytes per sample frame, so a 960-sample packet must carry exactly 3,840 bytes.
constexpr std::uint64_t bytesPerSampleFrame = 4;
}  // namespace

// Splits the position into whole seconds and a remainder so the multiplication by 10^9 stays
// small. At rate 48,000, position 72,000 gives origin + 1,000,000,000 + 24,000·10^9/48,000 =
// origin + 1,500,000,000. Any overflow yields nullopt.
std::optional<std::uint64_t> audioPresentationTime(const QUICAudioConfiguration& configuration,
                                                   std::uint64_t samplePosition) {
    const std::uint64_t rate = configuration.sampleRate();
    std::uint64_t seconds = 0;
    std::uint64_t time = 0;
    if (__builtin_mul_overflow(samplePosition / rate, nanosecondsPerSecond, &seconds) ||
        __builtin_add_overflow(configuration.originPresentationTimestamp(), seconds, &time) ||
        __builtin_add_overflow(time, samplePosition % rate * nanosecondsPerSecond / rate, &time)) {
        return std::nullopt;
    }
    return time;
}

// The checks run in order: the sequence number is not the maximum, the sample count is within
// 1..maximumSampleCount, the end position fits in 64 bits, and both the start and the end map to a
// timestamp. The first failure throws.
void QUICAudioTimelineSpan::checkRules(const QUICAudioConfiguration& configuration,
                                       std::uint64_t sequenceNumber, std::uint64_t samplePosition,
                                       std::uint64_t sampleCount) {
    if (sequenceNumber == std::numeric_limits<std::uint64_t>::max()) {
        throw QUICAudioTimelineError(Code::invalidSequence);
    }
    if (sampleCount < 1 || sampleCount > maximumSampleCount) {
        throw QUICAudioTimelineError(Code::invalidSampleCount);
    }
    std::uint64_t end = 0;
    if (__builtin_add_overflow(samplePosition, sampleCount, &end)) {
        throw QUICAudioTimelineError(Code::samplePositionOverflow);
    }
    if (!audioPresentationTime(configuration, samplePosition) || !audioPresentationTime(configuration, end)) {
        throw QUICAudioTimelineError(Code::timestampOverflow);
    }
}

QUICAudioTimelineSpan QUICAudioTimelineSpan::make(const QUICAudioConfiguration& configuration,
                                                  std::uint64_t sequenceNumber, std::uint64_t samplePosition,
                                                  std::uint32_t sampleCount, bool isSilence) {
    checkRules(configuration, sequenceNumber, samplePosition, sampleCount);
    // The dereference cannot be empty here because checkRules has already proven that the start
    // position converts.
    return {.configurationEpoch = configuration.epoch(),
            .sequenceNumber = sequenceNumber,
            .samplePosition = samplePosition,
            .sampleCount = sampleCount,
            .presentationTimestamp = *audioPresentationTime(configuration, samplePosition),
            .isSilence = isSilence};
}

void QUICAudioTimelineSpan::check(const QUICAudioConfiguration& configuration, std::uint64_t epoch) const {
    // Both the requested epoch and the epoch stored in the span must equal the configuration's.
    if (epoch != configuration.epoch() || configurationEpoch != epoch) {
        throw QUICAudioTimelineError(Code::wrongConfiguration);
    }
    checkRules(configuration, sequenceNumber, samplePosition, sampleCount);
    // The timestamp is recomputed, so a span built under a different origin or rate is rejected
    // even when its epoch matches.
    if (presentationTimestamp != *audioPresentationTime(configuration, samplePosition)) {
        throw QUICAudioTimelineError(Code::wrongConfiguration);
    }
}

QUICAudioPacket::QUICAudioPacket(QUICAudioTimelineSpan span, std::vector<std::uint8_t> encodedData)
    : span_(span), encodedData_(std::move(encodedData)) {
    // A silent span must carry zero bytes. Any other span must carry exactly four bytes per
    // sample, within maximumEncodedByteCount.
    const std::uint64_t expected =
        span_.isSilence ? 0 : std::uint64_t{span_.sampleCount} * bytesPerSampleFrame;
    if (encodedData_.size() != expected || encodedData_.size() > maximumEncodedByteCount) {
        throw QUICAudioTimelineError(Code::invalidPacket);
    }
}

std::optional<AudioFramePayload> QUICAudioPacket::audioFrame(
    const QUICAudioConfiguration& configuration) const {
    // Throws before anything else if the span does not fit this configuration. A silent span then
    // yields nullopt instead of a payload.
    span_.check(configuration, configuration.epoch());
    if (span_.isSilence) {
        return std::nullopt;
    }
    return AudioFramePayload{.presentationTimestamp = span_.presentationTimestamp,
                             .sequenceNumber = span_.sequenceNumber,
                             .sampleRate = configuration.sampleRate(),
                             .channelCount = configuration.channelCount(),
                             .frameCount = span_.sampleCount,
                             .encodedData = encodedData_};
}

}  // namespace olvista
