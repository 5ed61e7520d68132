#pragma once

#include <cstdint>
#include <vector>

namespace olvista {

// One encoded video frame. (Stand-in until the session messages land; same shape.)
struct VideoFramePayload {
    std::uint64_t presentationTimestamp = 0;
    bool isKeyframe = false;
    std::vector<std::uint8_t> encodedData;

    friend bool operator==(const VideoFramePayload&, const VideoFramePayload&) = default;
};

}  // namespace olvista
