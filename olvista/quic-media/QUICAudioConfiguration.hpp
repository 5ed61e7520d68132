#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "olvista/messages/StreamConfiguration.hpp"

namespace olvista {

// The format and time origin of one audio configuration epoch, announced before its first frame.
// Only 48 kHz stereo 16-bit PCM is admitted, so a value of this type always holds that format.
class QUICAudioConfiguration {
public:
    static constexpr std::size_t encodedByteCount = 22;
    static constexpr std::uint32_t supportedSampleRate = 48'000;
    static constexpr std::uint8_t supportedChannelCount = 2;
    static constexpr std::uint64_t maximumEpoch = 0xFFFF'FFFF'FFFF'FFFEull;

    // Throws `QUICControlError`: invalidConfigurationEpoch (checked first), then invalidAudioConfiguration.
    QUICAudioConfiguration(std::uint64_t epoch, SystemAudioCodec codec, std::uint32_t sampleRate,
                           std::uint8_t channelCount, std::uint64_t originPresentationTimestamp);

    // Reads the 22-byte control body. Throws `QUICControlError`: invalidAudioConfiguration for the
    // length or codec byte, then invalidConfigurationEpoch, then invalidAudioConfiguration for the format.
    static QUICAudioConfiguration decode(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> encoded() const;

    std::uint64_t epoch() const noexcept { return epoch_; }
    SystemAudioCodec codec() const noexcept { return codec_; }
    std::uint32_t sampleRate() const noexcept { return sampleRate_; }
    std::uint8_t channelCount() const noexcept { return channelCount_; }
    std::uint64_t originPresentationTimestamp() const noexcept { return originPresentationTimestamp_; }

    friend bool operator==(const QUICAudioConfiguration&, const QUICAudioConfiguration&) = default;

private:
    std::uint64_t epoch_;
    SystemAudioCodec codec_;
    std::uint32_t sampleRate_;
    std::uint8_t channelCount_;
    std::uint64_t originPresentationTimestamp_;
};

}  // namespace olvista
