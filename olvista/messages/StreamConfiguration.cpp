/*
 * Codes and checks a video stream's configuration. The JSON reader and writer move fields one to
 * one without judging them. validateStreamConfiguration is the separate wire check: it throws
 * ControlMessageValidationError carrying the code of the first rule that is broken. CaptureScale
 * keeps its percent in range by clamping rather than failing.
 */
#include "olvista/messages/StreamConfiguration.hpp"

#include <algorithm>
#include <cmath>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista::control_message {
namespace {

using Code = ControlMessageValidationError::Code;

[[noreturn]] void fail(Code code) {
    throw ControlMessageValidationError(code);
}

// Both bounds are inclusive; zero and negative values fail.
bool inRange(std::int64_t value, std::int64_t maximum) {
    return value >= 1 && value <= maximum;
}

// Rejects NaN and infinities, then zero, negatives and anything beyond the largest video
// dimension; fractional values pass.
bool isAcceptablePointDimension(double value) {
    return std::isfinite(value) && value > 0 &&
           value <= static_cast<double>(ProtocolLimits::maximumVideoDimension);
}

}  // namespace

std::optional<DisplayPointSize> StreamConfig::displayPointSize() const {
    if (!displayPointWidth || !displayPointHeight) {
        return std::nullopt;
    }
    return DisplayPointSize{*displayPointWidth, *displayPointHeight};
}

void ColorMetadata::toJson(JsonObjectWriter& out) const {
    out.write("primaries", primaries);
    out.write("transferFunction", transferFunction);
    out.write("yCbCrMatrix", yCbCrMatrix);
    out.write("videoRange", videoRange);
}

ColorMetadata ColorMetadata::fromJson(const JsonObjectReader& in) {
    return {.primaries = in.required<Primaries>("primaries"),
            .transferFunction = in.required<TransferFunction>("transferFunction"),
            .yCbCrMatrix = in.required<YCbCrMatrix>("yCbCrMatrix"),
            .videoRange = in.required<VideoRange>("videoRange")};
}

void StreamConfig::toJson(JsonObjectWriter& out) const {
    out.write("codec", codec);
    out.write("width", width);
    out.write("height", height);
    out.write("framesPerSecond", framesPerSecond);
    out.write("parameterSets", parameterSets);
    out.write("displayIdentifier", displayIdentifier);
    out.write("colorMetadata", colorMetadata);
    out.write("formatDescriptionData", formatDescriptionData);
    out.write("displayPointWidth", displayPointWidth);
    out.write("displayPointHeight", displayPointHeight);
}

// Members not marked required may be absent; whether their combination is allowed is decided by
// validateStreamConfiguration, not here.
StreamConfig StreamConfig::fromJson(const JsonObjectReader& in) {
    return {.codec = in.required<Codec>("codec"),
            .width = in.required<std::int64_t>("width"),
            .height = in.required<std::int64_t>("height"),
            .framesPerSecond = in.required<std::int64_t>("framesPerSecond"),
            .parameterSets = in.required<std::vector<std::vector<std::uint8_t>>>("parameterSets"),
            .displayIdentifier = in.required<std::string>("displayIdentifier"),
            .colorMetadata = in.optional<ColorMetadata>("colorMetadata"),
            .formatDescriptionData = in.optional<std::vector<std::uint8_t>>("formatDescriptionData"),
            .displayPointWidth = in.optional<double>("displayPointWidth"),
            .displayPointHeight = in.optional<double>("displayPointHeight")};
}

// Example: 10 becomes 25, 150 becomes 100, and 60 stays 60.
CaptureScale::CaptureScale(std::int64_t percent)
    : percent_(std::clamp(percent, minimumPercent, maximumPercent)) {}

void validateStreamConfiguration(const StreamConfig& configuration, bool allowsHEVCWithAlpha) {
    // Alpha video is refused before any other rule, so a forbidden codec reports
    // invalidStreamConfiguration even when other fields are also bad.
    const bool isAlpha = configuration.codec == VideoCodec::hevcWithAlpha;
    if (isAlpha && !allowsHEVCWithAlpha) {
        fail(Code::invalidStreamConfiguration);
    }
    if (!inRange(configuration.width, ProtocolLimits::maximumVideoDimension) ||
        !inRange(configuration.height, ProtocolLimits::maximumVideoDimension) ||
        !inRange(configuration.framesPerSecond, ProtocolLimits::maximumVideoFramesPerSecond)) {
        fail(Code::invalidStreamConfiguration);
    }
    // The display identifier must follow the peer identifier rule, and breaking it throws that
    // rule's own error.
    ProtocolWireValidation::validatePeerIdentifier(configuration.displayIdentifier);
    if (configuration.parameterSets.size() >
        static_cast<std::size_t>(ProtocolLimits::maximumStreamParameterSetCount)) {
        fail(Code::tooManyStreamParameterSets);
    }
    // Point width and height come as a pair: one without the other fails, while both absent
    // passes.
    if (configuration.displayPointWidth.has_value() != configuration.displayPointHeight.has_value()) {
        fail(Code::invalidStreamConfiguration);
    }
    for (const auto& dimension : {configuration.displayPointWidth, configuration.displayPointHeight}) {
        if (dimension && !isAcceptablePointDimension(*dimension)) {
            fail(Code::invalidStreamConfiguration);
        }
    }
    // High dynamic range needs plain HEVC, so h264 and HEVC with alpha both fail when the transfer
    // function is anything but sRGB.
    if (configuration.colorMetadata && configuration.colorMetadata->isHighDynamicRange() &&
        configuration.codec != VideoCodec::hevc) {
        fail(Code::invalidStreamConfiguration);
    }
    constexpr auto byteLimit = static_cast<std::size_t>(ProtocolLimits::maximumStreamParameterSetByteCount);
    std::size_t total = 0;
    // Alpha streams must carry a non-empty format description; other codecs must not carry one at
    // all, even an empty one.
    if (isAlpha) {
        const auto& description = configuration.formatDescriptionData;
        if (!description || description->empty()) {
            fail(Code::invalidStreamConfiguration);
        }
        if (description->size() > byteLimit) {
            fail(Code::streamParameterSetsTooLarge);
        }
        // The description counts toward the same byte limit as the parameter sets, so the loop
        // below starts from its size.
        total = description->size();
    } else if (configuration.formatDescriptionData) {
        fail(Code::invalidStreamConfiguration);
    }
    // The running total is checked after each set. Example: if the limit were 100, a 70-byte
    // description followed by a 40-byte set would fail, even though each fits alone.
    for (const auto& parameterSet : configuration.parameterSets) {
        total += parameterSet.size();
        if (total > byteLimit) {
            fail(Code::streamParameterSetsTooLarge);
        }
    }
}

}  // namespace olvista::control_message
