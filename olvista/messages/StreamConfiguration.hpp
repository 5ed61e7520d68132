#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista {

// The audio codecs a hello offers and an acknowledgment selects.
enum class SystemAudioCodec : std::uint8_t { linearPCMInt16 };

template <>
struct RawValueNames<SystemAudioCodec> {
    static constexpr std::array<std::string_view, 1> names{"pcm-s16le"};
};

namespace control_message {

enum class VideoCodec : std::uint8_t { h264, hevc, hevcWithAlpha };

// The colour description of a video stream; any transfer function but sRGB is high dynamic range.
struct ColorMetadata {
    enum class Primaries : std::uint8_t { p3D65, ituR2020 };
    enum class TransferFunction : std::uint8_t { sRGB, smpteST2084PQ, ituR2100HLG };
    enum class YCbCrMatrix : std::uint8_t { ituR709_2, ituR2020 };
    enum class VideoRange : std::uint8_t { video, full };

    Primaries primaries = Primaries::p3D65;
    TransferFunction transferFunction = TransferFunction::sRGB;
    YCbCrMatrix yCbCrMatrix = YCbCrMatrix::ituR709_2;
    VideoRange videoRange = VideoRange::video;

    static const ColorMetadata displayP3SDR;

    bool isHighDynamicRange() const noexcept { return transferFunction != TransferFunction::sRGB; }
    bool operator==(const ColorMetadata&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static ColorMetadata fromJson(const JsonObjectReader& in);
};

inline const ColorMetadata ColorMetadata::displayP3SDR{};

struct DisplayPointSize {
    double width = 0;
    double height = 0;
    bool operator==(const DisplayPointSize&) const = default;
};

// One encoded video stream. The record accepts any values; whether a sender may use them is the
// wire check's decision (`validateStreamConfiguration`).
struct StreamConfig {
    using Codec = VideoCodec;
    using ColorMetadata = control_message::ColorMetadata;

    Codec codec = Codec::h264;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t framesPerSecond = 0;
    std::vector<std::vector<std::uint8_t>> parameterSets;
    std::string displayIdentifier;
    std::optional<ColorMetadata> colorMetadata;
    std::optional<std::vector<std::uint8_t>> formatDescriptionData;
    std::optional<double> displayPointWidth;
    std::optional<double> displayPointHeight;

    // Present only when both point dimensions are.
    std::optional<DisplayPointSize> displayPointSize() const;

    bool operator==(const StreamConfig&) const = default;
    // Neither direction checks the values; the parameter-set list is not bounded while decoding.
    void toJson(JsonObjectWriter& out) const;
    static StreamConfig fromJson(const JsonObjectReader& in);
};

// The capture scale the client asks of the host, always within 25...100 percent.
struct CaptureScale {
    static constexpr std::int64_t minimumPercent = 25;
    static constexpr std::int64_t maximumPercent = 100;

    // Clamps into the range; never fails.
    explicit CaptureScale(std::int64_t percent = maximumPercent);
    std::int64_t percent() const noexcept { return percent_; }

    bool operator==(const CaptureScale&) const = default;
    // A bare number; any integer is read and clamped.
    void toJson(JsonValueWriter& out) const { out.writeInteger(percent_); }
    static CaptureScale fromJson(const JsonValue& in) { return CaptureScale(in.readInteger<std::int64_t>()); }

private:
    std::int64_t percent_;
};

// The stream configuration rules of the wire check, in their order. `allowsHEVCWithAlpha` is true
// only for the configuration of a per-window surface stream.
void validateStreamConfiguration(const StreamConfig& configuration, bool allowsHEVCWithAlpha);

}  // namespace control_message

template <>
struct RawValueNames<control_message::VideoCodec> {
    static constexpr std::array<std::string_view, 3> names{"h264", "hevc", "hevcWithAlpha"};
};
template <>
struct RawValueNames<control_message::ColorMetadata::Primaries> {
    static constexpr std::array<std::string_view, 2> names{"p3D65", "ituR2020"};
};
template <>
struct RawValueNames<control_message::ColorMetadata::TransferFunction> {
    static constexpr std::array<std::string_view, 3> names{"sRGB", "smpteST2084PQ", "ituR2100HLG"};
};
template <>
struct RawValueNames<control_message::ColorMetadata::YCbCrMatrix> {
    static constexpr std::array<std::string_view, 2> names{"ituR709_2", "ituR2020"};
};
template <>
struct RawValueNames<control_message::ColorMetadata::VideoRange> {
    static constexpr std::array<std::string_view, 2> names{"video", "full"};
};

template <>
struct ControlMessagePayloadTraits<ControlMessageKind::streamConfiguration> {
    using Payload = control_message::StreamConfig;
    static void validate(const Payload& configuration, bool allowsHEVCWithAlpha) {
        control_message::validateStreamConfiguration(configuration, allowsHEVCWithAlpha);
    }
};

OLVISTA_CONTROL_MESSAGE_PAYLOAD(setCaptureScale, control_message::CaptureScale);

}  // namespace olvista
