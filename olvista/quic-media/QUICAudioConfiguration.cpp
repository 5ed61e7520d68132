/*
 * Encodes, decodes and validates the 22-byte audio configuration control body: epoch (8 bytes),
 * codec byte (1), sample rate (4), channel count (1) and origin timestamp (8), in that order.
 * Construction rejects epoch 0 and epochs above maximumEpoch before it rejects any format other
 * than 48 kHz stereo. Because decode builds its result through the constructor, decode and direct
 * construction report the same error for the same bad values.
 */
#include "olvista/quic-media/QUICAudioConfiguration.hpp"

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"
#include "olvista/quic-session/QUICControlError.hpp"

namespace olvista {

namespace {

// The only codec byte written or accepted; encoded writes it whatever codec_ holds.
constexpr std::uint8_t linearPCMInt16CodecByte = 1;

[[noreturn]] void throwInvalidAudioConfiguration() {
    throw QUICControlError(QUICControlError::Code::invalidAudioConfiguration);
}

void checkEpoch(std::uint64_t epoch) {
    if (epoch == 0 || epoch > QUICAudioConfiguration::maximumEpoch) {
        throw QUICControlError(QUICControlError::Code::invalidConfigurationEpoch);
    }
}

void checkFormat(std::uint32_t sampleRate, std::uint8_t channelCount) {
    if (sampleRate != QUICAudioConfiguration::supportedSampleRate ||
        channelCount != QUICAudioConfiguration::supportedChannelCount) {
        throwInvalidAudioConfiguration();
    }
}

}  // namespace

QUICAudioConfiguration::QUICAudioConfiguration(std::uint64_t epoch, SystemAudioCodec codec,
                                               std::uint32_t sampleRate, std::uint8_t channelCount,
                                               std::uint64_t originPresentationTimestamp)
    : epoch_(epoch),
      codec_(codec),
      sampleRate_(sampleRate),
      channelCount_(channelCount),
      originPresentationTimestamp_(originPresentationTimestamp) {
    checkEpoch(epoch);
    checkFormat(sampleRate, channelCount);
}

QUICAudioConfiguration QUICAudioConfiguration::decode(std::span<const std::uint8_t> bytes) {
    // The exact-length check comes before any read, so a short or long body fails as
    // invalidAudioConfiguration, and the five reads then consume exactly 22 bytes.
    if (bytes.size() != encodedByteCount) {
        throwInvalidAudioConfiguration();
    }
    ByteReader reader(bytes, throwInvalidAudioConfiguration);
    const std::uint64_t epoch = reader.readU64();
    const std::uint8_t codecByte = reader.readU8();
    const std::uint32_t sampleRate = reader.readU32();
    const std::uint8_t channelCount = reader.readU8();
    const std::uint64_t origin = reader.readU64();
    // Checked before construction, so a bad codec byte is reported ahead of any epoch error.
    if (codecByte != linearPCMInt16CodecByte) {
        throwInvalidAudioConfiguration();
    }
    return QUICAudioConfiguration(epoch, SystemAudioCodec::linearPCMInt16, sampleRate, channelCount, origin);
}

std::vector<std::uint8_t> QUICAudioConfiguration::encoded() const {
    ByteWriter writer(encodedByteCount);
    writer.writeU64(epoch_);
    writer.writeU8(linearPCMInt16CodecByte);
    writer.writeU32(sampleRate_);
    writer.writeU8(channelCount_);
    writer.writeU64(originPresentationTimestamp_);
    return std::move(writer).take();
}

}  // namespace olvista
