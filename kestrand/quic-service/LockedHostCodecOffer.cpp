/*
 * Chooses the codec order the locked host offers, based on whether HEVC has a hardware encoder,
 * and turns that order into the raw strings the service record carries.
 */
#include "kestrand/quic-service/LockedHostCodecOffer.hpp"

#include "olvista/messages/RawValueNames.hpp"
#include "platform/encoder/HardwareEncoders.hpp"

namespace kestrand {

std::vector<LockedHostCodecOffer::VideoCodec> LockedHostCodecOffer::videoCodecs(bool encodesHevcInHardware) {
    if (encodesHevcInHardware) {
        return {VideoCodec::hevc, VideoCodec::h264};
    }
    return {VideoCodec::h264, VideoCodec::hevc};
}

std::vector<LockedHostCodecOffer::VideoCodec> LockedHostCodecOffer::videoCodecs() {
    // Queries the platform encoder layer on each call; nothing is cached here.
    return videoCodecs(platform::encodesInHardware(platform::EncoderCodec::hevc));
}

std::vector<std::string> LockedHostCodecOffer::rawValues(const std::vector<VideoCodec>& codecs) {
    std::vector<std::string> values;
    values.reserve(codecs.size());
    for (const auto codec : codecs) {
        // Keeps the input order, so the raw values list the codecs in preference order.
        values.emplace_back(olvista::rawValue(codec));
    }
    return values;
}

}  // namespace kestrand
