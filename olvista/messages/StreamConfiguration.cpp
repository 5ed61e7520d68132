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

bool inRange(std::int64_t value, std::int64_t maximum) {
    return value >= 1 && value <= maximum;
}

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

CaptureScale::CaptureScale(std::int64_t percent)
    : percent_(std::clamp(percent, minimumPercent, maximumPercent)) {}

void validateStreamConfiguration(const StreamConfig& configuration, bool allowsHEVCWithAlpha) {
    const bool isAlpha = configuration.codec == VideoCodec::hevcWithAlpha;
    if (isAlpha && !allowsHEVCWithAlpha) {
        fail(Code::invalidStreamConfiguration);
    }
    if (!inRange(configuration.width, ProtocolLimits::maximumVideoDimension) ||
        !inRange(configuration.height, ProtocolLimits::maximumVideoDimension) ||
        !inRange(configuration.framesPerSecond, ProtocolLimits::maximumVideoFramesPerSecond)) {
        fail(Code::invalidStreamConfiguration);
    }
    ProtocolWireValidation::validatePeerIdentifier(configuration.displayIdentifier);
    if (configuration.parameterSets.size() >
        static_cast<std::size_t>(ProtocolLimits::maximumStreamParameterSetCount)) {
        fail(Code::tooManyStreamParameterSets);
    }
    if (configuration.displayPointWidth.has_value() != configuration.displayPointHeight.has_value()) {
        fail(Code::invalidStreamConfiguration);
    }
    for (const auto& dimension : {configuration.displayPointWidth, configuration.displayPointHeight}) {
        if (dimension && !isAcceptablePointDimension(*dimension)) {
            fail(Code::invalidStreamConfiguration);
        }
    }
    if (configuration.colorMetadata && configuration.colorMetadata->isHighDynamicRange() &&
        configuration.codec != VideoCodec::hevc) {
        fail(Code::invalidStreamConfiguration);
    }
    constexpr auto byteLimit = static_cast<std::size_t>(ProtocolLimits::maximumStreamParameterSetByteCount);
    std::size_t total = 0;
    if (isAlpha) {
        const auto& description = configuration.formatDescriptionData;
        if (!description || description->empty()) {
            fail(Code::invalidStreamConfiguration);
        }
        if (description->size() > byteLimit) {
            fail(Code::streamParameterSetsTooLarge);
        }
        total = description->size();
    } else if (configuration.formatDescriptionData) {
        fail(Code::invalidStreamConfiguration);
    }
    for (const auto& parameterSet : configuration.parameterSets) {
        total += parameterSet.size();
        if (total > byteLimit) {
            fail(Code::streamParameterSetsTooLarge);
        }
    }
}

}  // namespace olvista::control_message
