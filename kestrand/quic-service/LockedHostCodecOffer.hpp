#pragma once

#include <string>
#include <vector>

#include "olvista/messages/StreamConfiguration.hpp"

namespace kestrand {

// The video codecs the locked host offers, in the order it prefers them; the client takes the
// host's first that it can decode. Both H.264 and HEVC are always offered. HEVC comes first only
// where the machine encodes it in hardware: in software it costs several times H.264's processor
// time per frame and a much slower first keyframe, for a screen that H.264 already carries at a
// few megabits.
struct LockedHostCodecOffer {
    using VideoCodec = olvista::control_message::VideoCodec;

    static std::vector<VideoCodec> videoCodecs(bool encodesHevcInHardware);
    // For this machine's encoder layer.
    static std::vector<VideoCodec> videoCodecs();
    // The same order as the codecs' raw values ("h264", "hevc"), for the service record.
    static std::vector<std::string> rawValues(const std::vector<VideoCodec>& codecs);
};

}  // namespace kestrand
