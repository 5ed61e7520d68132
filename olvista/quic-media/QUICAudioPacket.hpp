#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "olvista/core/Error.hpp"
#include "olvista/messages/MediaPayloads.hpp"
#include "olvista/quic-media/QUICAudioConfiguration.hpp"

namespace olvista {

struct QUICAudioTimelineError : Error {
    enum class Code {
        invalidGeneration,
        staleGeneration,
        invalidPacket,
        invalidSampleCount,
        invalidSequence,
        wrongConfiguration,
        timestampOverflow,
        samplePositionOverflow,
        unexpectedSequence,
        unexpectedSamplePosition,
        unexpectedState,
    };
    explicit QUICAudioTimelineError(Code code) : Error("audio timeline error"), code(code) {}
    Code code;
    friend bool operator==(const QUICAudioTimelineError& left, const QUICAudioTimelineError& right) noexcept {
        return left.code == right.code;
    }
};

// Where one packet lies on the sample timeline of its configuration epoch. Its presentation time is
// derived from the position, never sent.
struct QUICAudioTimelineSpan {
    static constexpr std::uint32_t maximumSampleCount = 8'192;

    std::uint64_t configurationEpoch = 0;
    std::uint64_t sequenceNumber = 0;
    std::uint64_t samplePosition = 0;
    std::uint32_t sampleCount = 0;
    std::uint64_t presentationTimestamp = 0;
    bool isSilence = false;

    // A span of `configuration`, checked against the span rules.
    static QUICAudioTimelineSpan make(const QUICAudioConfiguration& configuration,
                                      std::uint64_t sequenceNumber, std::uint64_t samplePosition,
                                      std::uint32_t sampleCount, bool isSilence);

    // The span rules: sequence not the largest value, 1 ... 8,192 samples, end position and both
    // presentation times representable.
    static void checkRules(const QUICAudioConfiguration& configuration, std::uint64_t sequenceNumber,
                           std::uint64_t samplePosition, std::uint64_t sampleCount);
    // Epochs agree, the rules hold and the timestamp is the derived one; else `wrongConfiguration`.
    void check(const QUICAudioConfiguration& configuration, std::uint64_t configurationEpoch) const;

    friend bool operator==(const QUICAudioTimelineSpan&, const QUICAudioTimelineSpan&) = default;
};

// origin + floor(position * 10^9 / rate), computed without a wider intermediate; nothing on overflow.
std::optional<std::uint64_t> audioPresentationTime(const QUICAudioConfiguration& configuration,
                                                   std::uint64_t samplePosition);

// One audio packet: a span and its PCM (4 bytes per sample frame), or no bytes for declared silence.
class QUICAudioPacket {
public:
    static constexpr std::size_t maximumEncodedByteCount = 32'768;

    // Throws `invalidPacket` unless the bytes are exactly sampleCount * 4 (none for silence).
    QUICAudioPacket(QUICAudioTimelineSpan span, std::vector<std::uint8_t> encodedData);

    const QUICAudioTimelineSpan& span() const noexcept { return span_; }
    const std::vector<std::uint8_t>& encodedData() const noexcept { return encodedData_; }

    // Nothing for silence; otherwise the frame the player consumes.
    std::optional<AudioFramePayload> audioFrame(const QUICAudioConfiguration& configuration) const;

    friend bool operator==(const QUICAudioPacket&, const QUICAudioPacket&) = default;

private:
    QUICAudioTimelineSpan span_;
    std::vector<std::uint8_t> encodedData_;
};

}  // namespace olvista
